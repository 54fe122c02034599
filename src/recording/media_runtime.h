// The packaged media runtime and the command every media program start
// uses: the program from the runtime's "bin" folder, run in the runtime
// folder, with GStreamer confined to the runtime's plugins and pointed at a
// registry file named after the runtime's hash in the cache folder.
#pragma once

#include <string>

#include "base/result.h"
#include "webview/app_handle.h"
#include "platform/process/process.h"

namespace tovrane {

inline constexpr std::string_view kMediaRuntimeFolder = "resources/meeting-media";
inline constexpr std::string_view kMediaProgramName = "tovrane-meeting-media";

struct MediaRuntime {
    std::string runtime_folder;
    std::string cache_folder;
};

struct MediaCommand {
    platform::Command command;
    std::string registry_file;
};

// The runtime folder under the resource folder and the application's cache
// folder; creates nothing.
base::Result<MediaRuntime> resolve_media_runtime(fw::AppHandle& app);

// Reads the manifest, creates the cache folder and builds the command
// (without arguments) and the registry file path.
base::Result<MediaCommand> build_media_command(const std::string& runtime_folder, const std::string& cache_folder);

// Both of the above; the command alone.
base::Result<platform::Command> media_utility_command(fw::AppHandle& app);

// PATH for the media program: its bin folder first, then the inherited
// entries unchanged; an unset or empty inherited PATH adds nothing.
std::string media_program_path(const std::string& bin_folder, const char* inherited);

}  // namespace tovrane
