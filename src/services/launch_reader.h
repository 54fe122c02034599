// The one request a connection of the browser launch endpoint carries:
// "POST /launch HTTP/1.1", a bounded head, a body of at most 4096 bytes
// framed by Content-Length. Every framing fault is answered 400 before the
// authorisation verdict (exact Host, no Origin, the bearer token) is applied,
// and the verdict only once the whole body has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovrane::browser {

inline constexpr std::size_t READ_CHUNK = 1024;
inline constexpr std::size_t MAX_HEAD_BUFFER = 8192;
inline constexpr std::size_t MAX_LAUNCH_BODY = 4096;

// Reads at most `size` bytes into `buffer`; 0 at the end of the stream, an
// error for a failed or timed-out read.
using ReadFn = std::function<base::Result<std::size_t>(char* buffer, std::size_t size)>;

// The body bytes, or the refusal's HTTP status (400 or 403).
using ReadOutcome = base::Result<std::string, int>;

ReadOutcome read_launch_request(const ReadFn& read, std::string_view expected_host, std::string_view token);

struct LaunchRequest {
    std::string browser;
    std::string profile_directory;
    std::optional<std::uint16_t> debugging_port;
};

// One JSON object with exactly the keys browser, profileDirectory (strings)
// and optionally debuggingPort (integer 0..65535 or null); nothing else.
std::optional<LaunchRequest> decode_launch_request(std::string_view body);

}  // namespace tovrane::browser
