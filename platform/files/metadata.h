// What the system knows of a file, and the entries of a folder: the one
// metadata record every file step reads.
#pragma once

#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

enum class FileKind { Missing, Regular, Directory, Symlink, Other };

struct Metadata {
    FileKind kind = FileKind::Missing;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // the type and permission bits
    // Nothing when the file system keeps no such time.
    std::optional<struct timespec> mtime, atime, btime;
    std::uint64_t dev = 0, ino = 0, rdev = 0;
    std::uint32_t nlink = 0, uid = 0, gid = 0, blksize = 0;
    std::uint64_t blocks = 0;
};

// The metadata of `path`; `follow` resolves symbolic links, otherwise the
// link itself is described. A path holding a NUL byte fails with EINVAL.
// The error carries the system's code (ENOENT for nothing there).
base::Result<Metadata> metadata(const std::string& path, bool follow);
// Of `name` inside the open folder `dir`.
base::Result<Metadata> metadata_at(int dir, const std::string& name, bool follow);
// Of what an open descriptor holds.
base::Result<Metadata> metadata_of(int fd);
// What stands at `path` itself (a link is reported, not followed); kind
// Missing when nothing does.
base::Result<Metadata> entry_info(const std::string& path);
// Whether `path` names anything reachable (links followed).
bool path_exists(const std::string& path);
// The same, telling a failure to look (a folder we may not search) from
// nothing being there.
base::Result<bool> check_exists(const std::string& path);
// The size of what `path` names, links followed.
base::Result<std::uint64_t> file_size(const std::string& path);

struct DirEntry {
    std::string name;
    // As the listing reports it (read from the entry itself, links not
    // followed, when the listing cannot tell).
    FileKind kind = FileKind::Other;
};

// The entries of a folder, without "." and "..", in listing order. An entry
// whose kind cannot be read is left out.
base::Result<std::vector<DirEntry>> list_dir(const std::string& path);
struct DirEntryInfo {
    std::string name;
    // Of the entry itself: a link is described, not followed.
    Metadata metadata;
};

// The entries of a folder with their metadata, without "." and "..", in
// listing order. An entry removed while the listing runs is left out.
base::Result<std::vector<DirEntryInfo>> list_dir_with_metadata(const std::string& path);
// The names in the open folder `fd` (without "." and ".."), in listing
// order, from its beginning whatever was read through `fd` before.
base::Result<std::vector<std::string>> list_names(int fd);

}  // namespace platform
