// The pages' plain file-system access: paths are used exactly as the page
// passed them (relative ones against the current folder), with no scope of
// their own; which windows and origins may call these is decided by the
// permission tables before a call gets here.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace tovrane {

base::Status mkdir_custom(const std::string& dir_path);
bool file_exists_custom(const std::string& path);
// {"is_dir","is_file","size"} of the target (links followed).
base::Result<base::json::Json> file_stat_custom(const std::string& path);
// The file's bytes as the JSON text of an array of numbers, one per byte.
base::Result<std::string> read_file_custom(const std::string& path);
base::Result<std::string> read_text_file_custom(const std::string& file_path);
base::Status write_text_file_custom(const std::string& file_path, const std::string& content);
base::Status remove_file_custom(const std::string& file_path);
// Never succeeds here: the desktop has no file clipboard to hand it to.
base::Status copy_file_to_clipboard(const std::string& path);

// The JSON text of an array with one number (0 to 255) per byte.
std::string byte_array_text(const std::string& bytes);

}  // namespace tovrane
