/*
 * Opens, reads, writes, locks, renames, copies and removes files and folders, handing failures
 * back as base errors that carry the errno. The File openers go through open_retrying, and the
 * descriptor then belongs to a UniqueFd, so an early return closes it. The free functions build on
 * File, on the loops shared by all descriptors, or on single system calls. parent_of gives "" for
 * a bare name, and create_dir_all and sync_directory both accept that as the working folder. A
 * File's reads and write_all move its position; write_all_at leaves it alone.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/files/folders.h"
#include "platform/files/private_files.h"

namespace platform {
namespace {

// The mode matters only with O_CREAT and is narrowed by the umask. An open can be interrupted
// while it waits, for instance on a FIFO for its other end, so EINTR starts it again. Any other
// failure returns -1 with errno untouched for the caller to read.
int open_retrying(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Success, or the calling thread's errno when `failed`.
base::Status status_of(bool failed) {
    // errno is read only now, so no other call may come between the failed one and status_of.
    if (failed) return base::Error::last_os();
    return {};
}

}  // namespace

base::Result<File> File::open_read(const std::string& path) {
    const int fd = open_retrying(path, O_RDONLY);
    if (fd < 0) return base::Error::last_os();
    return File(UniqueFd(fd));
}

// With O_NONBLOCK, opening a FIFO that has no writer returns at once, where open_read would wait
// for one.
base::Result<File> File::open_read_nonblocking(const std::string& path) {
    const int fd = open_retrying(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return base::Error::last_os();
    // Only the open is meant not to block: reads of a regular file wait as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return File(UniqueFd(fd));
}

base::Result<File> File::open_read_write(const std::string& path, bool create) {
    const int fd = open_retrying(path, O_RDWR | (create ? O_CREAT : 0));
    if (fd < 0) return base::Error::last_os();
    return File(UniqueFd(fd));
}

base::Result<File> File::open_read_regular(const std::string& path) { return open_regular(path, O_RDONLY); }

base::Result<File> File::open_read_write_regular(const std::string& path, bool create) {
    return open_regular(path, O_RDWR | (create ? O_CREAT : 0));
}

base::Result<File> File::open_regular(const std::string& path, int flags) {
    // O_NONBLOCK keeps a FIFO from holding up the open before its type is known, and O_NOFOLLOW
    // makes a link as the last component fail with ELOOP. The type is then read from the
    // descriptor, not the path, so it describes the very file that was opened even if the name has
    // changed since. The flag stays set, which makes no difference to reads of a regular file.
    UniqueFd fd(open_retrying(path, flags | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return base::Error::last_os();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Error::last_os();
    if (!S_ISREG(st.st_mode)) return base::Error::os(EINVAL);
    return File(std::move(fd));
}

base::Result<File> File::create_new(const std::string& path) {
    // O_EXCL makes the test and the creation one step: if anything has that name, even a dangling
    // link, the open fails with EEXIST.
    const int fd = open_retrying(path, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0) return base::Error::last_os();
    return File(UniqueFd(fd));
}

base::Result<File> File::create_truncate(const std::string& path) {
    const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return base::Error::last_os();
    return File(UniqueFd(fd));
}

base::Result<std::size_t> File::read(void* buffer, std::size_t size) { return read_some(fd_.get(), buffer, size); }

// Repeats short reads until `size` bytes are there or the input ends, so a result below `size`
// means the end was reached. An error discards the count of what was already read into the buffer.
base::Result<std::size_t> File::read_full(void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t total = 0;
    while (total < size) {
        const auto n = read(out + total, size - total);
        if (!n) return n;
        if (*n == 0) break;
        total += *n;
    }
    return total;
}

base::Status File::write_all(const void* data, std::size_t size) {
    return platform::write_all(fd_.get(), std::string_view(static_cast<const char*>(data), size));
}

base::Status File::write_all_at(std::uint64_t offset, const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        // pwrite names its own offset and does not move the file position. If 10 bytes are due at
        // offset 100 and 4 are taken, the next round writes the other 6 at 104.
        const ssize_t n = ::pwrite(fd_.get(), in, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error::last_os();
        }
        in += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

base::Status File::seek(std::uint64_t offset) {
    return status_of(::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0);
}

base::Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return base::Error::last_os();
    return static_cast<std::uint64_t>(st.st_size);
}

base::Result<bool> File::is_regular() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return base::Error::last_os();
    return S_ISREG(st.st_mode);
}

base::Status File::sync() { return status_of(::fsync(fd_.get()) != 0); }

// Does not wait: a lock held through another open of the file fails at once with EWOULDBLOCK. The
// lock belongs to the open file description, so it lasts until every descriptor sharing that
// description is closed.
base::Status File::try_lock_exclusive() {
    int rc;
    do {
        rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return status_of(rc != 0);
}

base::Result<std::string> read_file(const std::string& path) {
    if (has_nul(path)) return base::Error::os(EINVAL);
    auto file = File::open_read(path);
    if (!file) return std::move(file).error();
    return read_rest(file->fd());
}

// Turns the options into open(2) flags or fails with EINVAL when they contradict each other. Read
// with append gives O_RDWR | O_APPEND | O_CLOEXEC; write, create and truncate give O_WRONLY |
// O_CREAT | O_TRUNC | O_CLOEXEC.
base::Result<int> open_flags(const OpenOptions& o) {
    const bool writes = o.write || o.append;
    if (o.handle_only) {
        // An O_PATH descriptor can neither read nor write, and the kernel ignores most other flags
        // beside it, so such combinations are refused, not silently dropped.
        if (o.read || writes || o.create || o.create_new || o.truncate) return base::Error::os(EINVAL);
        return O_PATH | O_CLOEXEC | (o.directory ? O_DIRECTORY : 0);
    }
    int flags = 0;
    // Append is tested before write and implies it, so setting both means the same as append
    // alone.
    if (o.append) {
        flags = (o.read ? O_RDWR : O_WRONLY) | O_APPEND;
    } else if (o.write) {
        flags = o.read ? O_RDWR : O_WRONLY;
    } else if (o.read) {
        flags = O_RDONLY;
    } else {
        return base::Error::os(EINVAL);
    }
    if (!writes && (o.truncate || o.create || o.create_new)) return base::Error::os(EINVAL);
    // Append keeps what is there and truncate throws it away, so the pair is refused. With
    // create_new the file starts empty and truncate has nothing to do, so there it is let through.
    if (o.append && o.truncate && !o.create_new) return base::Error::os(EINVAL);
    // create_new takes precedence over create and truncate, which are not looked at once it is
    // set.
    if (o.create_new) {
        flags |= O_CREAT | O_EXCL;
    } else {
        if (o.create) flags |= O_CREAT;
        if (o.truncate) flags |= O_TRUNC;
    }
    if (o.directory) flags |= O_DIRECTORY;
    return flags | O_CLOEXEC;
}

base::Result<UniqueFd> open_append(const std::string& path) {
    // O_APPEND moves each write to the current end of the file, so several writers do not
    // overwrite one another's lines on a local file system.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return base::Error::last_os();
    return fd;
}

base::Result<std::string> read_file_prefix(const std::string& path, std::size_t limit) {
    auto file = File::open_read(path);
    if (!file) return std::move(file).error();
    // The full `limit` is allocated up front, whatever the size of the file, then cut to what was
    // read. A shorter file is no error.
    std::string out(limit, '\0');
    const auto n = file->read_full(out.data(), limit);
    if (!n) return n.error();
    out.resize(*n);
    return out;
}

DeadlineRead read_until_eof(int fd, std::chrono::steady_clock::time_point deadline) {
    DeadlineRead result;
    char buf[4096];
    for (;;) {
        // The time left is worked out anew each round, so neither interruptions nor a slow trickle
        // of data extend the deadline. It is rounded down to whole milliseconds: with 0.4 ms left
        // the count is 0 and the read ends as timed out. Bytes gathered by then stay in the
        // result.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            return result;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            result.status = base::Error::last_os();
            return result;
        }
        // poll ran out of time; the check at the top of the loop decides whether the deadline has
        // really passed.
        if (rc == 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.status = base::Error::last_os();
            return result;
        }
        if (n == 0) return result;
        result.bytes.append(buf, static_cast<std::size_t>(n));
    }
}

base::Result<void, ReplaceError> replace_file(const std::string& path, std::string_view bytes) {
    // The temporary name is fixed, so one left behind by a crash is truncated and used again
    // instead of piling up. It lies beside `path`, which keeps the rename within one folder. Until
    // that rename, readers of `path` see the old content whole.
    const std::string tmp = path + ".tmp";
    // A half-written or unrenamed temporary file (a full disk) goes again.
    const auto fail = [&](ReplaceStep step, base::Error e) {
        ::unlink(tmp.c_str());
        return ReplaceError{step, std::move(e)};
    };
    {
        auto file = File::create_truncate(tmp);
        if (!file) return ReplaceError{ReplaceStep::Write, std::move(file).error()};
        if (auto st = file->write_all(bytes.data(), bytes.size()); !st) return fail(ReplaceStep::Write, st.error());
        // Synced before the rename, so a crash right after it never leaves
        // an empty file behind.
        if (auto st = file->sync(); !st) return fail(ReplaceStep::Write, st.error());
    }
    // The scope above has ended, so the temporary file is closed before it takes its final name.
    // The rename itself is not synced here; sync_directory on the folder does that.
    if (auto st = rename_replace(tmp, path); !st) return fail(ReplaceStep::Commit, st.error());
    return {};
}

base::Status rename_replace(const std::string& from, const std::string& to) {
    return status_of(::rename(from.c_str(), to.c_str()) != 0);
}

base::Status rename_no_replace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE leaves the test to the kernel: an existing `to` fails with EEXIST, with no
    // gap between looking and renaming in which it could appear.
    return status_of(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0);
}

base::Status sync_directory(const std::string& dir) {
    const int fd = open_retrying(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return base::Error::last_os();
    UniqueFd owned(fd);
    return status_of(::fsync(fd) != 0);
}

base::Status create_directory(const std::string& path) { return status_of(::mkdir(path.c_str(), 0777) != 0); }

base::Status remove_file(const std::string& path) {
    if (has_nul(path)) return base::Error::os(EINVAL);
    return status_of(::unlink(path.c_str()) != 0);
}

base::Status remove_empty_dir(const std::string& path) {
    if (has_nul(path)) return base::Error::os(EINVAL);
    return status_of(::rmdir(path.c_str()) != 0);
}

namespace {

// Deletes `name` inside the open folder `dir`, a folder with all it holds.
// Every step is relative to an open folder, never through a link, so a link
// planted inside the tree while it goes cannot lead outside it.
base::Status remove_tree_at(int dir, const std::string& name) {
    // A missing entry counts as removed, here and at both unlinkat calls below, so something else
    // deleting the same tree does not make this fail.
    auto own = metadata_at(dir, name, false);
    if (!own) return own.error().is(base::ErrorKind::NotFound) ? base::Status() : base::Status(own.error());
    if (own->kind != FileKind::Directory) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return base::Error::last_os();
        return {};
    }
    // If the folder was swapped for a link after the look above, O_NOFOLLOW makes this open fail
    // instead of entering the link's target.
    UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return base::Error::last_os();
    // The names are collected before anything is deleted, so the removals do not disturb a running
    // listing. Each level keeps its folder open while its children go, so a tree 50 folders deep
    // holds about 50 descriptors. The first failure ends the walk, with what was removed by then
    // gone.
    const auto names = list_names(folder.get());
    if (!names) return names.error();
    for (const auto& entry : *names) {
        if (auto removed = remove_tree_at(folder.get(), entry); !removed) return removed;
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return base::Error::last_os();
    return {};
}

}  // namespace

base::Status remove_tree(const std::string& path) {
    // An empty path is refused outright; otherwise it would look like a missing entry and pass for
    // success.
    if (has_nul(path) || path.empty()) return base::Error::os(EINVAL);
    return remove_tree_at(AT_FDCWD, path);
}

// The source is opened and examined before the target, so a missing source leaves `to` untouched.
// The mode is set with fchmod because the one given at creation passes through the umask: under
// umask 022 the new file starts as 0644, and a 0755 source brings it to 0755. The mask 07777 keeps
// the permission bits and drops the file type.
base::Status copy_file(const std::string& from, const std::string& to) {
    auto in = File::open_read(from);
    if (!in) return std::move(in).error();
    const auto source = metadata_of(in->fd());
    if (!source) return source.error();
    auto out = File::create_truncate(to);
    if (!out) return std::move(out).error();
    const auto fail = [&](base::Error e) -> base::Status {
        // A partial copy is removed, even where `to` existed before, since its old content went
        // when it was opened. `e` was built before these calls, so they cannot change it.
        out->close();
        ::unlink(to.c_str());
        return e;
    };
    // An executable stays executable.
    if (::fchmod(out->fd(), source->mode & 07777) != 0) return fail(base::Error::last_os());
    char chunk[65536];
    for (;;) {
        const auto n = in->read(chunk, sizeof chunk);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        if (auto written = out->write_all(chunk, *n); !written) return fail(written.error());
    }
    out->close();
    return {};
}

base::Result<std::string> read_file_capped(const std::string& path, std::size_t max_bytes) {
    if (has_nul(path)) return base::Error::os(EINVAL);
    auto file = File::open_read(path);
    if (!file) return std::move(file).error();
    return read_fd_to_end(file->fd(), max_bytes);
}

base::Result<std::string> read_link(const std::string& path) { return read_link_at(AT_FDCWD, path); }

// ---------------------------------------------------------- page paths

bool parent_of(std::string_view path, std::string& out) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return false;
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        out.clear();
        return true;
    }
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    // Only a path directly below the root leaves nothing here: "/x" gives "/", while "a//b" gives
    // "a".
    out = parent.empty() ? "/" : std::string(parent);
    return true;
}

// Goes up only when mkdir reports ENOENT, then makes the folders on the way back down. `mode`
// applies to every folder made, so one without write and search permission for the owner would
// block the next level.
base::Status create_dir_all(const std::string& path, unsigned mode) {
    if (path.empty()) return {};
    if (has_nul(path)) return base::Error::os(EINVAL);
    if (::mkdir(path.c_str(), mode) == 0) return {};
    int e = errno;
    if (e == ENOENT) {
        std::string parent;
        if (parent_of(path, parent)) {
            if (auto made = create_dir_all(parent, mode); !made) return made;
        }
        if (::mkdir(path.c_str(), mode) == 0) return {};
        e = errno;
    }
    // Someone else (or an earlier run) made it: a folder is what was asked.
    if (const auto there = metadata(path, true); there && there->kind == FileKind::Directory) return {};
    // `e` is the errno of the last mkdir, saved because the lookup above may have changed errno.
    return base::Error::os(e);
}

base::Status create_folders(const std::string& path) {
    auto made = create_dir_all(path);
    // EEXIST is left only when something other than a folder has the name. A file in the middle of
    // the path already fails with ENOTDIR, so callers get one code for both cases.
    if (!made && made.error().os_code == EEXIST) return base::Error::os(ENOTDIR);
    return made;
}

base::Result<std::string> read_rest(int fd) {
    std::string out;
    if (const auto held = metadata_of(fd); held && held->kind == FileKind::Regular) {
        // Only a hint to save reallocations; the loop below still reads until the end, whatever
        // size was reported.
        out.reserve(static_cast<std::size_t>(held->size));
    }
    char chunk[65536];
    for (;;) {
        const auto n = read_some(fd, chunk, sizeof chunk);
        if (!n) return n.error();
        if (*n == 0) return out;
        out.append(chunk, *n);
    }
}

base::Status write_truncate(const std::string& path, std::string_view bytes) {
    if (has_nul(path)) return base::Error::os(EINVAL);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return base::Error::last_os();
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    // Closed by hand so that a write error reported only at the close reaches the caller, which
    // the destructor could not pass on.
    return close_checked(fd);
}

base::Result<std::string> real_path(const std::string& path) {
    if (has_nul(path)) return base::Error::os(EINVAL);
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return base::Error::last_os();
    return std::string(resolved.get());
}

base::Status remove_at(int dir, const std::string& name, bool folder) {
    if (has_nul(name)) return base::Error::os(EINVAL);
    // Without AT_REMOVEDIR a folder is refused; with it only an empty folder goes, so the caller
    // has to clear it first.
    if (::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return base::Error::last_os();
    return {};
}

base::Result<std::string> read_link_at(int dir, const std::string& path) {
    if (has_nul(path)) return base::Error::os(EINVAL);
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return base::Error::last_os();
        // A result that fills the buffer may have been cut, since readlinkat gives no sign of it.
        // Only a shorter one is accepted: 255 bytes fit the first buffer, 256 lead to another try
        // with 512.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace platform
