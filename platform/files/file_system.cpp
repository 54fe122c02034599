/*
 * Carries out single file-system steps on paths and open descriptors, handing back 0 or an errno
 * and putting results in an out parameter; parent_of, which only splits text, answers with a bool.
 * Every path is searched for a NUL byte before its c_str() reaches the system. read_whole opens a
 * file and leaves the reading to read_rest, both listings run through each_entry, and
 * create_dir_all and replace_private_file get the folder above a path from parent_of. Nothing is
 * kept between calls, so errno has to be picked up before any cleanup can overwrite it.
 */
#include "platform/files/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/files/fd.h"

namespace platform::fsys {
namespace {

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISLNK(mode)) return FileType::Symlink;
    return FileType::Other;
}

int write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int sync_dir(const std::string& dir) {
    // An empty `dir` is what parent_of yields for a bare name and means the working folder, which
    // open would not accept as "".
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Hands every entry of `dir` but "." and ".." to `take`, in listing order;
// 0 at the end, or the errno of a failed read.
template <class Take>
int each_entry(DIR* dir, Take take) {
    for (;;) {
        // readdir returns null both at the end and on failure, and only a changed errno tells them
        // apart. It is cleared on every round because `take` may have set it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) return errno;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") take(*entry);
    }
}

}  // namespace

int stat_path(const std::string& path, bool follow, FileInfo& out) {
    if (has_nul(path)) return EINVAL;
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
    out.type = type_of(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime = st.st_mtim;
    return 0;
}

// Works on the text alone: "a//b/" loses its last slash, is cut at the slash before "b" to "a/",
// and becomes "a". "/x" leaves nothing before its slash and so gives "/", while "x" gives "" and
// true.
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
    out = parent.empty() ? "/" : std::string(parent);
    return true;
}

// Tries the whole path first and climbs only on ENOENT. For "a/b" with neither present, the first
// mkdir fails, the call for "a" makes it, and the second mkdir makes "b". The climb ends at the
// latest at "", which returns 0.
int create_dir_all(const std::string& path, unsigned mode) {
    if (path.empty()) return 0;
    if (has_nul(path)) return EINVAL;
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    int e = errno;
    if (e == ENOENT) {
        std::string parent;
        if (parent_of(path, parent)) {
            if (const int pe = create_dir_all(parent, mode); pe != 0) return pe;
        }
        if (::mkdir(path.c_str(), mode) == 0) return 0;
        e = errno;
    }
    // Someone else (or an earlier run) made it: a folder is what was asked.
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder. Otherwise `e` still holds the
    // errno of mkdir, not that of this stat.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return e;
}

int read_whole(const std::string& path, std::string& out) {
    if (has_nul(path)) return EINVAL;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    return read_rest(fd.get(), out);
}

int read_rest(int fd, std::string& out) {
    out.clear();
    struct stat st {};
    // The size only saves reallocations. The loop reads until read returns 0, so a file that
    // grows, shrinks or reports size 0 is still read to its real end.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

int write_truncate(const std::string& path, std::string_view bytes) {
    if (has_nul(path)) return EINVAL;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return errno;
    if (const int e = write_all(fd.get(), bytes); e != 0) return e;
    // The close is done by hand because a write error may show up only here, and the destructor
    // would drop it.
    return ::close(fd.release()) == 0 ? 0 : errno;
}

int unlink_file(const std::string& path) {
    if (has_nul(path)) return EINVAL;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int real_path(const std::string& path, std::string& out) {
    if (has_nul(path)) return EINVAL;
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return errno;
    out = resolved.get();
    return 0;
}

int list_dir(const std::string& path, std::vector<DirEntry>& out) {
    if (has_nul(path)) return EINVAL;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return errno;
    out.clear();
    return each_entry(dir.get(), [&](const dirent& e) {
        unsigned char type = e.d_type;
        // Some file systems do not report a type in the listing, so the entry itself is asked,
        // without following a link.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            // DT_REG here stands for everything that is neither folder nor link; all of those end
            // up as Kind::Other below.
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        DirEntry entry{e.d_name, DirEntry::Kind::Other};
        if (type == DT_DIR) entry.kind = DirEntry::Kind::Directory;
        if (type == DT_LNK) entry.kind = DirEntry::Kind::Symlink;
        out.push_back(std::move(entry));
    });
}

int list_names(int fd, std::vector<std::string>& out) {
    // A description of its own, so the listing starts at the beginning
    // whatever was read through `fd` before.
    UniqueFd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return errno;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.get()));
    if (!dir) return errno;
    // From here on closedir closes the descriptor. Before fdopendir has succeeded it still belongs
    // to `copy`, so the early return above does not leak it.
    copy.release();
    out.clear();
    return each_entry(dir.get(), [&](const dirent& e) { out.emplace_back(e.d_name); });
}

int read_link_at(int dir, const std::string& path, std::string& out) {
    if (has_nul(path)) return EINVAL;
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return errno;
        // readlinkat cuts a long target without an error, so a full buffer may mean a cut one. A
        // target of 256 bytes fills the first buffer exactly and is read again with 512.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            out.assign(buffer.data(), static_cast<std::size_t>(n));
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

int replace_private_file(const std::string& path, std::string_view bytes) {
    if (has_nul(path)) return EINVAL;
    std::string dir;
    if (!parent_of(path, dir)) return EINVAL;
    // The temporary file lies in the same folder as `path` because rename cannot cross file
    // systems. mkostemp writes the chosen name back into `tmpl`, which the unlink and the rename
    // then use.
    std::string tmpl = (dir.empty() ? std::string() : dir + "/") + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
    if (!fd) return errno;
    // The errno comes in as an argument, taken before unlink can change it.
    const auto fail = [&](int e) {
        ::unlink(tmpl.c_str());
        return e;
    };
    if (const int e = write_all(fd.get(), bytes); e != 0) return fail(e);
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
    return sync_dir(dir);
}

int create_new_file(const std::string& path, std::string_view bytes, bool& created) {
    created = false;
    if (has_nul(path)) return EINVAL;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno;
    // Set as soon as the open succeeds: a failed write leaves the file in place, and the caller
    // needs to know that it is there.
    created = true;
    if (const int e = write_all(fd.get(), bytes); e != 0) return e;
    return ::close(fd.release()) == 0 ? 0 : errno;
}

}  // namespace platform::fsys
