// Permission manifests: the application's own command permissions and those
// of the framework's core modules and plugins. Capabilities grant these names;
// resolving them (capabilities.h) yields the tables every IPC call is checked
// against.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace config {

using base::json::Json;

// Platform codes as the manifests write them.
inline constexpr int PLATFORM_WINDOWS = 1;
inline constexpr int PLATFORM_LINUX = 2;

struct PermissionDef {
    std::string identifier;
    std::vector<std::string> allow;  // command names of the module
    std::vector<std::string> deny;
    std::optional<std::vector<Json>> scope_allow;
    std::optional<std::vector<Json>> scope_deny;
    std::optional<std::vector<int>> platforms;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, PermissionDef> permissions;
    std::map<std::string, PermissionSet> sets;
    std::optional<Json> global_scope_schema;
};

using ManifestTable = std::map<std::string, PermissionManifest>;

// The manifest of the application's own commands.
inline constexpr std::string_view APP_MANIFEST = "__app-acl__";

// The 73 own command names of the IPC vocabulary, in byte order. One of them,
// "get_system_locale", has a permission but no grant and no handler.
const std::vector<std::string>& own_command_names();

// "allow-" and the command with "_" written as "-".
std::string allow_identifier(std::string_view command);

// "plugin:{module}|{command}" for a framework module ("core:" dropped), the
// bare name for an own command.
std::string command_key(std::string_view manifest, std::string_view command);

// All 20 manifests, own commands first.
ManifestTable build_manifest_table();

}  // namespace config
