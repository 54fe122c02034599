/*
 * Keeps two records of a start: an in-memory timeline of phases and a JSON summary file of a
 * server start attempt. Phases are timed from the creation of the session state, the summary's
 * launch-to-ready time from a separate launch reference. Both are created on first use, so the two
 * init functions have to run early for these times to count from launch. Each attempt replaces the
 * summary until a success closes it for the run.
 */
#include "src/core/startup_metrics.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/console.h"
#include "base/poison_mutex.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "platform/files/private_files.h"
#include "platform/process/process_info.h"
#include "src/core/data_dirs.h"
#include "src/core/record_file.h"

namespace tovrane {
namespace fs = std::filesystem;
using base::json::Json;

namespace {

std::uint64_t unix_ms_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    if (since.count() < 0) return 0;
    return duration_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(since));
}

struct StartupState {
    std::string startup_id;
    std::chrono::steady_clock::time_point launch_instant;
    std::uint64_t launch_time_ms;
    // Only the stage list changes after set-up and needs the lock; the other fields are filled in
    // before the state is handed out and are read without it.
    base::PoisonMutex<std::vector<Json>> stages;
};

Json make_phase(std::string_view phase, std::string_view outcome, std::uint64_t elapsed) {
    Json j = Json::object();
    j["elapsedMs"] = elapsed;
    j["outcome"] = std::string(outcome);
    j["phase"] = std::string(phase);
    return j;
}

StartupState& STARTUP_METRICS() {
    // The static's initialiser runs once even when several threads arrive together. The state is
    // not destroyed at exit, so a late call still finds it.
    static StartupState* state = [] {
        auto* s = new StartupState;  // lives to the end of the process
        s->launch_time_ms = unix_ms_now();
        // A launch at 1700000000000 ms in process 4242 gives "st_1700000000000-4242".
        s->startup_id = fmt::format("st_{}-{}", s->launch_time_ms, platform::current_pid());
        s->launch_instant = std::chrono::steady_clock::now();
        (*s->stages.lock().guard).push_back(make_phase("process_launch", "started", 0));
        return s;
    }();
    return *state;
}

struct LaunchReference {
    std::chrono::steady_clock::time_point instant;
    std::uint64_t unix_ms;
};

// The first call fixes the instant that `appLaunchToServerReadyMs` counts from; were
// `persist_startup_metrics` the first caller, that time would come out near 0.
const LaunchReference& LAUNCH_REFERENCE() {
    static const LaunchReference reference{std::chrono::steady_clock::now(), unix_ms_now()};
    return reference;
}

// Turned on by the run's first success and not turned off again. Clearing the metrics file leaves
// it on, so later attempts in the same run still write nothing.
std::atomic<bool> STARTUP_METRICS_PERSISTED{false};

fs::path metrics_path() { return data_root_dir() / "startup_metrics.json"; }

}  // namespace

