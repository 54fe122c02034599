// Freeing the server port: whoever listens on it is asked to exit, then
// forced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovrane::node {

inline constexpr const char* PORT_LEFT_AS_IS =
    "the port was left as-is; if another process is holding it the Next.js sidecar will not start. Free the port or "
    "close that process, then retry";

struct PortLookupError {
    std::string program;
    std::string error;
    std::uint16_t port = 0;

    std::string display() const;
};

// Never fails its caller; prints what it finds and does.
void free_server_port();

// Listening process ids on `port`, ascending, unique, never 0; or why they
// could not be found.
struct PortListeners {
    std::vector<pid_t> pids;
    std::optional<PortLookupError> error;
};
PortListeners find_port_listeners(std::uint16_t port);

void kill_process_by_pid(pid_t pid, bool force);

// True when the port is still held once the time budget is spent; false as
// soon as `still_held` reports it free.
bool wait_for_port_release(std::uint16_t port, const std::function<bool(std::uint16_t)>& still_held);

bool port_still_held(std::uint16_t port);

}  // namespace tovrane::node
