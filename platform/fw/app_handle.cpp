/*
 * Puts together the application's folder paths by appending the configured identifier to a
 * per-user base folder. A base that cannot be resolved becomes an error naming the kind of folder,
 * and the paths are not created here.
 */
#include "platform/fw/app_handle.h"

#include "platform/known_folders.h"

namespace fw {
namespace {

base::Result<std::filesystem::path> under(const std::optional<std::string>& base, const std::string& identifier,
                                          const char* what) {
    if (!base) return base::err(std::string("unknown path: the ") + what + " folder cannot be resolved");
    return std::filesystem::path(*base) / identifier;
}

// Empty and relative values are passed over: XDG_CACHE_HOME=cache with HOME=/home/u gives
// /home/u/.cache.
std::optional<std::string> cache_dir() {
    if (auto v = platform::env_var("XDG_CACHE_HOME"); v && !v->empty() && (*v)[0] == '/') return v;
    if (auto home = platform::env_var("HOME"); home && !home->empty() && (*home)[0] == '/') return *home + "/.cache";
    return std::nullopt;
}

}  // namespace

base::Result<std::filesystem::path> AppHandle::app_data_dir() const {
    return under(platform::roaming_app_data_dir(), config().identifier, "data");
}

base::Result<std::filesystem::path> AppHandle::app_local_data_dir() const {
    return under(platform::local_app_data_dir(), config().identifier, "local data");
}

base::Result<std::filesystem::path> AppHandle::app_config_dir() const {
    return under(platform::roaming_app_data_dir(), config().identifier, "configuration");
}

base::Result<std::filesystem::path> AppHandle::app_cache_dir() const {
    return under(cache_dir(), config().identifier, "cache");
}

// Logs sit inside the local data folder, so a failure here carries the "local data" error text.
base::Result<std::filesystem::path> AppHandle::app_log_dir() const {
    auto local = app_local_data_dir();
    if (!local) return local;
    return *local / "logs";
}

}  // namespace fw
