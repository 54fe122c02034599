// The program's own folders, made with their parents.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// As `create_dir_all`, but a file or other non-folder in the way fails with
// ENOTDIR ("Not a directory"), the words the program's records and lines
// have always used for it.
base::Status create_folders(const std::string& path);

}  // namespace platform
