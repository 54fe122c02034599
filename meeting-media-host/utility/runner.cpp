/*
 * Runs one child process and turns its exit code, standard output and standard error into a single
 * result. Run starts the child in a job, gives each pipe to a detached reader thread, then watches
 * for the deadline, a reader's failure or the child's exit. Readers answer through one-shot
 * channels and raise a shared wake, so the watching thread sleeps between events. From the start
 * of the readers onwards, results pass through finish, which closes the job. A killed child goes
 * to a reaper thread, so the caller normally does not wait for it.
 */
#include "meeting-media-host/utility/runner.h"

#include <signal.h>

#include <optional>
#include <algorithm>
#include <memory>

#include "base/oneshot.h"
#include "base/utf8.h"
#include "base/wake_signal.h"
#include "meeting-media-host/lib/state.h"
#include "meeting-media-host/lib/supervisor.h"
#include "platform/process/exit_watch.h"
#include "platform/process/process_info.h"
#include "platform/process/std_streams.h"

namespace media_host {
namespace {

using Clock = std::chrono::steady_clock;

// On Linux a higher nice value yields the CPU more readily, so the child gives way to other work.
constexpr int kLoweredNice = 10;

// What one stream's reader hands back: the bytes, or why there are none.
struct Pump {
    bool failed = false;
    std::string bytes_or_text;
};

// Pending until the reader's value arrives; then fixed.
struct Slot {
    std::optional<Pump> value;
};

MediaUtilityResult error_result(std::string text, std::vector<std::string> warnings = {}) {
    MediaUtilityResult r;
    r.outcome = MediaUtilityResult::Outcome::Error;
    r.error = std::move(text);
    r.warnings = std::move(warnings);
    return r;
}

// Sends exactly one Pump, whichever way the reading ends. Bytes gathered before a read error or an
// overflow are discarded, so a partial stream is not mistaken for a whole one.
void read_capped_stream(platform::UniqueFd pipe, std::size_t budget, base::OneShotSender<Pump> sender) {
    std::string bytes;
    std::optional<std::string> failure;
    char chunk[4096];
    while (bytes.size() <= budget) {
        // Reads at most one byte past the budget, which tells an overflow from an exact fit. With
        // a budget of 8192, two full chunks leave a want of 1: end of file then means success,
        // while one more byte makes 8193 and fails.
        const std::size_t want = std::min(sizeof chunk, budget + 1 - bytes.size());
        auto got = platform::read_some(pipe.get(), chunk, want);
        if (!got) {
            failure = got.error();
            break;
        }
        if (*got == 0) break;
        bytes.append(chunk, *got);
    }
    // A child that keeps writing now gets a broken pipe instead of blocking.
    pipe.reset();
    if (failure) {
        sender.send({true, *failure});
    } else if (bytes.size() > budget) {
        sender.send({true, "Media utility output overflow"});
    } else {
        sender.send({false, std::move(bytes)});
    }
}

// Serves a single run: the slots and warnings are not cleared for a second one.
class Run {
public:
    Run(const MediaUtilityConfig& config) : config_(config) {}

    MediaUtilityResult run(platform::Command command, std::chrono::nanoseconds budget, bool lower_priority) {
        command.standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::piped())
            .standard_error(platform::Stdio::piped());
        KillOnCloseStart start = create_kill_on_close_job(std::move(command), config_.seams);
        if (!start.child) return error_result(start.start_error);
        child_ = std::move(start.child);
        job_ = std::move(start.job);
        if (start.ownership_error) {
            // create_kill_on_close_job has killed it already.
            hand_to_reaper();
            // No reader has been started yet, so there is nothing to drain and the child only has
            // to be reaped.
            return error_result("Cannot own media utility: " + *start.ownership_error);
        }
        if (lower_priority) {
            // Failing to lower the priority does not stop the run; it becomes a warning that
            // travels with whatever result follows.
            if (auto st = config_.seams.set_nice(child_->id(), kLoweredNice); !st) {
                warnings_.push_back(cut_chars("priority_lower_failed: " + st.error(), kWarningChars));
            }
        }
        // When the second reader cannot start, the first may already be running detached. It is
        // not joined; the child is killed and the run ends.
        if (auto started = start_readers(); !started) {
            kill_and_reap();
            return finish(error_result(started.error(), warnings_));
        }
        watch_exit();
        // The budget starts here, so the time spent starting the child and the threads does not
        // count against it.
        const auto deadline = Clock::now() + budget;
        return finish(watch(deadline));
    }

private:
    base::Status start_readers() {
        auto [out_tx, out_rx] = base::oneshot<Pump>();
        auto [err_tx, err_rx] = base::oneshot<Pump>();
        // The receivers are stored before either thread starts, because watch and exit_path
        // dereference them without checking.
        out_rx_.emplace(std::move(out_rx));
        err_rx_.emplace(std::move(err_rx));
        if (auto st = start_reader(child_->take_stdout(), kUtilityStdoutBudget, std::move(out_tx)); !st) return st;
        return start_reader(child_->take_stderr(), kUtilityStderrBudget, std::move(err_tx));
    }

    base::Status start_reader(platform::UniqueFd pipe, std::size_t budget, base::OneShotSender<Pump> sender) {
        auto fd = std::make_shared<platform::UniqueFd>(std::move(pipe));
        auto tx = std::make_shared<base::OneShotSender<Pump>>(std::move(sender));
        // The lambda is not mutable, so its captures are const; the shared pointers let it still
        // move the pipe and sender out. It captures neither this nor config_, since the detached
        // thread can outlive the Run.
        auto started = config_.seams.start_thread(platform::ThreadOptions{}, [fd, tx, budget, wake = wake_] {
            read_capped_stream(std::move(*fd), budget, std::move(*tx));
            // The notification comes after the value was sent, so a watcher woken by it finds the
            // value with try_recv.
            wake->notify();
        });
        if (!started) return base::err(started.error());
        started->detach();
        return {};
    }

