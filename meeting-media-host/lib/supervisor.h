// Starting and watching one media process per recording: the supervisor
// thread "meeting-media-owner" starts it in a kill-on-close job, raises its
// priority, starts the three pipe threads, enforces the start-up and stop
// deadlines, classifies the end, reads the status files and publishes
// `exited`.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "meeting-media-host/lib/control.h"
#include "meeting-media-host/lib/state.h"
#include "platform/process/process.h"

namespace media_host {

// Checks the recording directory and starts the supervisor thread. The
// command (program, arguments, environment) gets three piped standard
// streams; everything else stays as the caller made it.
base::Result<MediaProcessHandle> spawn_media_process(platform::Command command, const std::string& recording_dir,
                                                      MediaHostConfig config = {});

// A child started as the member of a new kill-on-close job. When the job
// cannot be made or joined, the child is started anyway (so its supervision
// runs as usual) but killed at once, and `ownership_error` says why.
struct KillOnCloseStart {
    std::optional<platform::Child> child;
    std::string start_error;  // set when `child` is absent
    std::optional<platform::Job> job;
    std::optional<std::string> ownership_error;
};
KillOnCloseStart create_kill_on_close_job(platform::Command command, const MediaHostSeams& seams);

// Lifts the process to above-normal priority; the warnings of a refusal.
std::vector<std::string> raise_media_process_priority(pid_t pid, const MediaHostSeams& seams);

// "exit code: 70", or the hexadecimal form when bit 31 is set.
std::string exit_status_text(std::uint32_t code);

}  // namespace media_host
