/*
 * Detects standard streams that lead nowhere and repoints them with dup2, which keeps the numbers
 * 0..2 that other code writes to. Helper descriptors are placed at 3 or above, so that they never
 * occupy a standard number themselves. These calls change process-wide descriptors without a lock.
 */
#include "platform/process/std_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>


namespace platform {
namespace {

bool is_dev_null(int fd) {
    struct stat st {}, null_st {};
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISCHR(st.st_mode)) return false;
    if (::stat("/dev/null", &null_st) != 0) return false;
    // Comparing device numbers recognises the null device whatever path it was opened by.
    return st.st_rdev == null_st.st_rdev;
}

bool fd_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

bool std_stream_missing(StdStream stream) {
    const int fd = static_cast<int>(stream);
    return fd_closed(fd) || is_dev_null(fd);
}

bool redirect_missing_std_streams(const std::string& path) {
    // Both answers are taken before the open below, which could itself receive a closed number 1
    // or 2 and make that stream look present.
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
    // The copy made by dup2 does not inherit close-on-exec, so child programs keep the redirected
    // stream.
    if (out_missing && ::dup2(file, STDOUT_FILENO) >= 0) any = true;
    if (err_missing && ::dup2(file, STDERR_FILENO) >= 0) any = true;
    ::close(file);  // the standard descriptors hold the file from here on
    return any;
}

void fill_closed_std_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (!fd_closed(fd)) continue;
        // open returns the lowest free number. Going upwards, the lower ones are already filled,
        // so it normally lands on `fd` itself and needs no dup2.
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
    // The original output is saved first, since the dup2 below replaces it; close-on-exec keeps
    // the copy out of executed programs.
    UniqueFd copy(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!copy) return copy;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return UniqueFd();
    return copy;
}

}  // namespace platform
