/*
 * Turns statx results and directory streams into the program's own metadata and listing records.
 * Each metadata query ends in `statx_at`, which differs only in the folder it starts from and its
 * flags. The listings share `each_entry`, which walks a stream and hands entries to a callback;
 * the callback decides what to keep. Entries are examined relative to the stream's own descriptor,
 * so a folder renamed during the walk is still the one described.
 */
#include "platform/files/metadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <memory>

#include "platform/files/fd.h"

namespace platform {
namespace {

// FIFOs, sockets and devices all become Other. Missing is never produced here; it comes only from
// a default-made `Metadata`.
FileKind kind_of(unsigned mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISLNK(mode)) return FileKind::Symlink;
    return FileKind::Other;
}

// `known` is the field's bit in the mask statx returns. Without that test, a birth time the file
// system does not supply would look like a real date, the start of 1970.
std::optional<struct timespec> time_of(const struct statx_timestamp& t, bool known) {
    if (!known) return std::nullopt;
    return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

base::Result<Metadata> statx_at(int dir, const std::string& name, int flags) {
    // c_str() ends at the first NUL for the system, so a name such as "a\0b" would otherwise
    // describe "a".
    if (name.find('\0') != std::string::npos) return base::Error::os(EINVAL);
    struct statx sx {};
    if (::statx(dir, name.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return base::Error::last_os();
    Metadata m;
    m.kind = kind_of(sx.stx_mode);
    m.size = sx.stx_size;
    m.mode = sx.stx_mode;
    m.mtime = time_of(sx.stx_mtime, sx.stx_mask & STATX_MTIME);
    m.atime = time_of(sx.stx_atime, sx.stx_mask & STATX_ATIME);
    m.btime = time_of(sx.stx_btime, sx.stx_mask & STATX_BTIME);
    m.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    m.rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    m.ino = sx.stx_ino;
    m.nlink = sx.stx_nlink;
    m.uid = sx.stx_uid;
    m.gid = sx.stx_gid;
    m.blksize = sx.stx_blksize;
    m.blocks = sx.stx_blocks;
    return m;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Hands every entry of `dir` but "." and ".." to `take`, in listing order;
// 0 at the end, or the errno of a failed read.
template <class Take>
int each_entry(DIR* dir, Take take) {
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared on every round because `take` may make system calls that leave an error
        // behind, which would then pass for a failed read.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) return errno;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") take(*entry);
    }
}

}  // namespace

base::Result<Metadata> metadata(const std::string& path, bool follow) {
    return statx_at(AT_FDCWD, path, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

base::Result<Metadata> metadata_at(int dir, const std::string& name, bool follow) {
    return statx_at(dir, name, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

// The empty name together with AT_EMPTY_PATH makes statx describe the descriptor itself, whatever
// kind of file it holds.
base::Result<Metadata> metadata_of(int fd) { return statx_at(fd, "", AT_EMPTY_PATH); }

base::Result<Metadata> entry_info(const std::string& path) {
    auto m = metadata(path, false);
    // Only ENOENT becomes a Missing record. A path that runs through a regular file gives ENOTDIR
    // and stays an error here, unlike in `check_exists`.
    if (!m && m.error().os_code == ENOENT) return Metadata{};
    return m;
}

// Any failure reads as false, so a dangling link or a folder that may not be searched looks the
// same as nothing there.
bool path_exists(const std::string& path) { return metadata(path, true).ok(); }

base::Result<bool> check_exists(const std::string& path) {
    const auto m = metadata(path, true);
    if (m) return true;
    // ENOTDIR means that a parent in the path is not a folder, as in "notes.txt/x" where notes.txt
    // is a file, so nothing can exist below it.
    if (m.error().os_code == ENOENT || m.error().os_code == ENOTDIR) return false;
    return m.error();
}

base::Result<std::uint64_t> file_size(const std::string& path) {
    auto m = metadata(path, true);
    if (!m) return std::move(m).error();
    return m->size;
}

base::Result<std::vector<DirEntry>> list_dir(const std::string& path) {
    if (path.find('\0') != std::string::npos) return base::Error::os(EINVAL);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return base::Error::last_os();
    std::vector<DirEntry> out;
    const int e = each_entry(dir.get(), [&](const dirent& entry) {
        DirEntry item{entry.d_name, FileKind::Other};
        switch (entry.d_type) {
        case DT_REG: item.kind = FileKind::Regular; break;
        case DT_DIR: item.kind = FileKind::Directory; break;
        case DT_LNK: item.kind = FileKind::Symlink; break;
        // Some file systems do not report the type in the listing, so the entry is looked up
        // itself. The `return` leaves only the callback: this entry is skipped and the walk goes
        // on.
        case DT_UNKNOWN: {
            auto own = metadata_at(::dirfd(dir.get()), entry.d_name, false);
            if (!own) return;
            item.kind = own->kind;
            break;
        }
        default: break;
        }
        out.push_back(std::move(item));
    });
    if (e != 0) return base::Error::os(e);
    return out;
}

base::Result<std::vector<DirEntryInfo>> list_dir_with_metadata(const std::string& path) {
    if (path.find('\0') != std::string::npos) return base::Error::os(EINVAL);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return base::Error::last_os();
    std::vector<DirEntryInfo> out;
    // Holds the first lookup error other than ENOENT. The walk still runs to its end, but then the
    // whole call fails and the collected entries are dropped; a failed read of the folder itself
    // is reported in preference.
    int failed = 0;
    const int e = each_entry(dir.get(), [&](const dirent& entry) {
        auto own = metadata_at(::dirfd(dir.get()), entry.d_name, false);
        if (own) {
            out.push_back(DirEntryInfo{entry.d_name, std::move(*own)});
        } else if (own.error().os_code != ENOENT && failed == 0) {
            failed = own.error().os_code;
        }
    });
    if (e != 0) return base::Error::os(e);
    if (failed != 0) return base::Error::os(failed);
    return out;
}

base::Result<std::vector<std::string>> list_names(int fd) {
    // A description of its own, so the listing starts at the beginning
    // whatever was read through `fd` before.
    UniqueFd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return base::Error::last_os();
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.get()));
    if (!dir) return base::Error::last_os();
    // After a successful fdopendir the stream owns the descriptor and closedir will close it, so
    // `copy` must let go or it would be closed twice. Releasing it only now means that a failed
    // fdopendir still leaves `copy` to close it.
    copy.release();
    std::vector<std::string> out;
    if (const int e = each_entry(dir.get(), [&](const dirent& entry) { out.emplace_back(entry.d_name); }); e != 0) {
        return base::Error::os(e);
    }
    return out;
}

}  // namespace platform
