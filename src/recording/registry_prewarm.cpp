/*
 * Builds the media registry in the background after start-up, and composes the error for a native
 * recording that failed. The thread waits, runs the pre-warm, stores the outcome in PREWARM_STATE
 * and then logs it. finish_native_recording later reads the stored word, so a failure report can
 * show what the pre-warm did. The running flag is set in claim_prewarm and cleared in
 * record_prewarm_outcome, so each claimed run must end in a recorded outcome.
 */
#include "src/recording/registry_prewarm.h"

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/console.h"
#include "base/log.h"
#include "meeting-media-host/lib/state.h"
#include "meeting-media-host/utility/runner.h"
#include "platform/process/thread.h"
#include "src/recording/active_recording.h"
#include "src/recording/media_runtime.h"
#include "src/recording/recording_paths.h"

namespace tovrane {
namespace {

constexpr std::string_view TARGET = "tovrane::meeting_audio_commands";
constexpr std::size_t kPrewarmErrorChars = 512;

using Kind = PrewarmOutcome::Kind;

// Fractions are dropped, so 1999.9 ms counts as 1999; a negative span becomes 0 instead of
// wrapping to a huge unsigned number.
std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The short form that goes into start-up warnings, such as "registry_prewarm:ok:1234ms". The
// outcomes in which the registry was present or the runtime unavailable have no word.
std::optional<std::string> outcome_word(const PrewarmOutcome& outcome) {
    switch (outcome.kind) {
        case Kind::RecordingActive: return "registry_prewarm:skipped_recording";
        case Kind::Built: return fmt::format("registry_prewarm:ok:{}ms", outcome.elapsed_ms);
        case Kind::Failed: return fmt::format("registry_prewarm:failed:{}ms", outcome.elapsed_ms);
        default: return std::nullopt;
    }
}

// Under the slot's lock: a live recording skips the pre-warm; otherwise the
// running flag is set before the slot is let go.
bool claim_prewarm() {
    // Both locks are held at once here, the recording slot first and PREWARM_STATE second; code
    // that needs both must keep this order or risk a deadlock. An entry whose media process has
    // exited does not count as live.
    auto locked = ACTIVE_NATIVE_RECORDING().lock();
    const auto& entry = *locked.guard;
    if (entry && !media_host::snapshot_media_process(*entry->handle).exited) return false;
    PREWARM_STATE().lock().guard->running = true;
    return true;
}

}  // namespace

RecordingTimings& recording_timings() {
    static RecordingTimings timings;
    return timings;
}

// Never freed, because the detached pre-warm thread may still use it while the process shuts down.
base::PoisonMutex<PrewarmState>& PREWARM_STATE() {
    static auto* state = new base::PoisonMutex<PrewarmState>();
    return *state;
}

void start_registry_prewarm(const fw::AppHandlePtr& app) {
    auto thread = platform::spawn_thread({"meeting-media-prewarm", 0}, [app] { registry_prewarm_main(app); });
    if (!thread) {
        base::log::warn(TARGET, "[MeetingMedia] Registry pre-warm not started: {}", thread.error());
        return;
    }
    thread->detach();
}

void registry_prewarm_main(const fw::AppHandlePtr& app) {
    std::this_thread::sleep_for(recording_timings().prewarm_delay);
    PrewarmOutcome outcome;
    try {
        outcome = run_registry_prewarm(*app);
    } catch (...) {
        outcome = PrewarmOutcome{Kind::Failed, 0, "panicked", {}};
    }
    record_prewarm_outcome(outcome);
    const std::string line = fmt::format("[MeetingMedia] Registry pre-warm {}", prewarm_outcome_text(outcome));
    if (outcome.kind == Kind::Failed) {
        // The line is passed as an argument, not as the format, since an error text may contain
        // braces.
        base::log::warn(TARGET, "{}", line);
        base::console::err(line);
    } else {
        base::log::info(TARGET, "{}", line);
        base::console::out(line);
    }
}

PrewarmOutcome run_registry_prewarm(fw::AppHandle& app) {
    auto runtime = resolve_media_runtime(app);
    if (!runtime) return {Kind::RuntimeUnavailable, 0, runtime.error(), {}};
    auto built = build_media_command(runtime->runtime_folder, runtime->cache_folder);
    if (!built) return {Kind::RuntimeUnavailable, 0, built.error(), {}};
    built->command.arg("--check-runtime");
    // Tested before the claim: with the registry in place there is nothing to run, and neither the
    // recording slot nor the running flag is touched.
    if (path_exists(built->registry_file)) return {Kind::RegistryPresent, 0, {}, {}};
    if (!claim_prewarm()) return {Kind::RecordingActive, 0, {}, {}};
    const auto started = std::chrono::steady_clock::now();
    auto result = media_host::run_media_utility(std::move(built->command), recording_timings().runtime_check_budget,
                                                true);
    const std::uint64_t elapsed = whole_ms(std::chrono::steady_clock::now() - started);
    if (result.ok()) return {Kind::Built, elapsed, {}, std::move(result.warnings)};
    return {Kind::Failed, elapsed, std::move(result.error), {}};
}

void record_prewarm_outcome(const PrewarmOutcome& outcome) {
    auto state = PREWARM_STATE().lock();
    state.guard->running = false;
    // An outcome without a word leaves the earlier word in place, whereas the running flag is
    // cleared for every outcome.
    if (auto word = outcome_word(outcome)) state.guard->last_word = std::move(*word);
}

std::string prewarm_outcome_text(const PrewarmOutcome& outcome) {
    switch (outcome.kind) {
        case Kind::RegistryPresent: return "skipped: registry already built";
        case Kind::RuntimeUnavailable: return fmt::format("skipped: runtime unavailable: {}", outcome.error);
        case Kind::RecordingActive: return "skipped: a recording is active";
        case Kind::Built:
            if (outcome.warnings.empty()) return fmt::format("built in {} ms", outcome.elapsed_ms);
            return fmt::format("built in {} ms ({})", outcome.elapsed_ms, fmt::join(outcome.warnings, "; "));
        case Kind::Failed:
            return fmt::format("failed after {} ms: {}", outcome.elapsed_ms,
                               media_host::cut_chars(outcome.error, kPrewarmErrorChars));
    }
    return {};
}

// Stops the process first, then reports the best account of what went wrong. A failure held in the
// snapshot takes precedence over the `failure` passed in, which is used only when the snapshot has
// none. The two flags come from the caller and end up as warning words.
NativeRecordingError finish_native_recording(media_host::MediaProcessHandle& handle, media_host::MediaFailure failure,
                                             bool registry_existed, bool prewarm_running) {
    std::optional<media_host::MediaFailure> reap_failure;
    media_host::MediaSnapshot snapshot;
    auto reaped = media_host::stop_and_reap_media_process(handle);
    if (reaped) {
        snapshot = std::move(reaped->snapshot);
    } else {
        reap_failure = std::move(reaped).error();
        // Without a reaped snapshot, the handle's current one is the remaining source for status
        // files and an earlier failure.
        snapshot = media_host::snapshot_media_process(handle);
    }
    NativeRecordingError error;
    if (auto from_snapshot = media_failure_to_error(snapshot)) {
        error = std::move(*from_snapshot);
    } else {
        error = recording_error(AudioCause::NativeIpc, failure.message);
        error.failure_kind = std::string(media_host::kind_text(failure));
        error.startup = std::move(failure.startup);
    }
    if (reap_failure) {
        // The reap failure leads the message and takes over failure_kind. The kind it displaces is
        // kept as an "observed_kind:" warning, added before the registry words so that it gets a
        // place first if the report is nearly full.
        error.message = media_host::cut_chars(reap_failure->message, kRecordingMessageChars) + "; " + error.message;
        auto observed = std::exchange(error.failure_kind, std::string(media_host::kind_text(*reap_failure)));
        if (observed) append_startup_warnings(error, {"observed_kind:" + *observed});
    }
    std::vector<std::string> words;
    if (!registry_existed) words.emplace_back("registry_cold");
    if (prewarm_running) words.emplace_back("registry_prewarm_concurrent");
    if (auto word = PREWARM_STATE().lock().guard->last_word) words.push_back(std::move(*word));
    // Must come after error.startup has been filled above, because words are dropped when the
    // error has no report.
    append_startup_warnings(error, words);
    return error;
}

}  // namespace tovrane
