#include "platform/process/std_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace platform {
namespace {

bool is_dev_null(int fd) {
    struct stat st {}, null_st {};
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISCHR(st.st_mode)) return false;
    if (::stat("/dev/null", &null_st) != 0) return false;
    return st.st_rdev == null_st.st_rdev;
}

bool fd_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

bool std_stream_missing(StdStream stream) {
    const int fd = static_cast<int>(stream);
    return fd_closed(fd) || is_dev_null(fd);
}

bool redirect_missing_std_streams(const std::string& path) {
    const bool out_missing = std_stream_missing(StdStream::Out);
    const bool err_missing = std_stream_missing(StdStream::Err);
    if (!out_missing && !err_missing) return false;
    const int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (opened < 0) return false;
    // Keep the file above 0..2 so that placing it on one stream cannot
    // disturb another.
    int file = opened;
    if (opened < 3) {
        file = ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
        ::close(opened);
        if (file < 0) return false;
    }
    bool any = false;
    if (out_missing && ::dup2(file, STDOUT_FILENO) >= 0) any = true;
    if (err_missing && ::dup2(file, STDERR_FILENO) >= 0) any = true;
    ::close(file);  // the standard descriptors hold the file from here on
    return any;
}

void fill_closed_std_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (!fd_closed(fd)) continue;
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd < 0) continue;
        if (null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

}  // namespace platform

namespace platform {

UniqueFd divert_stdout_to_stderr() {
    UniqueFd copy(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!copy) return copy;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return UniqueFd();
    return copy;
}

base::Result<std::size_t> read_some(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return base::err(base::last_os_error());
    }
}

base::Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::err(base::last_os_error());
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
            return base::err(base::last_os_error());
        }
        if (n == 0) return base::err(std::string("end of input"));
        got += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace platform
