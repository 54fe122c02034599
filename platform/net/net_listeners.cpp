#include "platform/net/net_listeners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/os_error.h"
#include "platform/files/fd.h"

namespace platform {
namespace {

constexpr const char* kListenState = "0A";

// Adds the socket inodes of the table's listening rows on `port`. A missing
// table (IPv6 switched off) contributes nothing.
base::Status collect_listening_inodes(const char* table, std::uint16_t port, bool required,
                                      std::set<unsigned long>& inodes) {
    std::ifstream in(table);
    if (!in) {
        const int e = errno;
        if (!required && e == ENOENT) return {};
        return base::err(base::os_error_text(e == 0 ? EIO : e));
    }
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream cols(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(cols >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        if (state != kListenState) continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        char* end = nullptr;
        const unsigned long local_port = std::strtoul(local.c_str() + colon + 1, &end, 16);
        if (end == local.c_str() + colon + 1 || *end != '\0' || local_port != port) continue;
        const unsigned long number = std::strtoul(inode.c_str(), &end, 10);
        if (*end != '\0' || number == 0) continue;
        inodes.insert(number);
    }
    return {};
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// Whether one of the process's descriptors is one of the sockets.
bool holds_socket(const std::string& pid_dir, const std::set<unsigned long>& inodes) {
    const std::string fd_dir = pid_dir + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        if (!all_digits(entry->d_name)) continue;
        char target[64];
        const std::string link = fd_dir + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

base::Result<std::vector<pid_t>> find_tcp_listeners(std::uint16_t port) {
    std::set<unsigned long> inodes;
    if (auto st = collect_listening_inodes("/proc/net/tcp", port, true, inodes); !st) return base::err(st.error());
    if (auto st = collect_listening_inodes("/proc/net/tcp6", port, false, inodes); !st) return base::err(st.error());
    std::vector<pid_t> pids;
    if (inodes.empty()) return pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return base::err(base::last_os_error());
    while (dirent* entry = ::readdir(proc)) {
        if (!all_digits(entry->d_name)) continue;
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid <= 0) continue;
        if (holds_socket(std::string("/proc/") + entry->d_name, inodes)) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

bool loopback_port_bindable(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // As a listener would: a socket of an earlier server still in TIME_WAIT
    // does not count as holding the port.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ::listen(fd.get(), 1) == 0;
}

}  // namespace platform
