// Files kept in a folder of the user's own (downloads in progress and their
// records): links are never followed, folders are made owner-only, and every
// failure is the operating system's error text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/files/fd.h"

namespace platform {

struct EntryInfo {
    enum class Kind { Missing, Regular, Directory, Symlink, Other };
    Kind kind = Kind::Missing;
    std::uint64_t size = 0;
};

// What stands at `path` itself (a link is reported, not followed).
base::Result<EntryInfo> entry_info(const std::string& path);
// Whether `path` names anything reachable (links followed).
bool path_exists(const std::string& path);

// Makes the missing parents (default mode) and `path` itself with mode 0700.
base::Status make_private_dir_with_parents(const std::string& path);
// Takes group and other access away from a folder.
base::Status restrict_to_owner(const std::string& path);

enum class OpenMode {
    Read,       // an existing file
    Append,     // an existing file, every write at its end
    CreateNew,  // a new file of mode 0600; fails when the name exists
};
// Never through a symbolic link; close-on-exec.
base::Result<UniqueFd> open_no_follow(const std::string& path, OpenMode mode);

base::Status sync_fd(int fd);
base::Result<EntryInfo> fd_info(int fd);
base::Status chmod_fd(int fd, mode_t mode);
// At most `max_bytes`; more is an error.
base::Result<std::string> read_fd_to_end(int fd, std::size_t max_bytes);

// True when a file was removed, false when there was none.
base::Result<bool> remove_if_present(const std::string& path);
base::Status rename_over(const std::string& from, const std::string& to);
// The names in a folder, without "." and "..".
base::Result<std::vector<std::string>> list_dir(const std::string& path);

}  // namespace platform
