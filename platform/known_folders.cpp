/*
 * Derives per-user folders from environment variables, without checking that they exist or
 * creating them. Lookups try the most specific variable first and fall back towards HOME; only the
 * temporary folder has a fixed last resort.
 */
#include "platform/known_folders.h"

#include <cstdlib>

#include "base/utf8.h"

namespace platform {
namespace {

std::optional<std::string> absolute_var(const char* name) {
    auto v = env_var(name);
    // A relative path would depend on the working folder, so it counts as unset.
    if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
    return v;
}

// With HOME=/home/u and var unset, ".config" gives "/home/u/.config".
std::optional<std::string> xdg_dir(const char* var, const char* home_relative) {
    if (auto v = absolute_var(var)) return v;
    if (auto home = absolute_var("HOME")) return *home + "/" + home_relative;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string value(v);
    // A value that is not valid UTF-8 is treated like an unset variable.
    if (!base::utf8::is_valid(value)) return std::nullopt;
    return value;
}

std::optional<std::string> user_profile_dir() {
    if (auto v = env_var("USERPROFILE")) return v;
    return absolute_var("HOME");
}

std::optional<std::string> roaming_app_data_dir() {
    if (auto v = env_var("APPDATA")) return v;
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::string> local_app_data_dir() {
    if (auto v = env_var("LOCALAPPDATA")) return v;
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::string> cache_dir() {
    if (auto v = absolute_var("XDG_CACHE_HOME")) return v;
    if (auto home = absolute_var("HOME")) return *home + "/.cache";
    return std::nullopt;
}

std::string temp_dir() {
    if (auto v = absolute_var("TMPDIR")) return *v;
    return "/tmp";
}

}  // namespace platform
