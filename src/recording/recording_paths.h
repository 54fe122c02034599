// Where a native recording's files lie: the chat's folder under the product
// folder's "sessions" folder. Both identities must be identity texts, the
// chat folder must resolve inside the sessions folder, and neither the
// export file nor the archive directory may be a symbolic link.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tovrane {

// "{product folder}/sessions".
base::Result<std::string> recording_sessions_dir();

// Checks both identities, creates the sessions and chat folders and gives
// "{sessions}/{chat_id}/record_native_{recording_id}.wav".
base::Result<std::string> recording_export_path(std::string_view chat_id, std::string_view recording_id);

// The archive directory beside the export file:
// ".record_native_{id}.wav.native.parts".
std::string native_archive_dir(const std::string& export_path);

// Whether the path's metadata can be read, links followed (any error counts
// as absent); and whether it is a directory that way.
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);

// `folder` and `name` joined with one "/".
std::string join_path(const std::string& folder, std::string_view name);

// The folder that holds `path`; empty when it has none.
std::string parent_folder(const std::string& path);

}  // namespace tovrane
