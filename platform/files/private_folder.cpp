/*
 * Wraps POSIX calls on paths and open descriptors so that a failure comes back as an error value
 * instead of an exception. System errors are the text of errno, which has to be read straight
 * after the failing call, before another call overwrites it. Lookups by path and by descriptor
 * share one conversion from struct stat, so both classify an entry alike. Functions given a
 * descriptor leave closing it to the caller.
 */
#include "platform/files/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/os_error.h"

namespace platform {
namespace {

EntryInfo info_of(const struct stat& st) {
    EntryInfo info;
    // For a symbolic link this is the length of the link's text, not the size of its target.
    info.size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode)) {
        info.kind = EntryInfo::Kind::Regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = EntryInfo::Kind::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        info.kind = EntryInfo::Kind::Symlink;
    } else {
        info.kind = EntryInfo::Kind::Other;
    }
    return info;
}

base::Err os_error() { return base::err(base::last_os_error()); }

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// A missing name is an answer, not an error: ENOENT gives the default EntryInfo, whose kind is
// Missing.
base::Result<EntryInfo> entry_info(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return info_of(st);
    if (errno == ENOENT) return EntryInfo{};
    return os_error();
}

// A dangling link gives false here, though entry_info reports it as Symlink.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

base::Status make_private_dir_with_parents(const std::string& path) {
    const std::filesystem::path p(path);
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return base::err(base::os_error_text(ec.value()));
    // EEXIST passes and leaves the mode of an existing folder as it was; restrict_to_owner is what
    // narrows it.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return os_error();
    return {};
}

base::Status restrict_to_owner(const std::string& path) {
    if (::chmod(path.c_str(), 0700) != 0) return os_error();
    return {};
}

base::Result<UniqueFd> open_no_follow(const std::string& path, OpenMode mode) {
    // O_NOFOLLOW refuses a link only as the last part of the path; links among the parent folders
    // are still followed.
    int flags = O_NOFOLLOW | O_CLOEXEC;
    if (mode == OpenMode::Read) flags |= O_RDONLY;
    if (mode == OpenMode::Append) flags |= O_WRONLY | O_APPEND;
    if (mode == OpenMode::CreateNew) flags |= O_WRONLY | O_CREAT | O_EXCL;
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) return os_error();
    return fd;
}

base::Status sync_fd(int fd) {
    if (::fsync(fd) != 0) return os_error();
    return {};
}

base::Result<EntryInfo> fd_info(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error();
    return info_of(st);
}

base::Status chmod_fd(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) return os_error();
    return {};
}

base::Result<std::string> read_fd_to_end(int fd, std::size_t max_bytes) {
    std::string out;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error();
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked after the append, so exactly max_bytes passes: with a limit of 5000, reads of
        // 4096 and 904 bytes are accepted and one more byte is an error.
        if (out.size() > max_bytes) return base::err("the file is too large");
    }
}

base::Result<bool> remove_if_present(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return os_error();
}

base::Status rename_over(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
    return {};
}

base::Result<std::vector<std::string>> list_dir(const std::string& path) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return os_error();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

}  // namespace platform
