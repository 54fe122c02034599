// Where the pages keep their data and what they run on. In region "cn" the
// data folders lie in the product folder; elsewhere in the per-application
// data folder of the window layer.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "webview/app_handle.h"

namespace tovrane {

inline constexpr const char* APP_DESCRIPTION = "Tovrane is a desktop AI assistant that works alongside you.";

base::Result<std::string> get_data_directory(const fw::AppHandle& app);
base::Result<std::string> get_storage_directory(const fw::AppHandle& app);
base::Result<std::string> get_memory_directory(const fw::AppHandle& app);
base::Result<std::string> get_bundled_skills_dir(fw::AppHandle& app);
// USERPROFILE as it stands (even empty), else HOME when absolute.
base::Result<std::string> home_dir_custom();
std::string get_host_os();
// {"description","name","version"}.
base::json::Json get_app_info();

}  // namespace tovrane
