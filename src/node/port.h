// Freeing the server port: whoever of ours listens on it is asked to exit,
// then forced. And who holds the port: the server's pages get the pages'
// rights, so only our own server child may be the one answering there.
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

// Who takes connections made to 127.0.0.1 on the server port.
enum class PortHolder {
    Nobody,
    // Every listener there is a socket of the server child.
    OurServer,
    // Another process of our own user, or the child itself while it ends:
    // its threads let go of its descriptors one by one, so for a moment its
    // socket is listed while its descriptors are not.
    OurUser,
    // A process of another user.
    AnotherUser,
};

// Judged against the server child `child` (none: no child runs). A table
// that cannot be read tells nothing, so the port counts as held by nobody:
// nothing is confirmed.
PortHolder server_port_holder(std::optional<pid_t> child);
// The same judgement of the loopback port `port`.
PortHolder port_holder(std::uint16_t port, std::optional<pid_t> child);
// Judged against the child in NODE_PROCESS.
PortHolder server_port_holder();

// Takes a descriptor of our own for each listening socket of the server
// child `child` on the server port (none is taken unless the child holds
// every listener there). While held, the port stays bound to that socket
// even if the child closes it, so nobody else can take it before the trust
// is dropped; mark_server_lost lets go of them once the windows have left
// the server's pages. False, with the reason printed, when none could be
// taken: then only the listener watch guards the port.
bool hold_server_listener(pid_t child);
// Lets go of what hold_server_listener took; harmless when nothing is held.
void release_server_listener();

// The start-up error when someone other than the server child holds the
// server port.
std::string port_held_by_another_program_text();

// Listening process ids on `port` that our own user opened, ascending,
// unique, never 0; or why they could not be found. Another user's listener
// is never ours to end.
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
