// The meeting call detector: a background thread that, every cycle, lists
// the sound server's capture sessions, keeps those of known meeting,
// messaging and browser applications, stores the outcome as the snapshot
// the pages ask for, logs what changed and sends the snapshot to the pages.
// It only observes; it never starts or stops a recording.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "platform/audio/capture_sessions.h"
#include "webview/app_handle.h"
#include "platform/process/thread.h"

namespace tovrane {

inline constexpr std::string_view CALL_DETECTION_TARGET = "tovrane::microphone_detection";
inline constexpr const char* CALL_DETECTION_EVENT = "meeting-call-detection-snapshot";

// One process of a known application that holds a running capture session.
struct DetectedCall {
    std::string callKey;  // "{applicationId}:{pid}"
    std::string applicationId;
    std::string displayNameKey;  // empty for applications from the environment
    std::string displayNameEn;
    std::string displayNameZh;
    bool allowlisted = true;
    std::uint32_t pid = 0;
    std::string source;
    bool operator==(const DetectedCall&) const = default;
};

struct CallDetectionSnapshot {
    std::string platform = "linux";
    bool available = false;
    std::string reason = "detector has not started";
    std::vector<DetectedCall> calls;
    bool operator==(const CallDetectionSnapshot&) const = default;
};

base::json::OrderedJson to_json(const DetectedCall& call);
base::json::OrderedJson to_json(const CallDetectionSnapshot& snapshot);

// ---- Known applications and matching -------------------------------------

struct AllowlistEntry {
    std::string id;
    std::string display_name_key;
    std::vector<std::string> identities;
    std::string display_name_en;
    std::string display_name_zh;
    bool operator==(const AllowlistEntry&) const = default;
};
using Allowlist = std::vector<AllowlistEntry>;

// The applications the program knows, as JSON.
std::string_view builtin_call_allowlist_text();

// The entries of a built-in list text; empty when the text does not read
// strictly (bad JSON, trailing text, a missing or repeated key).
Allowlist parse_builtin_allowlist(std::string_view text);
// The entries of a value of TOVRANE_CALL_DETECTION_ALLOWLIST
// ("id|English|Chinese|identity,identity;..."); malformed parts are skipped.
Allowlist parse_environment_allowlist(std::string_view value);
// The built-in entries, then those of TOVRANE_CALL_DETECTION_ALLOWLIST.
Allowlist load_call_allowlist();

// Unicode white space trimmed at both ends, then ASCII capitals made small.
std::string normalize_identity(std::string_view text);
// The part of a text after its last "/" or "\".
std::string_view last_component(std::string_view text);

bool is_monitor_source(std::string_view source);
// Sessions of this program and of web-engine processes.
bool is_own_process_session(const platform::CaptureSession& session, std::uint32_t own_pid);
// The session's call, or nothing when no entry matches or the cycle already
// has a call with its key (`cycle_keys` collects the keys of one cycle).
std::optional<DetectedCall> match_allowlisted_call(const Allowlist& allowlist, std::set<std::string>& cycle_keys,
                                                   const platform::CaptureSession& session);
// One cycle's calls, in the order of the sessions.
std::vector<DetectedCall> collect_detected_calls(const std::vector<platform::CaptureSession>& sessions,
                                                 std::uint32_t own_pid, const Allowlist& allowlist);

// ---- The detector ----------------------------------------------------------

struct CallDetectorTimings {
    // The pause after each cycle.
    std::chrono::milliseconds pause{2000};
};

struct CallDetectorState {
    CallDetectionSnapshot snapshot;
    // The flag the detector thread reads before each cycle; set by nothing
    // in the program.
    std::shared_ptr<std::atomic<bool>> stop_signal;
    bool started = false;
};
using CallDetectorSlot = base::PoisonMutex<CallDetectorState>;

// The process-wide detector state.
CallDetectorSlot& CALL_DETECTOR_STATE();

using EnumerateCaptureSessions = std::function<base::Result<std::vector<platform::CaptureSession>>()>;
using SpawnThread = std::function<base::Result<platform::JoinHandle>(platform::ThreadOptions, std::function<void()>)>;

// What a detector works with; the defaults are the program's own.
struct CallDetectorOptions {
    CallDetectorSlot* state = &CALL_DETECTOR_STATE();
    // One connection to the sound server serves every cycle.
    EnumerateCaptureSessions enumerate = [reader = std::make_shared<platform::CaptureSessionReader>()] {
        return reader->enumerate();
    };
    SpawnThread spawn = platform::spawn_thread;
    CallDetectorTimings timings;
};

// Starts the detector thread unless one was started already. Never fails
// towards its caller: a thread that cannot start becomes the snapshot's
// reason.
void start_meeting_call_detector(const fw::AppHandlePtr& app, CallDetectorOptions options = {});

// The detector thread's loop; returns when `stop` is found set.
void run_meeting_call_detector(fw::AppHandle& app, const std::atomic<bool>& stop, const Allowlist& allowlist,
                               const CallDetectorOptions& options);

// One cycle: enumerate, match, store, log the changes, emit.
void run_call_detection_cycle(fw::AppHandle& app, const Allowlist& allowlist, const CallDetectorOptions& options);

// A copy of the stored snapshot.
CallDetectionSnapshot get_meeting_call_detection_snapshot(CallDetectorSlot& state = CALL_DETECTOR_STATE());

}  // namespace tovrane
