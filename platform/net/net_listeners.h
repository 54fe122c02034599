// Who listens on a TCP port: the listening sockets of the kernel's TCP
// tables (IPv4 and IPv6), mapped to the processes that hold them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <vector>

#include "base/result.h"
#include "platform/files/fd.h"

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
// ::ffff:127.0.0.1 or to every address unless they take IPv6 alone. Read
// from the kernel's socket table through sock_diag, which also tells each
// IPv6 socket's V6ONLY state, so the answer never depends on who else
// holds the port at that moment. The error is the OS error text when the
// table cannot be asked.
base::Result<std::vector<ListenSocket>> loopback_listen_sockets(std::uint16_t port);

// The inodes of the sockets among the process's descriptors; empty when its
// descriptors cannot be read (it is gone, or not ours to look at).
std::set<unsigned long> socket_inodes_of(pid_t pid);

// A descriptor of our own for the socket `inode` among the descriptors of
// our child `pid`, taken from it through its pidfd (pidfd_getfd). While it
// is open the socket stays open, and a listening one keeps its address,
// whatever the child does with its own descriptor. An error when the child
// holds no such socket or may not be looked into.
base::Result<UniqueFd> take_socket_of(pid_t pid, unsigned long inode);

// The user whose socket is the other end of the connected IPv4 socket `fd`
// (a loopback peer of this machine), from the kernel's TCP table (the rows
// /proc/net/tcp shows, looked up one at a time through sock_diag). An error
// when the table cannot be asked, or the peer's socket is not there or no
// longer tells its owner (it is gone, or waits out its close).
base::Result<uid_t> tcp_peer_uid(int fd);

// Whether a listening socket on 127.0.0.1:`port` can be opened right now;
// the socket is closed again at once.
bool loopback_port_bindable(std::uint16_t port);

// Where the listener lookup reads its tables, for error texts.
inline constexpr const char* TCP_TABLE_SOURCE = "/proc/net/tcp";

}  // namespace platform
