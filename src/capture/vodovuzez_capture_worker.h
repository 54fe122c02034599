// The capture worker: a second instance of the program started with
// "--vodovuzez-capture-worker" and its parent's pid captures the screen once
// for that parent and does nothing else. Also the parent's side of the
// exchange with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"
#include "src/capture/screen_capture_cancel.h"

namespace tovrane {

inline constexpr const char* CAPTURE_WORKER_SWITCH = "--vodovuzez-capture-worker";
inline constexpr std::string_view CAPTURE_REQUEST = "capture\n";
inline constexpr std::size_t MAX_CAPTURE_PNG_BYTES = 100'663'296;

// Ends the process when the switch is the first argument; else returns.
void run_capture_worker_if_requested();

// The worker's steps on the arguments after the switch; the exit code.
int run_capture_worker(const std::vector<std::string>& args);

// The parent's pid argument: an optional "+", ASCII digits, at most
// 4,294,967,295, valid UTF-8; none otherwise.
std::optional<std::uint32_t> parse_parent_pid(std::string_view text);

// Parent side: the exchange with a started worker, raced against the
// cancel subscription and the deadline; the PNG bytes or one of
// "screen_memory_cancelled", "screen_memory_capture_timeout",
// "screen_memory_capture_failed".
base::Result<std::string> await_worker_capture(const CancelSignal::Subscription& cancel, platform::Child& worker,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace tovrane
