#include "src/core/data_dirs.h"


#include "base/console.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/files/known_folders.h"
#include "src/core/region.h"

namespace tovrane {
namespace fs = std::filesystem;

namespace {
bool is_cn() { return node::resolve_region() == "cn"; }
}  // namespace

base::Result<fs::path> tovrane_home_dir() {
    const bool cn = is_cn();
    if (auto profile = platform::user_profile_dir()) return fs::path(*profile) / (cn ? ".tovrane-cn" : ".tovrane");
    if (cn) {
        if (auto roaming = platform::roaming_app_data_dir()) return fs::path(*roaming) / "Tovrane-CN";
        if (auto local = platform::local_app_data_dir()) return fs::path(*local) / "Tovrane-CN";
    }
    return base::err("USERPROFILE environment variable not set");
}

fs::path region_home_dir_or(const fs::path& home) {
    if (is_cn()) {
        auto strict = tovrane_home_dir();
        if (strict) return *strict;
        return home / ".tovrane-cn";
    }
    return home / ".tovrane";
}

fs::path data_root_dir() {
    if (is_cn()) return region_home_dir_or(fs::path()) / "data";
    if (auto profile = platform::user_profile_dir()) return fs::path(*profile) / ".tovrane" / "data";
    if (auto roaming = platform::roaming_app_data_dir()) return fs::path(*roaming) / "Tovrane" / "data";
    if (auto local = platform::local_app_data_dir()) return fs::path(*local) / "Tovrane" / "data";
    return fs::path(".tovrane_data");
}

base::Status init_data_dirs() {
    const fs::path root = data_root_dir();
    for (const char* name : {"storage", "logs", "memory"}) {
        const fs::path dir = root / name;
        if (platform::path_exists(dir.native())) continue;
        if (auto made = platform::create_folders(dir.native()); !made) {
            return made.error().retold(fmt::format("Failed to create directory {}: {}", dir.string(), made.error().text()));
        }
        base::console::outf("Created directory: {}", dir.string());
    }
    return {};
}

}  // namespace tovrane
