// A listening TCP socket on the loopback interface, for endpoints that only
// programs on this machine may reach.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "platform/files/fd.h"
#include "platform/net/tcp_stream.h"

namespace platform {

class TcpListener {
public:
    // Bound to 127.0.0.1 on a port the system chooses, listening; the
    // descriptor is close-on-exec.
    static base::Result<TcpListener> bind_loopback();

    // The port the system assigned.
    base::Result<std::uint16_t> local_port() const;

    // The next connection (close-on-exec).
    base::Result<TcpStream> accept();

private:
    explicit TcpListener(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace platform
