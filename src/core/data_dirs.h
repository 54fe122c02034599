// The product folder and the data folder, resolved afresh on every call from
// the region of the run and the user's folders.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace tovrane {

// Strict product folder, or "USERPROFILE environment variable not set".
base::Result<std::filesystem::path> tovrane_home_dir();

// Product folder, falling back to `home` joined with the folder name.
std::filesystem::path region_home_dir_or(const std::filesystem::path& home);

// Data folder; always a path, relative in the last resort.
std::filesystem::path data_root_dir();

// Creates "storage", "logs" and "memory" in the data folder.
base::Status init_data_dirs();

}  // namespace tovrane
