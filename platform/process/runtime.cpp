/*
 * Runs submitted functions on two independent pools that share one implementation. A submission
 * queues the job under the pool's mutex, may start a detached worker, and wakes a waiter; the
 * worker takes jobs in order and runs them with the mutex released. Since workers are detached,
 * shutdown waits for the thread count to reach zero instead of joining them.
 */
#include "platform/process/runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/panic.h"
#include "platform/process/thread.h"

namespace platform {

// A queue served by threads that are started on demand up to `max_threads`
// and end after `idle` without work (never, when `idle` is zero).
struct Runtime::Pool {
    Pool(std::string name, std::size_t max, std::chrono::milliseconds idle_time)
        : thread_name(std::move(name)), max_threads(max), idle(idle_time) {}

    std::string thread_name;
    std::size_t max_threads;
    std::chrono::milliseconds idle;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    // Both counters are guarded by `mutex`: `threads` counts workers alive or being started,
    // `waiting` those inside the wait below.
    std::size_t threads = 0;
    std::size_t waiting = 0;
    bool stopping = false;

    void submit(std::function<void()> job) {
        bool start = false;
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(job));
            // A woken worker counts as waiting until it has the mutex again, so the queue length
            // matters. With one waiter, a first job starts no thread (1 < 1 fails), but a second
            // one queued before it wakes does (1 < 2).
            if (waiting < queue.size() && threads < max_threads) {
                // Counted before the thread exists, so that concurrent submitters cannot pass
                // `max_threads` together.
                ++threads;
                start = true;
            }
        }
        if (start) {
            auto handle = spawn_thread({thread_name, 0}, [this] { work(); });
            if (handle) {
                handle->detach();
            } else {
                std::lock_guard lock(mutex);
                // The job stays queued for another worker; only the reserved place is given back.
                --threads;
            }
        }
        cv.notify_one();
    }

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++waiting;
            // wait_for returns the condition itself, so a job that arrives just as the idle time
            // ends is still taken.
            bool have = idle.count() > 0
                            ? cv.wait_for(lock, idle, [&] { return stopping || !queue.empty(); })
                            : (cv.wait(lock, [&] { return stopping || !queue.empty(); }), true);
            --waiting;
            // Stopping comes before the queue: jobs not yet begun are not run.
            if (stopping || !have) {
                --threads;
                // stop() waits on this same variable. The mutex is still held here, so the pool
                // cannot be destroyed during the call.
                cv.notify_all();
                return;
            }
            auto job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // A job's exception ends only that job; the hook reports it.
                base::report_caught(std::current_exception());
            }
            lock.lock();
        }
    }

    // Waits for running jobs to finish, so a job of this pool must not call it: its own thread
    // would never leave the count.
    void stop() {
        std::unique_lock lock(mutex);
        stopping = true;
        cv.notify_all();
        cv.wait(lock, [&] { return threads == 0; });
    }
};

Runtime::Runtime(Options options)
    : tasks_(std::make_unique<Pool>("tovrane-task", options.task_threads, std::chrono::milliseconds(0))),
      blocking_(std::make_unique<Pool>("tovrane-blocking", options.max_blocking_threads, options.blocking_idle)) {}

Runtime::~Runtime() {
    // Tasks go first, because one that is still running may hand work to the blocking pool.
    tasks_->stop();
    blocking_->stop();
}

Runtime& Runtime::global() {
    // Never destroyed: worker threads may still run while the process exits.
    static Runtime* runtime = [] {
        Options o;
        const unsigned cores = std::thread::hardware_concurrency();
        // At least 4 threads: 2 cores give 4, 8 cores give 8, and an unknown count, reported as 0,
        // gives 4.
        o.task_threads = cores > 4 ? cores : 4;
        return new Runtime(o);
    }();
    return *runtime;
}

void Runtime::spawn(std::function<void()> task) { tasks_->submit(std::move(task)); }

void Runtime::submit_blocking(std::function<void()> job) { blocking_->submit(std::move(job)); }

void Runtime::spawn_blocking_detached(std::function<void()> work) { submit_blocking(std::move(work)); }

std::size_t Runtime::blocking_threads() const {
    std::lock_guard lock(blocking_->mutex);
    return blocking_->threads;
}

}  // namespace platform
