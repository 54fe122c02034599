/*
 * Runs seal jobs one at a time, in the order submitted, on a thread that the first submit starts.
 * One mutex guards the queue, the outcomes and the unfinished count, and one condition variable
 * serves both the thread waiting for work and wait_idle.
 */
#include "tovrane-meeting-media/fragment_sealer.h"

#include <cerrno>
#include <chrono>

namespace media {

FragmentSealer::~FragmentSealer() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        jobs_.clear();
    }
    changed_.notify_all();
    if (thread_) thread_->join();
}

bool FragmentSealer::submit(Job job) {
    std::unique_lock lock(mutex_);
    if (failed_to_start_) return false;
    if (!thread_) {
        auto started = platform::spawn_thread({"fragment-sealer"}, [this] { run(); });
        if (!started) {
            // The failure is remembered, so later calls return false at once without trying to
            // start a thread again.
            failed_to_start_ = true;
            return false;
        }
        thread_.emplace(std::move(*started));
    }
    jobs_.push_back(std::move(job));
    ++unfinished_;
    lock.unlock();
    changed_.notify_all();
    return true;
}

std::vector<FragmentSealer::Outcome> FragmentSealer::take_outcomes() {
    std::lock_guard lock(mutex_);
    std::vector<Outcome> taken;
    taken.swap(outcomes_);
    return taken;
}

void FragmentSealer::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return unfinished_ == 0; });
}

void FragmentSealer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (closing_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // Sealing runs without the lock, so submit and take_outcomes need not wait for a slow
        // flush.
        lock.unlock();
        const auto start = std::chrono::steady_clock::now();
        Status status = job.seal(*job.owner, path(job.path), job.keep);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Read now, because the status is moved into the outcome below.
        const bool quiet = !status && status.error().os_code() == EBUSY;
        lock.lock();
        outcomes_.push_back({job.track, std::move(job.path), std::move(status),
                             static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())});
        // Lowered under the same lock that stored the outcome, so once wait_idle returns,
        // take_outcomes can already collect it.
        --unfinished_;
        changed_.notify_all();
        if (!quiet && wake_) wake_->notify();
    }
}

}  // namespace media