    // Raises the wake when the child ends. Without a process descriptor or
    // a thread for it, the watch falls back to looking every poll period.
    void watch_exit() {
        auto exit_watch = platform::ExitWatch::of(*child_);
        if (!exit_watch) return;
        auto watch = std::make_shared<platform::ExitWatch>(std::move(*exit_watch));
        auto started = config_.seams.start_thread(platform::ThreadOptions{}, [watch, wake = wake_] {
            watch->wait_ended();
            wake->notify();
        });
        if (!started) return;
        started->detach();
        exit_watched_ = true;
    }

    static void try_fill(Slot& slot, base::OneShotReceiver<Pump>& rx) {
        // A one-shot channel delivers once, so a filled slot must not be asked again.
        if (slot.value) return;
        auto got = rx.try_recv();
        if (got.ok()) slot.value = got.take();
    }

    static bool failed(const Slot& slot) { return slot.value && slot.value->failed; }

    MediaUtilityResult watch(Clock::time_point deadline) {
        for (;;) {
            try_fill(out_, *out_rx_);
            try_fill(err_, *err_rx_);
            // The deadline is tested before the child's status, so a child that ended but is first
            // looked at after the deadline still counts as over budget. A reader failure seen here
            // gets this general text; the reader's own text is reported only from exit_path.
            if (Clock::now() >= deadline || failed(out_) || failed(err_)) {
                kill_and_reap();
                return error_result("Media utility exceeded its time or output budget", warnings_);
            }
            auto status = config_.seams.try_wait(*child_);
            if (!status) {
                kill_and_reap();
                return error_result(status.error(), warnings_);
            }
            // An empty status means the child is still running. Once it has ended, its streams may
            // still be on their way, which exit_path deals with.
            if (*status) return exit_path((*status)->code_or_signal());
            // The child's end and each stream's end raise the wake.
            const auto left = deadline - Clock::now();
            // With an exit watch the wait can last the whole remaining time. Without one, nothing
            // signals the child's end, so the wait is cut to the poll period and try_wait is asked
            // again.
            wake_->wait_for(exit_watched_ ? left : std::min<Clock::duration>(left, config_.timings.poll_period));
        }
    }

    // Waits up to the drain time for a stream that has not delivered yet.
    bool drain(Slot& slot, base::OneShotReceiver<Pump>& rx) {
        if (slot.value) return true;
        auto got = rx.recv_for(config_.timings.drain_wait);
        if (!got.ok()) return false;
        slot.value = got.take();
        return true;
    }

    // The child has ended, but a descendant that inherited a pipe can hold it open, so each stream
    // gets its own drain wait. These waits are not bounded by the deadline: the result can come up
    // to two drain times after the exit was seen. Standard output is checked first, so its failure
    // wins when both streams fail.
    MediaUtilityResult exit_path(int exit_code) {
        if (!drain(out_, *out_rx_)) return error_result("Media output did not close", warnings_);
        if (out_.value->failed) return error_result(out_.value->bytes_or_text, warnings_);
        if (!drain(err_, *err_rx_)) return error_result("Media diagnostics did not close", warnings_);
        if (err_.value->failed) return error_result(err_.value->bytes_or_text, warnings_);
        // Standard error becomes the error text only for a nonzero exit code; after exit code 0
        // its content is dropped, though its reader must still have succeeded.
        if (exit_code != 0) return error_result(base::utf8::decode_lossy(err_.value->bytes_or_text), warnings_);
        MediaUtilityResult r;
        r.outcome = MediaUtilityResult::Outcome::Output;
        r.output = std::move(out_.value->bytes_or_text);
        r.warnings = warnings_;
        return r;
    }

    // Needs child_ to be set and leaves it empty, so it can run only once.
    void kill_and_reap() {
        (void)child_->kill_tree(SIGKILL);
        hand_to_reaper();
    }

    // Nobody waits for a killed child here; a reaper does. Without a
    // thread for it, the caller waits itself (the child is already killed).
    void hand_to_reaper() {
        auto child = std::make_shared<platform::Child>(std::move(*child_));
        // Moving out of an optional leaves it engaged, so it is emptied explicitly.
        child_.reset();
        auto started = config_.seams.start_thread(platform::ThreadOptions{}, [child] { (void)child->wait(); });
        if (started) {
            started->detach();
        } else {
            (void)child->wait();
        }
    }

    MediaUtilityResult finish(MediaUtilityResult result) {
        out_rx_.reset();
        err_rx_.reset();
        // Closing the job ends every process still in it, the child's own
        // children included.
        if (job_) job_->close();
        return result;
    }

    // Only a reference: the caller's config must live until run returns. A default argument does,
    // as it lasts to the end of the calling expression.
    const MediaUtilityConfig& config_;
    std::optional<platform::Child> child_;
    std::optional<platform::Job> job_;
    std::optional<base::OneShotReceiver<Pump>> out_rx_, err_rx_;
    Slot out_, err_;
    std::vector<std::string> warnings_;
    // Shared with the detached threads, which may raise it after this Run is gone.
    std::shared_ptr<base::WakeSignal> wake_ = std::make_shared<base::WakeSignal>();
    bool exit_watched_ = false;
};

}  // namespace

MediaUtilityResult run_media_utility(platform::Command command, std::chrono::nanoseconds time_budget,
                                     bool lower_priority, const MediaUtilityConfig& config) {
    platform::ignore_sigpipe();
    Run run(config);
    return run.run(std::move(command), time_budget, lower_priority);
}

}  // namespace media_host
