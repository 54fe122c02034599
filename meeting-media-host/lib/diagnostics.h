// The media process's standard error: start-up stage lines become the
// start-up report, every other line goes to a tail of the last 8192 bytes
// that failures carry. After a failure, the failure is left in the recording
// directory as "host-failure-{pid}.json".
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "meeting-media-host/lib/records.h"
#include "meeting-media-host/lib/state.h"
#include "platform/files/fd.h"

namespace media_host {

inline constexpr std::string_view kStderrDrainTimeoutLine =
    "[supervisor] stderr_drain_timeout: later worker diagnostics may be missing\n";

// Sorts one line (its line feed included when it had one) into the stages or
// the tail. Mutex held.
void handle_stderr_line(MediaStateFields& fields, std::string_view line);

// Body of the diagnostics reader thread.
void run_stderr_reader(platform::UniqueFd stderr_pipe, std::shared_ptr<MediaSupervisorState> state);

// Compact JSON of the failure: "kind", "message", then "startup" when present.
std::string media_failure_json(const MediaFailure& failure);

// Creates "host-failure-{pid}.json" in the directory when it does not exist
// yet; every error is swallowed.
void write_host_failure_file(const std::string& recording_dir, std::uint32_t pid, const MediaFailure& failure);

}  // namespace media_host
