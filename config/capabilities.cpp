/*
 * Flattens the built-in capabilities into the tables that the permission check reads. Each granted
 * name is looked up in a manifest; sets are expanded recursively until single permissions remain,
 * and these write command grants, command scopes or plugin-wide scopes. One Resolver handles all
 * the capabilities, so scope numbers stay unique across windows and follow the order in which
 * names are granted. Its finish must come last, because it sorts the grants and moves the tables
 * out. A name that no manifest knows stops the program with a panic.
 */
#include "config/capabilities.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.h"

namespace config {
namespace {

// The web view keeps its data in the layout that the Windows denial names
// ("EBWebView" under the local data folder) on every platform we build for,
// so the permissions are resolved as for that platform.
constexpr int RESOLUTION_PLATFORM = PLATFORM_WINDOWS;

// Makes plain grants, without the scope of the user's folders.
std::vector<CapabilityPermission> names(std::initializer_list<const char*> list) {
    std::vector<CapabilityPermission> out;
    for (const char* n : list) out.push_back({n, false});
    return out;
}

// Permissions for the window labelled "main". The order of the entries matters, because scope
// numbers are handed out while they are resolved.
Capability main_capability() {
    Capability cap{"default", "main", {}};
    for (const auto& command : own_command_names()) {
        // get_system_locale still has a permission in the application's own manifest, but no
        // capability names it, so no window is granted that command.
        if (command != "get_system_locale") cap.permissions.push_back({allow_identifier(command), false});
    }
    for (auto& p : names({"core:default", "core:app:default", "core:menu:default", "core:window:default",
                          "core:event:default", "core:event:allow-listen", "core:event:allow-unlisten",
                          "core:event:allow-emit", "core:event:allow-emit-to", "core:window:allow-set-focus",
                          "core:window:allow-show", "core:window:allow-start-dragging",
                          "core:webview:allow-create-webview-window", "deep-link:default", "dialog:allow-message",
                          "dialog:allow-open", "fs:default", "fs:allow-exists", "fs:allow-mkdir",
                          "fs:allow-read-dir", "fs:allow-read-file", "fs:allow-write-file", "fs:allow-remove",
                          "global-shortcut:allow-is-registered", "global-shortcut:allow-register",
                          "global-shortcut:allow-unregister", "notification:default", "notification:allow-notify",
                          "notification:allow-request-permission", "notification:allow-is-permission-granted",
                          "opener:default", "shell:default", "window-state:default"})) {
        cap.permissions.push_back(std::move(p));
    }
    // Granted with the user's folders; the scopes are numbered in this order.
    for (const char* scoped : {"fs:allow-stat", "fs:allow-read-file", "fs:allow-write-file"}) {
        // With the present manifests these three are the first names to need a scope number, so
        // they get 1, 2 and 3. The plain grants of the read and write permissions above stay in
        // the tables beside these, without a number.
        cap.permissions.push_back({scoped, true});
    }
    return cap;
}

// "allow-get-host-os" has no colon and so refers to the application's own manifest; the other
// names carry their manifest in front.
Capability overlay_capability() {
    return {"meeting-recording-overlay", "meeting-recording-overlay",
            names({"allow-get-host-os", "core:event:default", "core:window:default", "core:window:allow-hide",
                   "core:window:allow-minimize", "core:window:allow-set-position", "core:window:allow-set-size",
                   "core:window:allow-show", "core:window:allow-start-dragging",
                   "core:webview:allow-set-webview-size", "notification:allow-is-permission-granted"})};
}

// The one label serves as both the capability's identifier and the window it applies to.
Capability debug_capability(const char* label) {
    return {label, label,
            names({"core:default", "core:window:default", "core:window:allow-set-focus", "core:window:allow-close"})};
}

// Collects the tables over many grant calls followed by one finish. The manifests are held by
// reference and must outlive it.
class Resolver {
public:
    explicit Resolver(const ManifestTable& manifests) : manifests_(manifests) {}

    // An absent scope and an empty one differ: with none, a permission that has no scope entries
    // of its own gets no scope number at all.
    void grant(const Capability& cap, const CapabilityPermission& permission) {
        std::optional<ScopeLists> scope;
        if (permission.home_scope) {
            scope = ScopeLists{};
            for (const auto& p : home_scope_paths()) scope->allow.push_back(p);
        }
        resolve(cap, permission.name, scope);
    }

    ResolvedTables finish() {
        // Within a key the grants stand in the order of their window label.
        for (auto& [key, grants] : out_.allowed) {
            // All grants hold a single label, so this orders them by name: "agent-debug",
            // "connector-events", "main", "meeting-recording-overlay". Stability keeps the grants
            // of one window in the order they were added, and the check reports scope numbers in
            // that order. The denied table is left as it was filled.
            std::stable_sort(grants.begin(), grants.end(),
                             [](const CommandGrant& a, const CommandGrant& b) { return a.windows < b.windows; });
        }
        return std::move(out_);
    }

private:
    // Finds what a name refers to and passes it on. A permission is looked up before a set, so it
    // would win if both had the same name in one manifest.
    void resolve(const Capability& cap, std::string_view name, const std::optional<ScopeLists>& scope) {
        // Splits at the last colon, because manifest names can contain one:
        // "core:window:allow-show" becomes "core:window" and "allow-show", and "core:default"
        // becomes "core" and "default".
        const auto colon = name.rfind(':');
        const std::string manifest_name = colon == std::string_view::npos ? std::string(APP_MANIFEST)
                                                                          : std::string(name.substr(0, colon));
        const std::string id(colon == std::string_view::npos ? name : name.substr(colon + 1));
        const auto manifest = manifests_.find(manifest_name);
        if (manifest == manifests_.end()) base::panic(fmt::format("unknown permission manifest {}", manifest_name));
        const PermissionManifest& m = manifest->second;
        // The default set is stored apart from the named sets, so it needs its own branch.
        if (id == "default") {
            if (!m.default_set) base::panic(fmt::format("manifest {} has no default set", manifest_name));
            expand(cap, manifest_name, *m.default_set, scope);
        } else if (auto p = m.permissions.find(id); p != m.permissions.end()) {
            apply(cap, manifest_name, p->second, scope);
        } else if (auto s = m.sets.find(id); s != m.sets.end()) {
            expand(cap, manifest_name, s->second, scope);
        } else {
            base::panic(fmt::format("unknown permission {}", name));
        }
    }

