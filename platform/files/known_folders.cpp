/*
 * Finds the per-user folders by trying a fixed series of sources and taking the first that
 * qualifies. Environment lookups all pass through `env_var`, which drops text that is not UTF-8,
 * and `absolute_var` adds the demand for an absolute path. The named desktop folders come from
 * GLib instead. Nothing is created or checked on disk, so a returned path may not exist yet.
 */
#include "platform/files/known_folders.h"

#include <cstdlib>

#include <glib.h>

#include "base/utf8.h"

namespace platform {
namespace {

// An empty or relative value counts as unset, so the caller moves on to its next source:
// XDG_CONFIG_HOME=conf is passed over and HOME is tried. The emptiness test has to come before the
// first character is looked at.
std::optional<std::string> absolute_var(const char* name) {
    auto v = env_var(name);
    if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
    return v;
}

std::optional<std::string> xdg_dir(const char* var, const char* home_relative) {
    if (auto v = absolute_var(var)) return v;
    if (auto home = absolute_var("HOME")) return *home + "/" + home_relative;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer from
    // getenv.
    std::string value(v);
    if (!base::utf8::is_valid(value)) return std::nullopt;
    return value;
}

std::optional<std::string> user_profile_dir() {
    // Taken as it stands, even when empty or relative; only the HOME fallback must be absolute.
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

std::optional<std::string> user_folder(UserFolder folder) {
    GUserDirectory which = G_USER_DIRECTORY_DESKTOP;
    switch (folder) {
        case UserFolder::Desktop: which = G_USER_DIRECTORY_DESKTOP; break;
        case UserFolder::Documents: which = G_USER_DIRECTORY_DOCUMENTS; break;
        case UserFolder::Download: which = G_USER_DIRECTORY_DOWNLOAD; break;
        case UserFolder::Music: which = G_USER_DIRECTORY_MUSIC; break;
        case UserFolder::Pictures: which = G_USER_DIRECTORY_PICTURES; break;
        case UserFolder::PublicShare: which = G_USER_DIRECTORY_PUBLIC_SHARE; break;
        case UserFolder::Templates: which = G_USER_DIRECTORY_TEMPLATES; break;
        case UserFolder::Videos: which = G_USER_DIRECTORY_VIDEOS; break;
    }
    // GLib owns this string, so it is copied below and must not be freed here.
    const char* dir = g_get_user_special_dir(which);
    if (dir == nullptr || dir[0] != '/') return std::nullopt;
    return std::string(dir);
}

std::string temp_dir() {
    if (auto v = absolute_var("TMPDIR")) return *v;
    return "/tmp";
}

}  // namespace platform
