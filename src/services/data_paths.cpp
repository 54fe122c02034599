/*
 * Answers where data folders lie and what the program runs on, choosing the folder root by region
 * on each call. In region "cn" a folder is created under the product folder before its path is
 * returned. Elsewhere the path is built under the framework's data folder, and only the memory
 * folder is created if absent. File operations use the native path, and conversion to text comes
 * last because it can lose bytes.
 */
#include "src/services/data_paths.h"

#include <fmt/format.h>

#include "base/version.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "platform/files/known_folders.h"
#include "src/core/data_dirs.h"
#include "src/core/region.h"

namespace tovrane {

namespace {

bool in_cn() { return node::resolve_region() == "cn"; }

// Bytes that are not valid UTF-8 are replaced, so the text may then differ from the name on disk.
std::string text_of(const std::filesystem::path& p) { return base::utf8::decode_lossy(p.native()); }

// The product folder's child `name`, made with its parents.
base::Result<std::string> product_child(const std::string& name) {
    auto home = tovrane_home_dir();
    if (!home) return base::err(home.error());
    // An empty `name` yields the product folder itself, without a trailing slash.
    std::string dir = home->native();
    if (!name.empty()) dir.append("/").append(name);
    if (auto made = platform::create_dir_all(dir); !made) return base::err(made.error());
    return text_of(dir);
}

base::Result<std::filesystem::path> framework_data_dir(const fw::AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) return base::err(fmt::format("Failed to get data dir: {}", dir.error()));
    return *dir;
}

}  // namespace

base::Result<std::string> get_data_directory(const fw::AppHandle& app) {
    if (in_cn()) return product_child("");
    auto dir = framework_data_dir(app);
    if (!dir) return base::err(dir.error());
    return text_of(*dir);
}

base::Result<std::string> get_storage_directory(const fw::AppHandle& app) {
    // This region has an extra "data" level that the framework layout below lacks.
    if (in_cn()) return product_child("data/storage");
    auto dir = framework_data_dir(app);
    if (!dir) return base::err(dir.error());
    return text_of(*dir / "storage");
}

base::Result<std::string> get_memory_directory(const fw::AppHandle& app) {
    if (in_cn()) return product_child("memory");
    auto dir = framework_data_dir(app);
    if (!dir) return base::err(dir.error());
    const std::string memory = (*dir / "memory").native();
    const auto info = platform::metadata(memory, true);
    // Only a failed lookup leads to creation; an entry that is already there is returned as it is.
    if (!info) {
        if (auto made = platform::create_dir_all(memory); !made) {
            return base::err(fmt::format("Failed to create memory directory: {}", made.error().text()));
        }
    }
    return text_of(memory);
}

base::Result<std::string> get_bundled_skills_dir(fw::AppHandle& app) {
    // Resolves the link to the running executable, so the search does not depend on the working
    // folder or on how the program was started.
    const auto resolved = platform::real_path("/proc/self/exe");
    if (!resolved) return base::err(resolved.error());
    const std::string& exe = *resolved;
    std::string folder;
    const bool has_parent = platform::parent_of(exe, folder) && !folder.empty();
    // The "_up_" parts are literal folder names, not steps upwards: "/opt/app/prog" gives
    // "/opt/app/_up_/_up_/_up_/skills". If that is absent, the answer is the resource folder
    // itself, with no "skills" appended.
    const std::string candidate = fmt::format("{}/_up_/_up_/_up_/skills", has_parent ? folder : std::string("."));
    if (platform::metadata(candidate, true).ok()) return text_of(candidate);
    auto resources = app.resource_dir();
    if (!resources) return base::err(fmt::format("Failed to get resource dir: {}", resources.error()));
    return text_of(*resources);
}

base::Result<std::string> home_dir_custom() {
    if (auto profile = platform::env_var("USERPROFILE")) return *profile;
    // A relative HOME is passed over, since its meaning would change with the working folder.
    if (auto home = platform::env_var("HOME"); home && !home->empty() && (*home)[0] == '/') return *home;
    return base::err("USERPROFILE environment variable not set");
}

std::string get_host_os() { return "linux"; }

base::json::Json get_app_info() {
    base::json::Json info = base::json::Json::object();
    info["description"] = APP_DESCRIPTION;
    info["name"] = "Tovrane";
    info["version"] = base::version();
    return info;
}

}  // namespace tovrane
