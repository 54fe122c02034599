// The start-up log: where console output goes when the program was started
// without a terminal, and where the server's output is appended.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/process/process.h"

namespace tovrane {

// A log larger than this is moved aside at the next start.
inline constexpr std::uintmax_t STARTUP_LOG_ROTATE_BYTES = 5 * 1024 * 1024;

// Rotates the log when it is too large, points missing standard streams at
// it, and returns its path whether or not anything was redirected.
std::filesystem::path redirect_std_streams_to_startup_log(const std::filesystem::path& data_dir);

// Standard output for a child process: the start-up log opened for
// appending when our own streams were redirected to it, else inherited.
platform::Stdio open_startup_log_append();

}  // namespace tovrane
