// Private files and folders: in shared places (the system temporary folder),
// made so that nobody else can have prepared or can reach them; and in a
// folder of the user's own, never through a link.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files/fd.h"
#include "platform/files/metadata.h"

namespace platform {

// A new folder "{parent}/{prefix}XXXXXX" with mode 0700.
base::Result<std::string> make_private_dir(const std::string& parent, const std::string& prefix);

// A new file for reading and writing, mode 0600; fails when the name exists
// (also as a symbolic link).
base::Result<UniqueFd> create_private_file(const std::string& path);

// Removes a folder that `make_private_dir` made, with the files in it: only
// a real folder (not a link) owned by us, holding no folders of its own.
base::Status remove_private_dir(const std::string& path);

// Creates `path` (mode 0700) unless it exists, then requires a real folder
// (not a link) owned by us that no one else may write or enter; an
// existing folder of ours with looser rights is tightened.
base::Status ensure_private_dir(const std::string& path);

// Reads a settings file that may hold secrets, when it is safe to trust:
// a regular file (not a link), owned by us, that no one else may read or
// write, of at most `max_bytes`. Nothing when the file does not exist; the
// error says why it was refused ("it is a symbolic link", "it is not a
// regular file", "it belongs to another user", "others may access it (its
// mode must be 0600)", "it is too large", or the OS error text).
base::Result<std::optional<std::string>> read_owner_only_file(const std::string& path, std::size_t max_bytes);

// Copies `source` to `target`, which must not exist yet (nor be a link); the
// copy has mode 0600. The error is the OS error text.
base::Status copy_to_new_private_file(const std::string& source, const std::string& target);

// Replaces `path` with `bytes` as one step: a private (0600) temporary file
// beside it is written, synced and renamed over it, then the folder is
// synced. A failure leaves `path` as it was.
base::Status replace_private_file(const std::string& path, std::string_view bytes);

// Creates `path` with create-new semantics (no link followed, mode 0600) and
// writes `bytes`. `created` tells whether the file was made, even when the
// write failed afterwards.
base::Status create_new_file(const std::string& path, std::string_view bytes, bool& created);

// Files kept in a folder of the user's own (downloads in progress and their
// records): links are never followed, folders are made owner-only, and every
// failure is the operating system's error text.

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
base::Status chmod_fd(int fd, mode_t mode);
// At most `max_bytes`; more is an error.
base::Result<std::string> read_fd_to_end(int fd, std::size_t max_bytes);

// True when a file was removed, false when there was none.
base::Result<bool> remove_if_present(const std::string& path);

}  // namespace platform
