// The process's own standard streams.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

#include "platform/files/fd.h"

namespace platform {

enum class StdStream { Out = 1, Err = 2 };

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

// Reads up to `size` bytes from `fd` (a pipe, a stream); 0 at the end of
// input. Interrupted reads are retried; the error is the OS error text.
base::Result<std::size_t> read_some(int fd, void* buffer, std::size_t size);

// Writes all of `text` to `fd` (a pipe, a file, a stream); the error is the
// OS error text.
base::Status write_all(int fd, std::string_view text);

// Reads exactly `count` bytes, waiting for them; an error when the input
// ends first. Nothing past them is read.
base::Result<std::string> read_exact(int fd, std::size_t count);

}  // namespace platform
