// The four capabilities and the tables they resolve to: which window and
// page origin may call which command key, and the file and URL scopes that
// limit the admitted calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/permissions.h"
#include "config/url_pattern.h"

namespace config {

// Where the calling page comes from: the application's own origin, or a page
// whose address matches a URL pattern.
struct CallOrigin {
    bool local = false;
    std::optional<UrlPattern> remote;
};

struct CommandGrant {
    std::optional<std::uint64_t> scope;  // a command scope number
    std::vector<std::string> windows;    // glob patterns over window labels
    std::vector<std::string> webviews;   // glob patterns over webview labels
    CallOrigin origin;
};

using AllowedCommandTable = std::map<std::string, std::vector<CommandGrant>>;
using DeniedCommandTable = std::map<std::string, std::vector<CommandGrant>>;

// Allow and deny entries: a path pattern text, {"path": pattern} or
// {"url": pattern}.
struct ScopeLists {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

using CommandScopeTable = std::map<std::uint64_t, ScopeLists>;
using GlobalScopeTable = std::map<std::string, ScopeLists>;

struct ResolvedTables {
    AllowedCommandTable allowed;
    DeniedCommandTable denied;
    CommandScopeTable command_scopes;
    GlobalScopeTable global_scopes;
    bool app_acl = true;  // own commands are checked like plugin commands
};

// One granted name; `home_scope` grants it together with the file scope of
// the user's folders.
struct CapabilityPermission {
    std::string name;
    bool home_scope = false;
};

struct Capability {
    std::string identifier;
    std::string window;
    std::vector<CapabilityPermission> permissions;
};

// The remote origins every capability grants: the served ports only.
inline constexpr const char* SERVER_ORIGIN_PATTERN = "http://127.0.0.1:3416/*";
inline constexpr const char* DEV_ORIGIN_PATTERN = "http://localhost:3515/*";
// Every page on the server's port.
inline constexpr const char* SERVER_PORT_PATTERN = "*://*:3416/*";

// "default", "meeting-recording-overlay", "agent-debug", "connector-events".
const std::vector<Capability>& capabilities();

// The 13 path patterns granted with the scoped file permissions.
const std::vector<std::string>& home_scope_paths();

// Resolves the capabilities over the manifests. A grant's window or origin
// pattern that fails to compile raises a panic.
ResolvedTables resolve_capabilities(const ManifestTable& manifests, const std::vector<Capability>& caps);

}  // namespace config
