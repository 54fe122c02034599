// Owning file descriptor: closed exactly once, when its owner lets go; and
// the read and write loops every descriptor (a file, a pipe, a stream)
// shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Closes `fd` now, with the error a late write failure leaves for the close
// (some file systems report one only there).
base::Status close_checked(UniqueFd& fd);

// Reads up to `size` bytes from `fd`; 0 at the end of input. Interrupted
// reads are retried; the error is the OS error, with its code.
base::Result<std::size_t> read_some(int fd, void* buffer, std::size_t size);

// Writes all of `text` to `fd`; the error is the OS error, with its code.
base::Status write_all(int fd, std::string_view text);

// Reads exactly `count` bytes, waiting for them; an error when the input
// ends first. Nothing past them is read.
base::Result<std::string> read_exact(int fd, std::size_t count);

}  // namespace platform
