// Diagnostic lines on standard error: the line protocol the desktop
// program's supervisor reads. One routine writes every line, whole, so lines
// of the worker, the watchdog and the streaming threads never interleave.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tovrane-meeting-media/error.h"

namespace media {

// Writes `text` and "\n" to standard error under the stream's lock. A
// failed write loses the line; it never stops the caller.
void write_stderr_line(std::string_view text);

// "native_startup_stage {stage}".
void report_startup_stage(std::string_view stage);

// "Meeting media worker: " and the error with its causes: how every
// command of the command line reports its failure.
void report_worker_error(const Error& error);

// "native_relative_drift_ppm={} (delivery observations; no correction)"
// with "Some(number)" or "None".
std::string relative_drift_line(std::optional<double> drift_ppm);

}  // namespace media
