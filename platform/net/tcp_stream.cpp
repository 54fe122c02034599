#include "platform/net/tcp_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <poll.h>

#include <cerrno>

#include "base/os_error.h"
#include "platform/net/net_listeners.h"

namespace platform {
namespace {

base::Status set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return base::err(base::last_os_error());
    return {};
}

}  // namespace

base::Result<TcpStream> TcpStream::connect_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::err(base::last_os_error());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::err(base::last_os_error());
    return TcpStream(std::move(fd));
}

base::Status TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

base::Status TcpStream::set_write_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

base::Status TcpStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::err(base::last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

base::Result<std::size_t> TcpStream::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return base::err(base::last_os_error());
    }
}

base::Result<uid_t> TcpStream::peer_uid() const { return tcp_peer_uid(fd_.get()); }

void TcpStream::abort() {
    const linger now{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    fd_.reset();
}

void TcpStream::finish(std::chrono::milliseconds linger) {
    ::shutdown(fd_.get(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + linger;
    char sink[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd pfd{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = ::recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
}

}  // namespace platform
