// Permission commands. Linux has no per-application grant for screen
// capture, key state, audio capture or notifications, so those answer
// true; the folder entries say whether `ls` can list the folder; the
// full-disk entry probes the macOS database with `cat` and is false here.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "webview/app_handle.h"

namespace tovrane {

inline constexpr std::string_view PERMISSIONS_TARGET = "tovrane::permissions";

struct PermissionStatus {
    std::string id;
    bool granted = false;
};

struct ProbeTimings {
    // A probe program that overruns it is killed and counts as not granted.
    std::chrono::milliseconds limit{10'000};
};

// HOME when set and valid UTF-8, else "/tmp".
std::string probe_home_dir();

bool probe_full_disk_access(const ProbeTimings& timings = {});
bool probe_directory(const std::string& path, const ProbeTimings& timings = {});

// Entries 1 to 8 of the answer, in order.
std::vector<PermissionStatus> probe_system_permissions(const std::string& home, const std::set<std::string>& skip,
                                                       const ProbeTimings& timings = {});

// The nine entries: the probes on a blocking thread, then the notification
// step on the main thread.
base::Result<std::vector<PermissionStatus>> check_system_permissions(fw::AppHandle& app,
                                                                     const std::vector<std::string>& skip,
                                                                     const ProbeTimings& timings = {});

base::json::OrderedJson to_json(const std::vector<PermissionStatus>& list);

// The audio capture requests: PulseAudio asks nobody before a capture, so
// each grants at once, under its own label so that a caller awaiting it
// directly gets the same answer and panic text as a page.
base::Result<bool> request_microphone_access(const fw::AppHandlePtr& app);
base::Result<bool> request_system_audio_access(const fw::AppHandlePtr& app);

// Logs that the settings pane cannot be opened here.
void open_system_settings(const std::string& pane);

}  // namespace tovrane
