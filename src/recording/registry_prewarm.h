// The media program's GStreamer registry, built once in the background
// after start-up so that the first recording of a run does not pay for it;
// and the page's error for a recording start whose media process did not
// become ready, with the registry's state at that start attached.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/poison_mutex.h"
#include "meeting-media-host/lib/control.h"
#include "meeting-media-host/lib/timings.h"
#include "webview/app_handle.h"
#include "src/recording/recording_error.h"

namespace tovrane {

// Every waiting time of the recording commands; tests shrink them.
struct RecordingTimings {
    using ms = std::chrono::milliseconds;
    // From the set-up to the registry pre-warm.
    ms prewarm_delay{10'000};
    ms runtime_check_budget{120'000};
    ms export_budget{1'800'000};
    ms discard_budget{30'000};
    ms inspect_budget{30'000};
    // The supervision library's deadlines for a recording's media process.
    media_host::MediaHostTimings media;
};

// The values in force for this process.
RecordingTimings& recording_timings();

struct PrewarmState {
    std::optional<std::string> last_word;
    bool running = false;
};

base::PoisonMutex<PrewarmState>& PREWARM_STATE();

struct PrewarmOutcome {
    enum class Kind { RegistryPresent, RuntimeUnavailable, RecordingActive, Built, Failed };
    Kind kind = Kind::Failed;
    std::uint64_t elapsed_ms = 0;
    std::string error;                  // runtime_unavailable, failed
    std::vector<std::string> warnings;  // built
};

void start_registry_prewarm(const fw::AppHandlePtr& app);
// Body of the thread "meeting-media-prewarm".
void registry_prewarm_main(const fw::AppHandlePtr& app);
PrewarmOutcome run_registry_prewarm(fw::AppHandle& app);
void record_prewarm_outcome(const PrewarmOutcome& outcome);
std::string prewarm_outcome_text(const PrewarmOutcome& outcome);

// Stops and reaps the process that did not become ready and builds the
// page's error from the readiness failure.
NativeRecordingError finish_native_recording(media_host::MediaProcessHandle& handle, media_host::MediaFailure failure,
                                             bool registry_existed, bool prewarm_running);

}  // namespace tovrane