std::uint64_t duration_ms(std::chrono::nanoseconds d) {
    // Negative durations become 0, since the cast to unsigned would make them enormous; 1,999,999
    // ns gives 1.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void init_startup_session() { (void)STARTUP_METRICS(); }

void init_launch_reference() { (void)LAUNCH_REFERENCE(); }

const std::string& startup_id() { return STARTUP_METRICS().startup_id; }

void record_startup_phase(std::string_view phase, std::string_view outcome) {
    auto& state = STARTUP_METRICS();
    // Taken before the lock, so time spent waiting for other recorders is not counted into the
    // phase.
    const auto elapsed = duration_ms(std::chrono::steady_clock::now() - state.launch_instant);
    Json entry = make_phase(phase, outcome, elapsed);
    {
        // The lock is held only for the append, not for the printing below. "process_launch" takes
        // one of the 96 places, so 95 more phases fit, and the next one returns before its line is
        // printed. With a poisoned list the append is skipped but the line still appears.
        auto locked = state.stages.lock();
        if (!locked.poisoned) {
            if (locked.guard->size() >= MAX_STARTUP_STAGES) return;
            locked.guard->push_back(entry);
        }
    }
    Json line = Json::object();
    line["event"] = "startup_native_phase";
    line["launch_at_ms"] = state.launch_time_ms;
    line["stage"] = std::move(entry);
    line["startup_id"] = state.startup_id;
    base::console::out("[StartupNative] " + base::json::dump(line));
}

base::Status write_startup_metrics_file(const std::string& text) {
    static constexpr RecordFileTexts kTexts{
        "Startup metrics path has no parent directory",
        "Failed to create dir: {}",
        "Failed to write startup metrics: {}",
        "Failed to commit startup metrics: {}",
    };
    return write_record_file(metrics_path(), text, kTexts);
}

void persist_startup_metrics(bool success, std::string_view node_source, std::uint64_t db_init_ms,
                             std::chrono::nanoseconds boot,
                             std::chrono::nanoseconds attempt, std::optional<std::string> error,
                             std::optional<std::chrono::nanoseconds> ready) {
    if (success) {
        bool expected = false;
        // Of several successes at once, the exchange lets one through. It comes before the write,
        // so the flag stays on even if the file cannot be written.
        if (!STARTUP_METRICS_PERSISTED.compare_exchange_strong(expected, true)) return;
    } else if (STARTUP_METRICS_PERSISTED.load()) {
        return;
    }
    const auto& reference = LAUNCH_REFERENCE();
    const auto& state = STARTUP_METRICS();
    Json j = Json::object();
    // This and `serverReadyAtMs` are filled in for failed attempts too, where they tell when the
    // attempt was recorded; read them together with `success`.
    j["appLaunchToServerReadyMs"] = duration_ms(std::chrono::steady_clock::now() - reference.instant);
    j["attemptTotalMs"] = duration_ms(attempt);
    j["dbInitMs"] = db_init_ms;
    // An absent error or ready time is written as null, so the set of keys is the same for each
    // attempt.
    j["error"] = error ? Json(*error) : Json(nullptr);
    j["nextjsBootMs"] = duration_ms(boot);
    j["nodeSource"] = std::string(node_source);
    j["schemaVersion"] = 1;
    j["serverReadyAtMs"] = unix_ms_now();
    j["serverReadyMs"] = ready ? Json(duration_ms(*ready)) : Json(nullptr);
    j["startupId"] = state.startup_id;
    j["success"] = success;
    const std::string text = base::json::dump(j);
    if (auto st = write_startup_metrics_file(text); st) {
        base::console::out("📊 Startup metrics recorded: " + text);
    } else {
        base::console::errf("⚠️  Failed to persist startup metrics: {}", st.error());
    }
}

base::Result<Json> read_startup_metrics() {
    const fs::path target = metrics_path();
    // No file yet is an ordinary answer, null, which the caller can tell apart from a failed read.
    if (!platform::path_exists(target.native())) return Json(nullptr);
    auto read = platform::read_file(target.native());
    if (!read) return read.error().retold(fmt::format("Failed to read startup metrics: {}", read.error().text()));
    std::string text = std::move(*read);
    if (!base::utf8::is_valid(text)) return base::err("Failed to read startup metrics: stream did not contain valid UTF-8");
    // The file's text goes back as one JSON string, not as a parsed object, so the receiver has to
    // parse it. Malformed JSON in the file therefore passes through here unnoticed.
    return Json(std::move(text));
}

base::Result<Json> clear_startup_metrics() {
    if (auto removed = platform::remove_if_present(metrics_path().native()); !removed) {
        return removed.error().retold(fmt::format("Failed to clear startup metrics: {}", removed.error().text()));
    }
    return Json(nullptr);
}

base::Result<Json> read_startup_timeline() {
    auto& state = STARTUP_METRICS();
    auto locked = state.stages.lock();
    // The poison mark is not cleared here, so a list left half changed by a panicking holder is
    // refused and not shown.
    if (locked.poisoned) return base::err("Startup timeline unavailable");
    Json j = Json::object();
    j["launchAtMs"] = state.launch_time_ms;
    j["stages"] = Json(*locked.guard);
    j["startupId"] = state.startup_id;
    return j;
}

}  // namespace tovrane
