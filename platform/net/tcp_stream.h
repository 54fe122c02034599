// A plain blocking TCP connection, for small hand-made requests on loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "platform/files/fd.h"

namespace platform {

class TcpStream {
public:
    // Connects to 127.0.0.1:`port` with the system's own connect behaviour.
    static base::Result<TcpStream> connect_loopback(std::uint16_t port);

    base::Status set_read_timeout(std::chrono::milliseconds timeout);
    base::Status set_write_timeout(std::chrono::milliseconds timeout);

    // The user of the process at the other end (a peer on this machine).
    base::Result<uid_t> peer_uid() const;

    base::Status write_all(std::string_view bytes);
    // Up to `size` bytes; 0 at the end of the stream. A time-out is an error.
    base::Result<std::size_t> read(char* buffer, std::size_t size);

    // Closes at once with a reset, so the connection leaves nothing behind
    // (no wait out of its close) however fast a peer reconnects.
    void abort();

    // Ends our side (the peer reads the end of the stream) and then reads
    // and drops what the peer still sends for up to `linger`, so that closing
    // with unread bytes does not turn into a reset that could destroy the
    // reply before the peer has read it.
    void finish(std::chrono::milliseconds linger);

private:
    friend class TcpListener;
    explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace platform
