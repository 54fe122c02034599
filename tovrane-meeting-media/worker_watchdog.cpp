// The watchdog of a recording run and the shared state it reads.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "platform/process/process_info.h"
#include "tovrane-meeting-media/diagnostics.h"
#include "tovrane-meeting-media/worker.h"

namespace media {
namespace {

// Clamps to zero instead of wrapping, because a time stored after the caller read its clock can be
// the larger one: since(100, 103) is 0, not a huge unsigned number that would pass the limits.
std::uint64_t since(std::uint64_t later, std::uint64_t earlier) { return later > earlier ? later - earlier : 0; }

}  // namespace

// Adds one to the elapsed milliseconds so that a reading is never 0: 250 ms after the start reads
// 251, and a `now` before the start reads 1. That leaves 0 free to mean that no stop was
// requested.
std::uint64_t worker_clock_ms_at(const WorkerShared& shared, Clock::time_point now) {
    const auto elapsed = now > shared.started_at ? now - shared.started_at : Clock::duration::zero();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + 1;
}

std::uint64_t worker_clock_ms(const WorkerShared& shared) { return worker_clock_ms_at(shared, Clock::now()); }

void request_stop(WorkerShared& shared) {
    std::uint64_t none = 0;
    // The exchange succeeds only while the field is still 0, so a repeated request keeps the first
    // time and cannot push the stop deadline back.
    shared.stop_requested_at_ms.compare_exchange_strong(none, worker_clock_ms(shared));
}

WatchdogVerdict watchdog_tick(WatchdogState& state, const WorkerShared& shared, std::uint64_t t,
                              const WorkerTimings& timings) {
    if (shared.finished) return WatchdogVerdict::Finished;
    // A tick this late means the whole process was not scheduled (a system
    // sleep, say): the owner loop gets time to beat again.
    if (since(t, state.previous_tick_ms) > timings.pause_threshold_ms) state.grace_until_ms = t + timings.grace_ms;
    const bool frames = shared.first_frames_seen;
    // Heartbeats count only once frames have been seen; until then the startup limit governs.
    if (frames && t > state.grace_until_ms && since(t, shared.heartbeat_ms) > timings.stall_limit_ms) {
        return WatchdogVerdict::EngineStall;
    }
    const std::uint64_t stop_at = shared.stop_requested_at_ms;
    if (stop_at != 0) {
        // A stop requested before the first frames does not lift the startup limit: whichever
        // limit passes first ends the run as StopDeadline.
        if (since(t, stop_at) > timings.stop_limit_ms || (!frames && t > timings.startup_limit_ms)) {
            return WatchdogVerdict::StopDeadline;
        }
    } else if (!frames && t > timings.startup_limit_ms) {
        return WatchdogVerdict::StartupDeadline;
    }
    state.previous_tick_ms = t;
    return WatchdogVerdict::Continue;
}

std::chrono::milliseconds watchdog_sleep(const WatchdogState& state, const WorkerShared& shared, std::uint64_t t,
                                         const WorkerTimings& timings) {
    std::uint64_t wait = static_cast<std::uint64_t>(timings.tick.count());
    // The first clock value past `limit`, as a wait from `t`.
    const auto until_past = [&](std::uint64_t limit) {
        // The tick compares with a strict `>`, so a limit of 5000 first trips at 5001: at t = 4990
        // the wait is 11 ms, and a limit already passed gives 0.
        const std::uint64_t due = limit + 1;
        wait = std::min(wait, due > t ? due - t : 0);
    };
    const bool frames = shared.first_frames_seen;
    const std::uint64_t stop_at = shared.stop_requested_at_ms;
    if (!frames) until_past(timings.startup_limit_ms);
    if (stop_at != 0) until_past(stop_at + timings.stop_limit_ms);
    // A stall needs both the grace period and the heartbeat limit to have passed, so the later of
    // the two decides.
    if (frames) until_past(std::max(state.grace_until_ms, shared.heartbeat_ms + timings.stall_limit_ms));
    // At least 1 ms, so a limit already passed cannot turn the loop into a busy spin.
    return std::chrono::milliseconds(std::max<std::uint64_t>(wait, 1));
}

void run_worker_watchdog(std::shared_ptr<WorkerShared> shared, WorkerTimings timings) {
    WatchdogState state;
    for (;;) {
        const std::uint64_t t = worker_clock_ms(*shared);
        switch (watchdog_tick(state, *shared, t, timings)) {
            case WatchdogVerdict::Continue: break;
            case WatchdogVerdict::Finished: return;
            case WatchdogVerdict::StartupDeadline:
                write_stderr_line(fmt::format("native_watchdog_exit code=70 reason=startup_deadline elapsed_ms={}", t));
                // Ends the process, so control does not fall into the next case.
                platform::exit_process(70);
            case WatchdogVerdict::StopDeadline:
                write_stderr_line(fmt::format("native_watchdog_exit code=70 reason=stop_deadline elapsed_ms={}", t));
                platform::exit_process(70);
            case WatchdogVerdict::EngineStall:
                write_stderr_line(fmt::format("native_watchdog_exit code=71 reason=engine_stall elapsed_ms={}", t));
                platform::exit_process(71);
        }
        std::this_thread::sleep_for(watchdog_sleep(state, *shared, t, timings));
    }
}

}  // namespace media
