/*
 * Closes owned descriptors and runs the read and write loops over raw ones, turning errno into a
 * base error. Interrupted reads and writes are tried again; write_all and read_exact also carry on
 * after a short transfer.
 */
#include "platform/files/fd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

base::Status close_checked(UniqueFd& fd) {
    // Released first, so that after a failed close the destructor does not close the same number
    // again, which may by then belong to another file.
    if (::close(fd.release()) != 0) return base::Error::last_os();
    return {};
}

base::Result<std::size_t> read_some(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return base::Error::last_os();
    }
}

base::Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error::last_os();
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

base::Result<std::string> read_exact(int fd, std::size_t count) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, out.data() + got, count - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error::last_os();
        }
        // If 8 bytes are asked for and the input ends after 3, those 3 are dropped and only the
        // error is returned.
        if (n == 0) return base::err(std::string("end of input"));
        got += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace platform
