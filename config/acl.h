// The permission check in front of every IPC call, and the scope decisions
// of the file and opener plugins for the calls it admits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/capabilities.h"

namespace config {

// The scheme of the framework's own pages: the application's own origin.
inline constexpr std::string_view APP_PROTOCOL = "tovrane-app";

// The framework's internal channel-fetch call, never checked.
inline constexpr std::string_view CHANNEL_FETCH_KEY = "plugin:__CHANNEL__|fetch";

bool is_local_origin(std::string_view url);

// Whether the local server may be trusted with the server origin's rights
// now: it is ready and its listener was last confirmed to be our own child.
// Whoever else holds the port serves pages of the same origin.
enum class ServerTrust { Trusted, Untrusted };

// Judges one call: the command key, the calling window's label and the
// address of the frame that makes the call. A page on the server's port has
// no rights while the server is not trusted. On success, the scope numbers
// of every matching grant (in grant order, each once); otherwise
// "Command {key} not allowed by ACL".
base::Result<std::vector<std::uint64_t>> authorize(const ResolvedTables& tables, std::string_view key,
                                                    std::string_view window, std::string_view url,
                                                    ServerTrust server);

// The folder a base-folder variable ("$HOME", "$APPDATA", ...) stands for,
// or nothing when it cannot be resolved.
using FolderResolver = std::function<std::optional<std::filesystem::path>(std::string_view variable)>;

// The file plugin's decision for an admitted call: the global "fs" scope
// plus the command scopes of the matching grants. The path and the folders
// are normalised (".." and symlinks resolved, dangling ones too) before they
// are compared; a path holding a NUL is refused.
// Refusal: "forbidden path: {path}".
base::Status check_fs_path(const ResolvedTables& tables, const std::vector<std::uint64_t>& scopes,
                           const std::filesystem::path& path, const FolderResolver& folders);

// The same decision for a location the file plugin has reached: the real
// path of a held file or folder, compared as it stands (no link is followed
// again, and "." or ".." in it is refused). Refusal: "forbidden path: {path}".
base::Status check_fs_location(const ResolvedTables& tables, const std::vector<std::uint64_t>& scopes,
                               const std::filesystem::path& location, const FolderResolver& folders);

// The opener plugin's decision. Refusal: "Not allowed to open url {url}".
base::Status check_opener_url(const ResolvedTables& tables, std::string_view url);

}  // namespace config
