// Keeping a ready server alive, and the page command that restarts it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tovrane::node {

// Watches the child `pid` (the one the successful start left in
// NODE_PROCESS): when it dies, reports the crash, cleans up and starts the
// server again. Ends silently once another child (or none) holds the slot.
base::Status watch_node_process(std::string_view label, pid_t pid);
// Starts the watchdog thread for the child `pid`.
void start_watchdog(pid_t pid);

// Watches, while the server is trusted, that the server port is still held
// by the listening socket of the child `pid`. A child that lives on without
// it loses the trust as a death does (the windows leave the server's pages)
// and is started again; rights come back only with a confirmed restart.
// Ends silently once the trust went another way (a death, a restart).
base::Status watch_server_listener(std::string_view label, pid_t pid);
// Starts the listener watch thread for the child `pid`.
void start_listener_watch(pid_t pid);

// How many rounds the watchdogs have looked at their child, for a test
// that must see rounds pass without something happening.
std::uint64_t watchdog_rounds();

// Body of the command "restart_server": null, or the error text.
base::Result<base::json::Json> restart_server();

}  // namespace tovrane::node
