#include "platform/files/files.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

int open_retrying(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

File File::open_read(const std::string& path, std::error_code& ec) {
    const int fd = open_retrying(path, O_RDONLY);
    ec = fd < 0 ? last_error() : std::error_code{};
    return File(UniqueFd(fd));
}

File File::open_read_nonblocking(const std::string& path, std::error_code& ec) {
    const int fd = open_retrying(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        ec = last_error();
        return File();
    }
    // Only the open is meant not to block: reads of a regular file wait as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ec.clear();
    return File(UniqueFd(fd));
}

File File::open_read_write(const std::string& path, bool create, std::error_code& ec) {
    const int fd = open_retrying(path, O_RDWR | (create ? O_CREAT : 0));
    ec = fd < 0 ? last_error() : std::error_code{};
    return File(UniqueFd(fd));
}

File File::open_read_regular(const std::string& path, std::error_code& ec) {
    return open_regular(path, O_RDONLY, ec);
}

File File::open_read_write_regular(const std::string& path, bool create, std::error_code& ec) {
    return open_regular(path, O_RDWR | (create ? O_CREAT : 0), ec);
}

File File::open_regular(const std::string& path, int flags, std::error_code& ec) {
    UniqueFd fd(open_retrying(path, flags | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
        ec = last_error();
        return File();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        ec = last_error();
        return File();
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::error_code(EINVAL, std::system_category());
        return File();
    }
    ec = {};
    return File(std::move(fd));
}

File File::create_new(const std::string& path, std::error_code& ec) {
    const int fd = open_retrying(path, O_RDWR | O_CREAT | O_EXCL);
    ec = fd < 0 ? last_error() : std::error_code{};
    return File(UniqueFd(fd));
}

File File::create_truncate(const std::string& path, std::error_code& ec) {
    const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC);
    ec = fd < 0 ? last_error() : std::error_code{};
    return File(UniqueFd(fd));
}

std::size_t File::read(void* buffer, std::size_t size, std::error_code& ec) {
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer, size);
        if (n >= 0) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            ec = last_error();
            return 0;
        }
    }
}

std::size_t File::read_full(void* buffer, std::size_t size, std::error_code& ec) {
    auto* out = static_cast<char*>(buffer);
    std::size_t total = 0;
    while (total < size) {
        const std::size_t n = read(out + total, size - total, ec);
        if (ec || n == 0) break;
        total += n;
    }
    return total;
}

std::error_code File::write_all(const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_.get(), in, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code File::write_all_at(std::uint64_t offset, const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_.get(), in, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        in += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code File::seek(std::uint64_t offset) {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
    return {};
}

std::uint64_t File::size(std::error_code& ec) const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        ec = last_error();
        return 0;
    }
    ec.clear();
    return static_cast<std::uint64_t>(st.st_size);
}

bool File::is_regular(std::error_code& ec) const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return S_ISREG(st.st_mode);
}

std::error_code File::sync() {
    if (::fsync(fd_.get()) != 0) return last_error();
    return {};
}

std::error_code File::try_lock_exclusive() {
    int rc;
    do {
        rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return last_error();
    return {};
}

std::string read_file(const std::string& path, std::error_code& ec) {
    File file = File::open_read(path, ec);
    if (ec) return {};
    std::string out;
    char buf[16384];
    for (;;) {
        const std::size_t n = file.read(buf, sizeof buf, ec);
        if (ec) return {};
        if (n == 0) return out;
        out.append(buf, n);
    }
}

UniqueFd open_append(const std::string& path, std::error_code& ec) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    ec = fd ? std::error_code{} : last_error();
    return fd;
}

std::string read_file_prefix(const std::string& path, std::size_t limit, std::error_code& ec) {
    File file = File::open_read(path, ec);
    if (ec) return {};
    std::string out(limit, '\0');
    out.resize(file.read_full(out.data(), limit, ec));
    if (ec) return {};
    return out;
}

DeadlineRead read_until_eof(int fd, std::chrono::steady_clock::time_point deadline) {
    DeadlineRead result;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            return result;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            result.ec = last_error();
            return result;
        }
        if (rc == 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.ec = last_error();
            return result;
        }
        if (n == 0) return result;
        result.bytes.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<ReplaceError> replace_file(const std::string& path, std::string_view bytes) {
    const std::string tmp = path + ".tmp";
    // A half-written or unrenamed temporary file (a full disk) goes again.
    const auto fail = [&](ReplaceStep step, std::error_code e) {
        ::unlink(tmp.c_str());
        return ReplaceError{step, e};
    };
    {
        std::error_code ec;
        File file = File::create_truncate(tmp, ec);
        if (ec) return ReplaceError{ReplaceStep::Write, ec};
        if (auto e = file.write_all(bytes.data(), bytes.size())) return fail(ReplaceStep::Write, e);
        // Synced before the rename, so a crash right after it never leaves
        // an empty file behind.
        if (auto e = file.sync()) return fail(ReplaceStep::Write, e);
    }
    if (auto e = rename_replace(tmp, path)) return fail(ReplaceStep::Commit, e);
    return std::nullopt;
}

std::error_code rename_replace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::error_code rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
    return {};
}

std::error_code sync_directory(const std::string& dir) {
    const int fd = open_retrying(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return last_error();
    UniqueFd owned(fd);
    if (::fsync(fd) != 0) return last_error();
    return {};
}

std::error_code create_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) return last_error();
    return {};
}

std::error_code remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

}  // namespace platform