    // A member without a colon belongs to the same manifest as its set: in "fs", "scope-app-index"
    // becomes "fs:scope-app-index". A member with one, like "core:path:default", is already a full
    // name. Sets must not contain each other in a circle, since the recursion ends only at single
    // permissions.
    void expand(const Capability& cap, const std::string& manifest_name, const PermissionSet& set,
                const std::optional<ScopeLists>& scope) {
        for (const auto& member : set.members) {
            resolve(cap, member.find(':') != std::string::npos ? member : manifest_name + ":" + member, scope);
        }
    }

    void apply(const Capability& cap, const std::string& manifest_name, const PermissionDef& def,
               const std::optional<ScopeLists>& granted) {
        // No platform list means the permission applies everywhere. With the fixed resolution
        // platform, the Windows web-view denial is kept and the Linux one dropped, whatever system
        // the program runs on.
        if (def.platforms && std::find(def.platforms->begin(), def.platforms->end(), RESOLUTION_PLATFORM) ==
                                 def.platforms->end()) {
            return;
        }
        // A permission without commands widens or narrows the whole plugin. Its entries are not
        // tied to a window, so what one capability adds here counts for the others too, and a
        // scope passed in with the grant is not used.
        if (def.allow.empty() && def.deny.empty()) {
            append_lists(out_.global_scopes[plugin_name(manifest_name)], def);
            return;
        }
        // All commands of one permission share one number. "fs:allow-write-file" carries
        // write_file, open and write, so its scoped grant puts the number 3 on all three.
        std::optional<std::uint64_t> scope;
        if (granted || def.scope_allow || def.scope_deny) {
            ScopeLists lists = granted.value_or(ScopeLists{});
            append_lists(lists, def);
            scope = next_scope_++;
            out_.command_scopes.emplace(*scope, std::move(lists));
        }
        for (const auto& c : def.allow) add_grants(out_.allowed[command_key(manifest_name, c)], cap, scope);
        for (const auto& c : def.deny) add_grants(out_.denied[command_key(manifest_name, c)], cap, scope);
    }

    static void append_lists(ScopeLists& lists, const PermissionDef& def) {
        if (def.scope_allow) lists.allow.insert(lists.allow.end(), def.scope_allow->begin(), def.scope_allow->end());
        if (def.scope_deny) lists.deny.insert(lists.deny.end(), def.scope_deny->begin(), def.scope_deny->end());
    }

    // Scopes are filed under the short plugin name, shortened as in command_key: "core:window"
    // becomes "window", and "fs" stays as it is.
    static std::string plugin_name(std::string_view manifest_name) {
        if (manifest_name.starts_with("core:")) manifest_name.remove_prefix(5);
        return std::string(manifest_name);
    }

    // One command yields three grants for the window: the application's own origin, the
    // development address and the local server. The scoped "fs:allow-stat" thus adds three entries
    // with scope 1 under "plugin:fs|stat".
    static void add_grants(std::vector<CommandGrant>& grants, const Capability& cap,
                           std::optional<std::uint64_t> scope) {
        grants.push_back(CommandGrant{scope, {cap.window}, {}, CallOrigin{true, std::nullopt}});
        for (const char* pattern : {DEV_ORIGIN_PATTERN, SERVER_ORIGIN_PATTERN}) {
            auto compiled = UrlPattern::compile(pattern);
            if (!compiled) {
                base::panic(fmt::format("a failed result was taken as a success: {}", compiled.error()));
            }
            grants.push_back(CommandGrant{scope, {cap.window}, {}, CallOrigin{false, std::move(*compiled)}});
        }
    }

    const ManifestTable& manifests_;
    ResolvedTables out_;
    // Not reset between capabilities, since command_scopes is one table shared by all of them.
    std::uint64_t next_scope_ = 1;
};

}  // namespace

// Built on first use and then shared. The order of this list decides the order in which grants and
// scope numbers are made.
const std::vector<Capability>& capabilities() {
    static const std::vector<Capability> caps{main_capability(), overlay_capability(),
                                              debug_capability("agent-debug"),
                                              debug_capability("connector-events")};
    return caps;
}

// The variables stay as text here; a FolderResolver supplies the real folders when a path is
// checked.
const std::vector<std::string>& home_scope_paths() {
    static const std::vector<std::string> paths{
        "$HOME/.tovrane/**",  "$HOME/.agent/**", "$HOME/.claude/**",  "$HOME/**", "$HOME/Library/Messages/**",
        "$HOME/Library/**",   "$DESKTOP/**",     "$DOWNLOAD/**",      "$DOCUMENT/**", "$APPDATA/**",
        "$TEMP/**",           "$RESOURCE/**",    "/**"};
    return paths;
}

ResolvedTables resolve_capabilities(const ManifestTable& manifests, const std::vector<Capability>& caps) {
    Resolver resolver(manifests);
    for (const auto& cap : caps) {
        for (const auto& permission : cap.permissions) resolver.grant(cap, permission);
    }
    return resolver.finish();
}

}  // namespace config
