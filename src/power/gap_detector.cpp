/*
 * Detects that the machine slept by comparing wall-clock time before and after a short pause, and
 * reports the wake to the local server. A detached thread repeats run_gap_cycle; a gap above the
 * threshold becomes a PowerEvent, which is posted as JSON if the server port is held by our
 * server. Clock, sleep and ownership check come in through the settings, so a single cycle can be
 * run with substitutes. A report that fails is logged and not repeated.
 */
#include "src/power/gap_detector.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/log.h"
#include "platform/net/http_status.h"
#include "platform/process/thread.h"
#include "src/core/own_server.h"
#include "src/core/panic_guard.h"

namespace tovrane::power {
namespace {

constexpr std::string_view LOG_TARGET = "tovrane::power";
constexpr std::string_view EVENT = "did-wake";

void report_wake(std::uint16_t server_port, const GapDetectorSettings& settings, const PowerEvent& event) {
    // An unset check counts as "not ours", so without one no event is sent.
    if (!settings.server_is_ours || !settings.server_is_ours()) {
        base::console::outf("⚠️ Power event '{}' not reported: the server port is not held by our server", EVENT);
        return;
    }
    // Only the answer's status is read.
    const auto answered = post_to_own_server(
        {server_port, settings.report_path, base::json::dump(to_json(event)), settings.report_timeout});
    if (!answered) {
        const auto& failure = answered.error();
        // The Client stage has its own message, which tells a request that could not be prepared
        // from one that failed later.
        if (failure.stage == OwnServerError::Stage::Client) {
            base::console::outf("⚠️ Failed to build HTTP client for power event: {}", failure.text);
        } else {
            base::console::outf("⚠️ Failed to report power event '{}': {}", EVENT, failure.text);
        }
        return;
    }
    const long status = *answered;
    if (status >= 200 && status <= 299) {
        base::console::outf("✅ Power event '{}' reported to Node", EVENT);
    } else {
        base::console::outf("⚠️ Power event '{}' report returned status: {}", EVENT,
                            platform::http::status_text(status));
    }
}

[[noreturn]] void run_wake_gap_detector(std::uint16_t server_port, const GapDetectorSettings& settings) {
    // Each cycle reads the clock afresh, so time spent on a report is not counted into the next
    // gap.
    for (;;) run_gap_cycle(server_port, settings);
}

// The detector thread's entry: the loop ends only by a panic, which is
// logged; wakes then go unreported for the rest of the run.
void run_gap_detector_thread(std::uint16_t server_port, const GapDetectorSettings& settings) {
    auto stopped = run_guarded("power gap detector thread", [&] { run_wake_gap_detector(server_port, settings); });
    if (!stopped) base::log::error(LOG_TARGET, "[power] Gap detector thread stopped: {}", stopped.error());
}

}  // namespace

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Times before 1970 give a negative count; they become 0 instead of wrapping to a huge
    // unsigned number.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

base::json::OrderedJson to_json(const PowerEvent& event) {
    base::json::OrderedJson out = base::json::OrderedJson::object();
    out["event"] = event.event;
    out["timestampMs"] = event.timestamp_ms;
    // An unknown sleep start is written as null, so the key is present either way.
    out["sleepStartMs"] = event.sleep_start_ms ? base::json::OrderedJson(*event.sleep_start_ms)
                                               : base::json::OrderedJson(nullptr);
    return out;
}

PowerEvent power_event(std::chrono::system_clock::time_point after, std::chrono::system_clock::time_point sleep_start) {
    return PowerEvent{std::string(EVENT), unix_millis(after), unix_millis(sleep_start)};
}

// The gap includes the pause itself, so wake_gap has to be larger than pause, or ordinary cycles
// would count as wakes. With a pause of 5 s and a wake_gap of 15 s, readings of 100 s and 160 s
// give a gap of 60 s: a wake at 160 s with the sleep start put at 105 s, when the pause should
// have ended.
void run_gap_cycle(std::uint16_t server_port, const GapDetectorSettings& settings) {
    const auto before = settings.now();
    settings.sleep(settings.pause);
    const auto after = settings.now();
    // A clock set back during the pause would give a negative gap; it counts as zero and reports
    // nothing.
    const auto gap = after > before ? after - before : std::chrono::system_clock::duration::zero();
    // A gap exactly equal to the threshold is not yet a wake.
    if (gap <= settings.wake_gap) return;
    base::console::outf("🔋 Wake-from-sleep detected (gap of {}s)",
                        std::chrono::duration_cast<std::chrono::seconds>(gap).count());
    report_wake(server_port, settings, power_event(after, before + settings.pause));
}

void start_power_monitor(std::uint16_t server_port, GapDetectorSettings settings) {
    // The thread owns its copy of the settings, since it runs on after this call returns.
    // Callables inside them must therefore stay usable for the rest of the run.
    auto thread = platform::spawn_thread(
        {}, [server_port, settings = std::move(settings)] { run_gap_detector_thread(server_port, settings); });
    // A failed start is only logged: the program goes on without wake reports.
    if (!thread) {
        base::log::error(LOG_TARGET, "[power] Gap detector thread could not start: {}", thread.error());
        return;
    }
    thread->detach();
    base::console::out("🔋 Power monitor started (wall-clock gap detector)");
}

}  // namespace tovrane::power
