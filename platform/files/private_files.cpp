/*
 * Creates, reads, replaces and removes files and folders meant for the current user alone. Where
 * ownership or mode matters, the path is opened first and the checks are made on the descriptor,
 * so what was judged is also what is then read or changed. New files get mode 0600 and new private
 * folders 0700. Replacement goes through a temporary file that is flushed and then renamed, while
 * the two capped readers share one loop that enforces the limit as data arrives.
 */
#include "platform/files/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/os_error.h"
#include "platform/files/files.h"

namespace platform {
namespace {

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Everything left to read from `fd`, refused with `too_large` once it holds
// more than `max_bytes` (checked as it arrives: a file may grow meanwhile).
base::Result<std::string> read_capped(int fd, std::size_t max_bytes, const char* too_large) {
    std::string out;
    char buf[4096];
    for (;;) {
        const auto n = read_some(fd, buf, sizeof buf);
        if (!n) return n.error();
        if (*n == 0) return out;
        out.append(buf, *n);
        // Compared after appending, so a file of exactly `max_bytes` passes and the buffer can
        // overshoot by at most one chunk. With a limit of 5000, reads of 4096 and 904 bytes are
        // accepted; one byte more is refused.
        if (out.size() > max_bytes) return base::err(too_large);
    }
}

}  // namespace

base::Result<std::string> make_private_dir(const std::string& parent, const std::string& prefix) {
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable, NUL-terminated
    // buffer, and the finished path is read back from there. It makes the folder with mode 0700.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return base::Error::last_os();
    return std::string(buf.data());
}

base::Status remove_private_dir(const std::string& path) {
    // O_NOFOLLOW refuses a link as the last component. The owner check, the listing and the
    // deletions of entries all work from this descriptor, so they concern one and the same folder.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return base::Error::last_os();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Error::last_os();
    if (st.st_uid != ::geteuid()) return base::err("the folder belongs to another user");
    // The listing gets a descriptor of its own; `fd` stays for the deletions.
    const auto names = list_names(fd.get());
    if (!names) return names.error();
    for (const auto& name : *names) {
        // Without AT_REMOVEDIR a subfolder is not deleted but ends the call with an error, and
        // entries already removed stay removed. ENOENT is accepted because an entry that vanished
        // after the listing needs no more work.
        if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return base::Error::last_os();
    }
    if (::rmdir(path.c_str()) != 0) return base::Error::last_os();
    return {};
}

base::Result<UniqueFd> create_private_file(const std::string& path) {
    // O_EXCL makes the call fail if the name is taken, so the file is new and the mode given here
    // really applies; open ignores the mode for a file that already exists.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return base::Error::last_os();
    return fd;
}

base::Status ensure_private_dir(const std::string& path) {
    // EEXIST does not say what has the name, so the steps below run in both cases: the open
    // accepts only a real folder, and fstat then shows its owner.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::Error::last_os();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return base::Error::last_os();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Error::last_os();
    if (st.st_uid != ::geteuid()) return base::err("the folder belongs to another user");
    // Changed only when group or others hold some permission: 0755 leaves 0055 under the mask and
    // becomes 0700, while 0700 leaves 0 and is not touched.
    if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0700) != 0) return base::Error::last_os();
    return {};
}

base::Status copy_to_new_private_file(const std::string& source, const std::string& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return base::Error::last_os();
    // `fail` is set up only after this succeeds, so a file that already had the target's name is
    // never unlinked by a failed copy.
    auto out = create_private_file(target);
    if (!out) return base::err(out.error());
    // A half-written copy must not stay behind under the target's name.
    const auto fail = [&](base::Error e) -> base::Status {
        ::unlink(target.c_str());
        return e;
    };
    char chunk[65536];
    for (;;) {
        const auto n = read_some(in.get(), chunk, sizeof chunk);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        if (auto written = write_all(out->get(), std::string_view(chunk, *n)); !written) return fail(written.error());
    }
    // Closed by hand because close can report a late write error that a destructor could not pass
    // on. `release` gives up ownership first, so the descriptor is not closed a second time.
    if (::close(out->release()) != 0) return fail(base::Error::last_os());
    return {};
}

