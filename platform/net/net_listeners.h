// Who listens on a TCP port: the listening sockets of the kernel's TCP
// tables (IPv4 and IPv6), mapped to the processes that hold them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <vector>

#include "base/result.h"

namespace platform {

// Process ids holding a listening TCP socket on `port` (any local address)
// that the user `owner` opened, ascending and without duplicates. Processes
// whose descriptors we may not read are not seen. The error is the OS error
// text when the TCP table cannot be read.
base::Result<std::vector<pid_t>> find_tcp_listeners(std::uint16_t port, uid_t owner);

// A listening socket as the kernel's tables show it.
struct ListenSocket {
    unsigned long inode = 0;
    uid_t uid = 0;
};

// The listening sockets that take connections made to 127.0.0.1:`port`:
// those bound to 127.0.0.1 or to every IPv4 address, and IPv6 ones bound to
// every address or to ::ffff:127.0.0.1. The error is the OS error text when
// the TCP table cannot be read.
base::Result<std::vector<ListenSocket>> loopback_listen_sockets(std::uint16_t port);

// The inodes of the sockets among the process's descriptors; empty when its
// descriptors cannot be read (it is gone, or not ours to look at).
std::set<unsigned long> socket_inodes_of(pid_t pid);

// Whether a listening socket on 127.0.0.1:`port` can be opened right now;
// the socket is closed again at once.
bool loopback_port_bindable(std::uint16_t port);

// Where the listener lookup reads its tables, for error texts.
inline constexpr const char* TCP_TABLE_SOURCE = "/proc/net/tcp";

}  // namespace platform
