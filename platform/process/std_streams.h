// The process's own standard streams.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
// The read and write loops on descriptors that the callers of these
// streams use come with the descriptor type.
#include "platform/files/fd.h"

namespace platform {

enum class StdStream { In = 0, Out = 1, Err = 2 };

// The descriptor of a standard stream.
constexpr int std_fd(StdStream stream) { return static_cast<int>(stream); }

// A stream is missing when its descriptor is closed or points at /dev/null,
// as it does for a program started from a desktop menu without a terminal.
bool std_stream_missing(StdStream stream);

// Opens `path` for appending (created when missing) and points the missing
// ones among standard output and standard error at it. Returns whether at
// least one stream now goes to the file; the file then stays open for the
// life of the process.
bool redirect_missing_std_streams(const std::string& path);

// Points each standard descriptor 0..2 that is closed at /dev/null, so that
// later files never take those numbers.
void fill_closed_std_descriptors();

// Points standard output at standard error and returns a descriptor that
// still reaches the original standard output, for a tool whose standard
// output must carry its own answers alone. Invalid when the copy fails (the
// streams are then left as they were).
UniqueFd divert_stdout_to_stderr();

}  // namespace platform
