#include "platform/net/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/os_error.h"

namespace platform {

base::Result<TcpListener> TcpListener::bind_loopback() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::err(base::last_os_error());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::err(base::last_os_error());
    if (::listen(fd.get(), SOMAXCONN) != 0) return base::err(base::last_os_error());
    return TcpListener(std::move(fd));
}

base::Result<std::uint16_t> TcpListener::local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return base::err(base::last_os_error());
    }
    return ntohs(addr.sin_port);
}

base::Result<TcpStream> TcpListener::accept() {
    for (;;) {
        const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return TcpStream(UniqueFd(fd));
        if (errno == EINTR) continue;
        return base::err(base::last_os_error());
    }
}

}  // namespace platform
