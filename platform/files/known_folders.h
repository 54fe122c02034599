// The per-user folders the program keeps its files in. The variables
// USERPROFILE, APPDATA and LOCALAPPDATA are honoured when set, so a user (or a
// test) can place everything elsewhere; otherwise they come from the
// XDG base directories: the home folder, the configuration folder and the
// data folder.
#pragma once

#include <optional>
#include <string>

namespace platform {

// A variable that exists and holds valid UTF-8 (an empty value counts).
std::optional<std::string> env_var(const char* name);

// The user profile: USERPROFILE, else HOME when it is absolute.
std::optional<std::string> user_profile_dir();
// Roaming application data: APPDATA, else XDG_CONFIG_HOME, else ~/.config.
std::optional<std::string> roaming_app_data_dir();
// Local application data: LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share.
std::optional<std::string> local_app_data_dir();

// The user's cache folder: XDG_CACHE_HOME when absolute, else ~/.cache
// when HOME is absolute.
std::optional<std::string> cache_dir();

// The user's named folders (desktop, documents, ...) as the desktop's user
// folder settings name them; the desktop folder falls back to ~/Desktop,
// the others are unknown when not set.
enum class UserFolder { Desktop, Documents, Download, Music, Pictures, PublicShare, Templates, Videos };
std::optional<std::string> user_folder(UserFolder folder);

// The system temporary folder: TMPDIR when absolute, else /tmp.
std::string temp_dir();

}  // namespace platform
