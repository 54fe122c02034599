// Files in shared temporary folders, made so that no other user can read,
// replace or redirect them: a fresh folder only we can enter, and files
// created new (never through a link) readable by us alone.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace platform {

// Creates a new folder "{parent}/{prefix}XXXXXX" with mode 0700. The error
// is the OS error text.
base::Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, const std::string& prefix);

// Copies `source` to `target`, which must not exist yet; the copy has mode
// 0600. The error is the OS error text.
base::Status copy_to_new_private_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace platform