base::Result<std::optional<std::string>> read_owner_only_file(const std::string& path, std::size_t max_bytes) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, so the
    // regular-file check below gets its turn to refuse it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        // A missing file is a success with an empty optional, which lets callers tell it from a
        // file that exists but was refused.
        if (e == ENOENT) return std::optional<std::string>{};
        return base::err(e == ELOOP ? std::string("it is a symbolic link") : base::os_error_text(e));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Error::last_os();
    if (!S_ISREG(st.st_mode)) return base::err("it is not a regular file");
    if (st.st_uid != ::geteuid()) return base::err("it belongs to another user");
    if ((st.st_mode & 0077) != 0) return base::err("others may access it (its mode must be 0600)");
    // Refuses an oversized file before any of it is read; `read_capped` applies the same limit
    // again in case the file grows after fstat.
    if (static_cast<std::size_t>(st.st_size) > max_bytes) return base::err("it is too large");
    auto text = read_capped(fd.get(), max_bytes, "it is too large");
    if (!text) return text.error();
    return std::optional<std::string>(std::move(*text));
}

// ------------------------------------------------ written whole, privately

base::Status replace_private_file(const std::string& path, std::string_view bytes) {
    if (has_nul(path)) return base::Error::os(EINVAL);
    std::string dir;
    if (!parent_of(path, dir)) return base::Error::os(EINVAL);
    // Placed beside the target because rename cannot cross file systems: "conf/a" uses
    // "conf/.tmp-XXXXXX" and a bare "a" uses ".tmp-XXXXXX". mkostemp fills in the X's within
    // `tmpl`, so the later unlink and rename use the real name.
    std::string tmpl = (dir.empty() ? std::string() : dir + "/") + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
    if (!fd) return base::Error::last_os();
    const auto fail = [&](base::Error e) -> base::Status {
        ::unlink(tmpl.c_str());
        return e;
    };
    if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
    // The content must reach the disk before the rename; otherwise a crash could leave `path`
    // naming an empty or partial file.
    if (::fsync(fd.get()) != 0) return fail(base::Error::last_os());
    if (auto closed = close_checked(fd); !closed) return fail(closed.error());
    if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(base::Error::last_os());
    // Makes the rename itself durable. If this fails, an error is returned although `path` already
    // holds the new content.
    return sync_directory(dir);
}

base::Status create_new_file(const std::string& path, std::string_view bytes, bool& created) {
    created = false;
    if (has_nul(path)) return base::Error::os(EINVAL);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return base::Error::last_os();
    // Set as soon as the file exists, so a failure with `created` true means that this call left a
    // possibly incomplete file behind. With false, whatever has the name was not made here.
    created = true;
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    return close_checked(fd);
}

// ------------------------------------------------ a folder of the user's own

base::Status make_private_dir_with_parents(const std::string& path) {
    std::string parent;
    if (parent_of(path, parent)) {
        // Parents get the default mode of `create_dir_all`, less the umask; only the last folder
        // is made with 0700. One that already exists keeps its mode.
        if (auto made = create_dir_all(parent); !made) return made;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::Error::last_os();
    return {};
}

base::Status restrict_to_owner(const std::string& path) {
    if (::chmod(path.c_str(), 0700) != 0) return base::Error::last_os();
    return {};
}

base::Result<UniqueFd> open_no_follow(const std::string& path, OpenMode mode) {
    int flags = O_NOFOLLOW | O_CLOEXEC;
    if (mode == OpenMode::Read) flags |= O_RDONLY;
    if (mode == OpenMode::Append) flags |= O_WRONLY | O_APPEND;
    if (mode == OpenMode::CreateNew) flags |= O_WRONLY | O_CREAT | O_EXCL;
    // The mode matters only for CreateNew. Append does not create, so a missing file fails with
    // ENOENT.
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) return base::Error::last_os();
    return fd;
}

base::Status sync_fd(int fd) {
    if (::fsync(fd) != 0) return base::Error::last_os();
    return {};
}

base::Status chmod_fd(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) return base::Error::last_os();
    return {};
}

base::Result<std::string> read_fd_to_end(int fd, std::size_t max_bytes) {
    return read_capped(fd, max_bytes, "the file is too large");
}

// True means this call removed the name, false that nothing was there; both count as success.
base::Result<bool> remove_if_present(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return base::Error::last_os();
}

}  // namespace platform
