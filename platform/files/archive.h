// Archive expansion (tar with any common compression, zip) on libarchive.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// Expands the archive read from `fd`, from offset 0, into `dest_dir`
// (which must exist), overwriting files already there. No entry may leave
// the destination: absolute names, ".." components and writes through
// symbolic links are refused.
base::Status extract_archive_fd(int fd, const std::string& dest_dir);

}  // namespace platform
