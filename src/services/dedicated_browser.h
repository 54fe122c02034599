// The loopback endpoint "POST /launch" through which the web application's
// server asks for a dedicated browser. One host per process, started by the
// first server start and never stopped; its token lives only here and in
// the server's environment block.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "src/services/browser_launcher.h"

namespace tovrane::browser {

struct LaunchHostTimings {
    // Each single read and send on a connection.
    std::chrono::milliseconds io_timeout{2000};
    // The whole request, from the accept to the end of its body: a client
    // that trickles bytes just inside the single-read limit is cut off too.
    std::chrono::milliseconds request_deadline{5000};
    // After a reply: how long to keep reading what a client still sends so
    // that it gets the reply rather than a reset.
    std::chrono::milliseconds drain{200};
};

struct LaunchHostSettings {
    LaunchHostTimings timings{};
    // Connections served at the same time, each by one of as many worker
    // threads started with the host; one accepted beyond them is closed at
    // once. Room for a dozen slow or idle clients, so that they hold nobody
    // else up for longer than the limits above. Connections from another
    // user's processes are closed before they take a place.
    std::size_t max_connections = 16;
    BrowserLauncherSettings launcher{};
};

struct BrowserLaunchHost {
    std::string launch_url;     // "http://127.0.0.1:{port}/launch"
    std::string token;          // 64 lower-case hex digits
    std::string expected_host;  // "127.0.0.1:{port}"
    std::string state_dir;
    std::uint16_t port = 0;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// TOVRANE_BROWSER_LAUNCH_URL, TOVRANE_BROWSER_LAUNCH_TOKEN and
// TOVRANE_BROWSER_STATE_DIR for the server, or the error code of the one
// host start of this process.
base::Result<EnvPairs> browser_launch_env(const std::string& home);

// The state folder this call resolves: TOVRANE_BROWSER_STATE_DIR when set
// and not empty, else the lenient product folder with "/browser" appended.
std::string resolve_browser_state_dir(const std::string& home);

// A host of its own (the process-wide one goes through browser_launch_env);
// "browser_profile_unavailable", "browser_host_unavailable" or
// "browser_host_random_unavailable" when it cannot start.
base::Result<BrowserLaunchHost> start_browser_launch_host(const std::string& state_dir,
                                                          const LaunchHostSettings& settings = {});

std::string format_token_hex(std::span<const std::uint8_t> bytes);

// "HTTP/1.1 {status} Result" with the JSON body "{}" (no code) or
// {"error":code}.
std::string format_launch_reply(int status, const std::optional<std::string>& code);

}  // namespace tovrane::browser
