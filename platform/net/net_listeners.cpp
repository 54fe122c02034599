#include "platform/net/net_listeners.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/os_error.h"
#include "platform/files/fd.h"

namespace platform {
namespace {

constexpr const char* kListenState = "0A";

// One listening row of a TCP table. The address is the kernel's 32-bit
// words, each as the kernel printed it (the network-order word read as a
// number of this machine): one word for IPv4, four for IPv6.
struct ListenRow {
    std::vector<std::uint32_t> address;
    unsigned long port = 0;
    uid_t uid = 0;
    unsigned long inode = 0;
};

bool parse_hex(const std::string& text, unsigned long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 16);
    return *end == '\0';
}

bool parse_address(const std::string& hex, std::vector<std::uint32_t>& words) {
    if (hex.size() != 8 && hex.size() != 32) return false;
    for (std::size_t at = 0; at < hex.size(); at += 8) {
        unsigned long word = 0;
        if (!parse_hex(hex.substr(at, 8), word)) return false;
        words.push_back(static_cast<std::uint32_t>(word));
    }
    return true;
}

std::optional<ListenRow> parse_listen_row(const std::string& line) {
    std::istringstream cols(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(cols >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        return std::nullopt;
    }
    if (state != kListenState) return std::nullopt;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    ListenRow row;
    if (!parse_address(local.substr(0, colon), row.address) || !parse_hex(local.substr(colon + 1), row.port)) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
    if (uid.empty() || *end != '\0') return std::nullopt;
    row.uid = static_cast<uid_t>(owner);
    row.inode = std::strtoul(inode.c_str(), &end, 10);
    if (inode.empty() || *end != '\0' || row.inode == 0) return std::nullopt;
    return row;
}

// Hands every listening row of the table to `take`. A missing table (IPv6
// switched off) has none.
base::Status read_listen_rows(const char* table, bool required, const std::function<void(const ListenRow&)>& take) {
    std::ifstream in(table);
    if (!in) {
        const int e = errno;
        if (!required && e == ENOENT) return {};
        return base::err(base::os_error_text(e == 0 ? EIO : e));
    }
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (auto row = parse_listen_row(line)) take(*row);
    }
    return {};
}

base::Status read_all_listen_rows(const std::function<void(const ListenRow&)>& take) {
    if (auto st = read_listen_rows("/proc/net/tcp", true, take); !st) return st;
    return read_listen_rows("/proc/net/tcp6", false, take);
}

// Whether connections to 127.0.0.1 reach a socket bound to this address.
bool takes_loopback_v4(const std::vector<std::uint32_t>& address) {
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (address.size() == 1) return address[0] == 0 || address[0] == loopback;
    const bool any = address == std::vector<std::uint32_t>{0, 0, 0, 0};
    const bool mapped = address == std::vector<std::uint32_t>{0, 0, htonl(0xffff), loopback};
    return any || mapped;
}

bool is_any_v6(const std::vector<std::uint32_t>& address) {
    return address == std::vector<std::uint32_t>{0, 0, 0, 0};
}

// A socket bound to 127.0.0.1:`port`, or none when no socket may be:
// another listener takes that address. A socket of an earlier server still
// in TIME_WAIT does not count, as it would not for a listener.
UniqueFd bind_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

// Whether 127.0.0.1:`port` can be bound (and is let go again at once).
// Nothing listens meanwhile, so no connection meant for someone else is
// ever refused by this look.
bool loopback_address_bindable(std::uint16_t port) { return static_cast<bool>(bind_loopback(port)); }

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

}  // namespace

std::set<unsigned long> socket_inodes_of(pid_t pid) {
    std::set<unsigned long> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    Dir dir(::opendir(fd_dir.c_str()));
    if (!dir) return inodes;
    while (dirent* entry = ::readdir(dir.get())) {
        if (!all_digits(entry->d_name)) continue;
        char target[64];
        const std::string link = fd_dir + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    return inodes;
}

base::Result<std::vector<pid_t>> find_tcp_listeners(std::uint16_t port, uid_t owner) {
    std::set<unsigned long> inodes;
    auto st = read_all_listen_rows([&](const ListenRow& row) {
        if (row.port == port && row.uid == owner) inodes.insert(row.inode);
    });
    if (!st) return base::err(st.error());
    std::vector<pid_t> pids;
    if (inodes.empty()) return pids;
    Dir proc(::opendir("/proc"));
    if (!proc) return base::err(base::last_os_error());
    while (dirent* entry = ::readdir(proc.get())) {
        if (!all_digits(entry->d_name)) continue;
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid <= 0) continue;
        const auto held = socket_inodes_of(static_cast<pid_t>(pid));
        const bool holds = std::any_of(held.begin(), held.end(), [&](unsigned long i) { return inodes.count(i) > 0; });
        if (holds) pids.push_back(static_cast<pid_t>(pid));
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

base::Result<std::vector<ListenSocket>> loopback_listen_sockets(std::uint16_t port) {
    std::vector<ListenSocket> sockets, any_v6;
    auto st = read_all_listen_rows([&](const ListenRow& row) {
        if (row.port != port || !takes_loopback_v4(row.address)) return;
        (is_any_v6(row.address) ? any_v6 : sockets).push_back({row.inode, row.uid});
    });
    if (!st) return base::err(st.error());
    // The table does not say whether an IPv6 socket on every address takes
    // IPv4 connections too. One that does holds 127.0.0.1:port, so that
    // address cannot be bound while it listens; one that takes IPv6 alone
    // leaves it free.
    if (!any_v6.empty() && !loopback_address_bindable(port)) sockets.insert(sockets.end(), any_v6.begin(), any_v6.end());
    return sockets;
}

base::Result<uid_t> tcp_peer_uid(int fd) {
    sockaddr_in ours{}, peer{};
    socklen_t ours_len = sizeof ours, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        return base::err(base::last_os_error());
    }
    if (ours.sin_family != AF_INET || peer.sin_family != AF_INET) return base::err("not an IPv4 connection");
    // One exact lookup in the kernel's TCP table (sock_diag), not a read of
    // /proc/net/tcp: that walks every bucket of the table, which costs
    // milliseconds for each connection. The peer's own socket is the one
    // whose local end is the peer and whose remote end is us.
    UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return base::err(base::last_os_error());
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = ours.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = ours.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return base::err(base::last_os_error());
    }
    alignas(nlmsghdr) char answer[8192];
    ssize_t got;
    do {
        got = ::recv(diag.get(), answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return base::err(base::last_os_error());
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(reply, static_cast<unsigned>(got))) return base::err("an unreadable answer about the peer's socket");
    if (reply->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        return base::err(base::os_error_text(error->error < 0 ? -error->error : EIO));
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return base::err("an unreadable answer about the peer's socket");
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    // A socket waiting out its close no longer carries its owner.
    if (found->idiag_state == TCP_TIME_WAIT) return base::err("the peer's socket is closed");
    return static_cast<uid_t>(found->idiag_uid);
}

bool loopback_port_bindable(std::uint16_t port) {
    const UniqueFd fd = bind_loopback(port);
    return fd && ::listen(fd.get(), 1) == 0;
}

}  // namespace platform
