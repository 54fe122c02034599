/*
 * Turns keep-awake and let-sleep calls into messages for one worker thread, which alone holds the
 * inhibitor descriptor. The first request starts that worker; a request carries a one-shot sender,
 * and the caller waits on the matching receiver for a limited time. The shared flag and the tray
 * item follow only after the worker has answered true, so they show what was done and not what was
 * asked. At exit the same path is used once more to drop the lock.
 */
#include "src/power/prevent_sleep.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "base/console.h"
#include "base/oneshot.h"
#include "platform/desktop/sleep_inhibitor.h"
#include "src/core/panic_guard.h"
#include "src/power/power.h"

namespace tovrane::power {
namespace {

// Only the lowest bit of `flags` is looked at: set means keep awake, clear means let sleep.
struct ExecutionStateRequest {
    base::OneShotSender<bool> reply;
    std::uint8_t flags;
};

// The worker's request channel: unbounded, one receiver. The slot keeps the
// sending side for the life of the process, so it never closes.
class RequestChannel {
public:
    void send(ExecutionStateRequest request) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(request));
        }
        // The mutex is already released here, so the woken receiver does not run straight into a
        // held lock.
        ready_.notify_one();
    }

    ExecutionStateRequest receive() {
        std::unique_lock lock(mutex_);
        // The queue is tested under the lock before sleeping, so a request sent earlier is not
        // missed and a spurious wake-up goes back to waiting.
        ready_.wait(lock, [&] { return !queue_.empty(); });
        auto request = std::move(queue_.front());
        queue_.pop_front();
        return request;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ExecutionStateRequest> queue_;
};

// Requests in arrival order. A held descriptor is the lock: a second
// "keep awake" keeps the one lock, "let sleep" closes it.
void run_execution_state_worker(const std::shared_ptr<RequestChannel>& channel) {
    // Lives as long as the endless loop, so the descriptor outlasts the request that took it.
    platform::UniqueFd lock;
    for (;;) {
        auto request = channel->receive();
        bool done = true;
        if (request.flags & 1U) {
            // With a lock already held no call is made and the answer stays true.
            if (!lock) {
                const auto take_lock = prevent_sleep_settings().take_lock;
                auto taken = take_lock(prevent_sleep_settings().inhibit_call_timeout);
                if (taken) {
                    lock = std::move(*taken);
                } else {
                    // `lock` stays empty after a failure, so the next keep-awake request tries
                    // again.
                    done = false;
                }
            }
        } else {
            // Answers true even when no lock was held.
            lock.reset();
        }
        (void)request.reply.send(done);
    }
}

std::shared_ptr<RequestChannel> start_execution_state_worker() {
    auto channel = std::make_shared<RequestChannel>();
    auto thread = prevent_sleep_settings().spawn([channel] { run_execution_state_worker(channel); });
    // The null returned here is kept by the static in EXECUTION_STATE_WORKER, so later requests
    // fail at once and no second start is tried.
    if (!thread) {
        base::console::outf("⚠️ Failed to spawn power execution-state thread: {}", thread.error());
        return nullptr;
    }
    thread->detach();
    return channel;
}

// Filled on first use, never changed afterwards.
const std::shared_ptr<RequestChannel>& EXECUTION_STATE_WORKER() {
    static const std::shared_ptr<RequestChannel> worker = start_execution_state_worker();
    return worker;
}

}  // namespace

base::Result<platform::UniqueFd> PreventSleepSettings::take_logind_sleep_lock(std::chrono::milliseconds call_timeout) {
    return platform::take_sleep_inhibitor(
        {"Tovrane", "The pages asked to keep the computer awake", call_timeout});
}

PreventSleepSettings& prevent_sleep_settings() {
    static PreventSleepSettings settings;
    return settings;
}

base::Result<bool> request_execution_state(std::uint8_t flags) {
    const auto& worker = EXECUTION_STATE_WORKER();
    if (!worker) return base::err("execution-state worker unavailable");
    auto [tx, rx] = base::oneshot<bool>();
    worker->send({std::move(tx), flags});
    // With the defaults the inhibitor call may use 1500 ms of the 2000 ms wait, leaving 500 ms for
    // queueing and the reply. A timeout does not withdraw the request: it stays queued and the
    // worker may still carry it out.
    auto got = rx.recv_for(prevent_sleep_settings().reply_wait);
    if (got.ok()) return got.value();
    if (got.timed_out()) return base::err("execution-state worker did not respond: timed out waiting on channel");
    return base::err("execution-state worker did not respond: channel is empty and sending half is closed");
}

// Both error returns come before the flag and the tray are touched, so a refused change leaves
// them as they were.
base::Status set_prevent_sleep(bool enabled, std::optional<std::string> status_label) {
    auto answer = request_execution_state(enabled ? 1 : 0);
    if (!answer) return base::err(answer.error());
    if (!*answer) {
        return base::err(enabled ? "SetThreadExecutionState failed" : "SetThreadExecutionState failed to clear");
    }
    PREVENT_SLEEP_ACTIVE.exchange(enabled);
    update_prevent_sleep_tray_item(enabled, std::move(status_label));
    base::console::outf("🔋 Prevent-sleep assertion {}", enabled ? "active" : "released");
    return {};
}

void update_prevent_sleep_tray_item(bool enabled, std::optional<std::string> status_label) {
    auto item = lock_recovering(PREVENT_SLEEP_TRAY_ITEM(), "prevent sleep tray item");
    if (!*item) return;
    // Only an absent label selects the built-in text; a label that is present but empty is shown
    // as it is.
    std::string text = status_label ? std::move(*status_label)
                                    : (enabled ? "Prevent sleep: on — click to disable" : "Prevent sleep: off");
    (*item)->set_enabled(enabled);
    (*item)->set_text(std::move(text));
}

void release_prevent_sleep_on_exit() {
    // The exchange lets one caller through: a second call, or an exit with nothing active, returns
    // without starting the worker. The flag stays false even if the release then fails.
    if (!PREVENT_SLEEP_ACTIVE.exchange(false)) return;
    auto answer = request_execution_state(0);
    if (answer && *answer) {
        base::console::out("🔋 Prevent-sleep assertion released on exit");
        return;
    }
    const std::string why = answer ? "SetThreadExecutionState failed to clear" : answer.error().text();
    base::console::outf("⚠️ Failed to release prevent-sleep assertion on exit: {}", why);
}

}  // namespace tovrane::power
