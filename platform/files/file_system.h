// Plain POSIX file-system steps for commands that take paths from the pages.
// A path is a byte string handed to the system unchanged; one that holds a
// NUL byte fails with EINVAL rather than being cut there. Every call returns
// 0 or the errno of the failed step.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fsys {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
    FileType type = FileType::Other;
    std::uint64_t size = 0;
    struct timespec mtime {};
};

// The metadata of `path`; `follow` resolves symbolic links (stat), otherwise
// the link itself is described (lstat).
int stat_path(const std::string& path, bool follow, FileInfo& out);

// Creates `path` and every missing parent with `mode` (before the umask).
// An existing folder is success; an empty path creates nothing.
int create_dir_all(const std::string& path, unsigned mode = 0777);

// The whole content of a file.
int read_whole(const std::string& path, std::string& out);

// Everything left to read from an open descriptor.
int read_rest(int fd, std::string& out);

// Creates or truncates `path` (mode 0666 before the umask) and writes `bytes`.
int write_truncate(const std::string& path, std::string_view bytes);

// Deletes a file; a folder is refused (EISDIR) and stays.
int unlink_file(const std::string& path);

// The canonical absolute form of `path`, every link resolved.
int real_path(const std::string& path, std::string& out);

struct DirEntry {
    enum class Kind { Directory, Symlink, Other };
    std::string name;
    Kind kind = Kind::Other;  // as the listing reports it (lstat when it cannot tell)
};

// The entries of a folder, without "." and "..", in listing order. An entry
// whose kind cannot be read is left out.
int list_dir(const std::string& path, std::vector<DirEntry>& out);

// The names in the open folder `fd` (without "." and ".."), in listing order.
int list_names(int fd, std::vector<std::string>& out);

// Where a symbolic link points: the link `path` inside the folder `dir`
// (AT_FDCWD for the working folder), or the link held by `dir` itself when
// `path` is empty.
int read_link_at(int dir, const std::string& path, std::string& out);

// Replaces `path` with `bytes` as one step: a private (0600) temporary file
// beside it is written, synced and renamed over it, then the folder is
// synced. A failure leaves `path` as it was.
int replace_private_file(const std::string& path, std::string_view bytes);

// Creates `path` with create-new semantics (no link followed, mode 0600) and
// writes `bytes`. `created` tells whether the file was made, even when the
// write failed afterwards.
int create_new_file(const std::string& path, std::string_view bytes, bool& created);

// The parent component of a path the way a path library splits it: "" for a
// bare name, nothing (false) for "/" or "".
bool parent_of(std::string_view path, std::string& out);

}  // namespace platform::fsys
