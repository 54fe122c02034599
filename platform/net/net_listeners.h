// Who listens on a TCP port: the listening sockets of the kernel's TCP
// tables (IPv4 and IPv6), mapped to the processes that hold them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "base/result.h"

namespace platform {

// Process ids holding a listening TCP socket on `port` (any local address),
// ascending and without duplicates. Processes whose descriptors we may not
// read are not seen. The error is the OS error text when the TCP table
// cannot be read.
base::Result<std::vector<pid_t>> find_tcp_listeners(std::uint16_t port);

// Whether a listening socket on 127.0.0.1:`port` can be opened right now;
// the socket is closed again at once.
bool loopback_port_bindable(std::uint16_t port);

// Where the listener lookup reads its tables, for error texts.
inline constexpr const char* TCP_TABLE_SOURCE = "/proc/net/tcp";

}  // namespace platform
