#include "platform/net/net_listeners.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <string_view>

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

// A netlink socket for the kernel's socket tables (sock_diag).
base::Result<UniqueFd> open_sock_diag() {
    UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return base::err(base::last_os_error());
    return diag;
}

base::Status send_diag_request(int diag, const inet_diag_req_v2& request, std::uint16_t flags) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = flags;
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return base::err(base::last_os_error());
    }
    return {};
}

ssize_t receive(int diag, char* buffer, std::size_t size) {
    ssize_t got;
    do {
        got = ::recv(diag, buffer, size, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

// The value of the attribute INET_DIAG_SKV6ONLY of one answer; none when
// the kernel did not add it.
std::optional<bool> v6only_attribute(const nlmsghdr* reply) {
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    int left = static_cast<int>(reply->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *found));
    for (auto* attr = reinterpret_cast<const rtattr*>(found + 1); left > 0 && RTA_OK(attr, left);
         attr = RTA_NEXT(attr, left)) {
        if (attr->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attr) >= 1) {
            return *static_cast<const std::uint8_t*>(RTA_DATA(attr)) != 0;
        }
    }
    return std::nullopt;
}

// Every listening socket of `family` on `port` that takes connections made
// to 127.0.0.1, as the kernel's socket table lists them (one sock_diag
// dump): IPv4 ones on 127.0.0.1 or every address, IPv6 ones on
// ::ffff:127.0.0.1, and IPv6 ones on every address unless the kernel says
// they take IPv6 alone (V6ONLY).
base::Status dump_loopback_listeners(int family, std::uint16_t port, std::vector<ListenSocket>& out) {
    auto diag = open_sock_diag();
    if (!diag) return std::move(diag).error();
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = 1u << TCP_LISTEN;
    if (auto sent = send_diag_request(diag->get(), request, NLM_F_REQUEST | NLM_F_DUMP); !sent) return sent;
    alignas(nlmsghdr) char answer[32768];
    for (;;) {
        const ssize_t got = receive(diag->get(), answer, sizeof answer);
        if (got < 0) return base::err(base::last_os_error());
        if (got == 0) return base::err("the socket table's answer ended early");
        unsigned left = static_cast<unsigned>(got);
        for (auto* reply = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(reply, left);
             reply = NLMSG_NEXT(reply, left)) {
            if (reply->nlmsg_type == NLMSG_DONE) return {};
            if (reply->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
                // No IPv6 in this kernel: no IPv6 listeners.
                if (family == AF_INET6 && error->error == -ENOENT) return {};
                return base::err(base::os_error_text(error->error < 0 ? -error->error : EIO));
            }
            if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
            if (ntohs(found->id.idiag_sport) != port || found->idiag_inode == 0) continue;
            std::vector<std::uint32_t> address(found->id.idiag_src, found->id.idiag_src + (family == AF_INET ? 1 : 4));
            if (!takes_loopback_v4(address)) continue;
            // An IPv6 socket on every address whose V6ONLY state is not
            // told is counted: better a start refused than a port shared.
            if (family == AF_INET6 && address == std::vector<std::uint32_t>{0, 0, 0, 0} &&
                v6only_attribute(reply).value_or(false)) {
                continue;
            }
            out.push_back({found->idiag_inode, static_cast<uid_t>(found->idiag_uid)});
        }
    }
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

// Calls `found(descriptor number, socket inode)` for each socket the process
// holds, until it answers true; false when the folder cannot be read.
template <typename Found>
bool scan_socket_fds(pid_t pid, Found found) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    Dir dir(::opendir(fd_dir.c_str()));
    if (!dir) return false;
    while (dirent* entry = ::readdir(dir.get())) {
        if (!all_digits(entry->d_name)) continue;
        char target[64];
        const std::string link = fd_dir + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && found(std::atoi(entry->d_name), inode)) break;
    }
    return true;
}

}  // namespace

std::set<unsigned long> socket_inodes_of(pid_t pid) {
    std::set<unsigned long> inodes;
    scan_socket_fds(pid, [&](int, unsigned long inode) {
        inodes.insert(inode);
        return false;
    });
    return inodes;
}

base::Result<UniqueFd> take_socket_of(pid_t pid, unsigned long inode) {
    int number = -1;
    const bool listed = scan_socket_fds(pid, [&](int fd, unsigned long held) {
        if (held != inode) return false;
        number = fd;
        return true;
    });
    if (!listed) return base::err(base::last_os_error());
    if (number < 0) return base::err("the process holds no such socket");
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return base::err(base::last_os_error());
    // The copy comes close-on-exec; the number may have been reused since
    // the listing, so the copy is judged by what it is.
    UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), number, 0)));
    if (!copy) return base::err(base::last_os_error());
    struct stat st {};
    if (::fstat(copy.get(), &st) != 0) return base::err(base::last_os_error());
    if (!S_ISSOCK(st.st_mode) || st.st_ino != inode) return base::err("the process holds no such socket");
    return copy;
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
    std::vector<ListenSocket> sockets;
    for (const int family : {AF_INET, AF_INET6}) {
        if (auto st = dump_loopback_listeners(family, port, sockets); !st) return base::err(st.error());
    }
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
    auto diag = open_sock_diag();
    if (!diag) return std::move(diag).error();
    inet_diag_req_v2 request{};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = peer.sin_port;
    request.id.idiag_dport = ours.sin_port;
    request.id.idiag_src[0] = peer.sin_addr.s_addr;
    request.id.idiag_dst[0] = ours.sin_addr.s_addr;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (auto sent = send_diag_request(diag->get(), request, NLM_F_REQUEST); !sent) return std::move(sent).error();
    alignas(nlmsghdr) char answer[8192];
    const ssize_t got = receive(diag->get(), answer, sizeof answer);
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
