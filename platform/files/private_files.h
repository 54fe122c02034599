// Files and folders in shared places (the system temporary folder), made so
// that nobody else can have prepared or can reach them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/files/fd.h"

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

}  // namespace platform
