// The permission manifests and the tables they resolve to, against the
// published counts and the grant groups of the allowed-commands table.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_context.h"

namespace config {
namespace {

// Splits on single spaces and drops empty pieces, so runs of spaces do no harm and empty text
// gives an empty list. For "a  b" the first pass takes "a" and sets start to 2. The second finds
// the space at 2, where end equals start, and pushes nothing. The third takes "b" up to the end of
// the text and sets start to 5, past the size of 4, which ends the loop.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The context is built on the first call and then shared by the tests of one run. It is const and
// lives until the program ends, so tests may keep references into it.
const ApplicationContext& context() {
    static const ApplicationContext ctx = build_application_context();
    return ctx;
}

// A command named by both an allow and a deny permission counts once here, because the result is a
// set. That is why a manifest can have 4 commands and 8 permissions. Only the permissions are
// walked: sets are not expanded, and a permission with nothing but scope entries adds no command.
std::set<std::string> commands_of(const PermissionManifest& m) {
    std::set<std::string> out;
    for (const auto& [id, def] : m.permissions) {
        out.insert(def.allow.begin(), def.allow.end());
        out.insert(def.deny.begin(), def.deny.end());
    }
    return out;
}

TEST(Manifests, TwentyManifestsInOrderWithTheOwnCommandPermissions) {
    // The names are collected by iterating the table and compared as a sequence, so a change of
    // order fails as well as a missing or extra manifest.
    const auto& table = context().manifests;
    std::vector<std::string> names;
    for (const auto& [name, m] : table) names.push_back(name);
    EXPECT_EQ(names, words("__app-acl__ core core:app core:event core:image core:menu core:path core:resources "
                           "core:tray core:webview core:window deep-link dialog fs global-shortcut notification "
                           "opener shell store window-state"));

    const auto& own = table.at("__app-acl__");
    EXPECT_FALSE(own.default_set);
    EXPECT_TRUE(own.sets.empty());
    // One more than the 72 own keys counted in the allowed table: get_system_locale has a
    // permission here but is granted to no window.
    ASSERT_EQ(own.permissions.size(), 73u);
    std::set<std::string> covered;
    for (const auto& [id, def] : own.permissions) {
        // A fatal check, because the lines below read allow[0]; an empty list would be indexed out
        // of range.
        ASSERT_EQ(def.allow.size(), 1u) << id;
        EXPECT_EQ(id, allow_identifier(def.allow[0]));
        EXPECT_TRUE(def.deny.empty() && !def.scope_allow && !def.scope_deny && !def.platforms) << id;
        // insert reports false in its second member when the command was already there. Together
        // with the size check this means 73 permissions for 73 different commands.
        EXPECT_TRUE(covered.insert(def.allow[0]).second) << "two permissions for " << def.allow[0];
    }
    EXPECT_EQ(own.permissions.at("allow-get-system-locale").allow, std::vector<std::string>{"get_system_locale"});
    EXPECT_EQ(own.permissions.begin()->first, "allow-abort-update-download");
}

TEST(Manifests, FilePluginHasItsCommandsPermissionsAndSets) {
    const auto& fs = context().manifests.at("fs");
    EXPECT_EQ(commands_of(fs).size(), 27u);
    EXPECT_EQ(fs.permissions.size(), 136u);
    EXPECT_EQ(fs.sets.size(), 155u);
    EXPECT_EQ(fs.default_set->members, words("create-app-specific-dirs read-app-specific-dirs-recursive deny-default"));
    EXPECT_EQ(fs.permissions.at("allow-write-file").allow, words("write_file open write"));
    EXPECT_EQ(fs.sets.at("allow-document-read-recursive").members, words("read-all scope-document-recursive"));
    EXPECT_EQ(fs.sets.at("write-files").members.size(), 9u);
    // The reference stays valid because the permission belongs to the shared static context. The
    // scope must be present, since it is dereferenced without a check.
    const auto& recursive = *fs.permissions.at("scope-app-recursive").scope_allow;
    ASSERT_EQ(recursive.size(), 10u);
    EXPECT_EQ(recursive[1], Json({{"path", "$APPCONFIG/**"}}));
    // The parentheses around the expected vector are needed: the preprocessor does not treat
    // braces as grouping, so the comma between the two entries would otherwise split the macro's
    // arguments.
    EXPECT_EQ(*fs.permissions.at("scope-home").scope_allow,
              (std::vector<Json>{Json{{"path", "$HOME"}}, Json{{"path", "$HOME/*"}}}));
    EXPECT_EQ(fs.permissions.at("deny-webview-data-linux").scope_deny->size(), 9u);
}

TEST(Manifests, CompletelyKnownModulesHaveTheirSizes) {
    struct Size {
        const char* manifest;
        std::size_t commands, permissions, defaults;
    };
    // Each row gives distinct commands, permissions and members of the default set. Most rows have
    // two permissions per command, such as 22 and 44 for core:menu. The row for core has no
    // commands or permissions of its own, only a default set of 9. The row for dialog has 10
    // permissions for 3 commands, since several of its permissions lead to the same command.
    for (const Size& s : std::vector<Size>{{"core", 0, 0, 9},
                                           {"core:event", 4, 8, 4},
                                           {"core:image", 5, 10, 5},
                                           {"core:menu", 22, 44, 22},
                                           {"core:path", 8, 16, 8},
                                           {"core:resources", 1, 2, 1},
                                           {"core:tray", 12, 24, 12},
                                           {"dialog", 3, 10, 3},
                                           {"notification", 17, 34, 17},
                                           {"store", 14, 28, 14},
                                           {"window-state", 3, 6, 3}}) {
        const auto& m = context().manifests.at(s.manifest);
        EXPECT_EQ(commands_of(m).size(), s.commands) << s.manifest;
        EXPECT_EQ(m.permissions.size(), s.permissions) << s.manifest;
        // Stops the test before the default set is dereferenced on the next line.
        ASSERT_TRUE(m.default_set) << s.manifest;
        EXPECT_EQ(m.default_set->members.size(), s.defaults) << s.manifest;
    }
    const auto& dialog = context().manifests.at("dialog");
    // These three identifiers all allow the one command message, so they raise the permission
    // count of dialog without raising its command count.
    for (const char* alias : {"allow-ask", "allow-confirm", "allow-message"}) {
        EXPECT_EQ(dialog.permissions.at(alias).allow, std::vector<std::string>{"message"}) << alias;
    }
    EXPECT_EQ(context().manifests.at("core:window").default_set->members.size(), 28u);
}

// The grants of the allowed-commands table, grouped by identical grant
// lists: each group gives its triples (window, scope) in table order.
struct Triple {
    std::string window;
    // Number of the command scope attached to the grant, a key of command_scopes from 1 to 3;
    // empty for a grant without a scope.
    std::optional<std::uint64_t> scope;
};
// One triple stands for three neighbouring grants that differ only in origin, so a key of a group
// with n triples must have 3n grants. The keys of a group share the whole list, including its
// order.
struct Group {
    std::vector<Triple> triples;
    std::vector<std::string> keys;
};

// Builds the keys under which plugin commands are stored: module "fs" and commands "open write"
// give "plugin:fs|open" and "plugin:fs|write".
std::vector<std::string> plugin(const std::string& module, const std::string& commands) {
    std::vector<std::string> out;
    for (const auto& c : words(commands)) out.push_back("plugin:" + module + "|" + c);
    return out;
}

// Appends the lists in order and keeps duplicates. A key listed twice would therefore raise the
// key total that the group test compares at its end.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The numbers in the count test can be derived from this table. The groups hold 101, 31, 30, 28,
// 6, 5, 4, 3, 3, 1, 1, 1 and 1 keys, which makes 215. Multiplying each by its number of triples
// and adding up gives 572, and three origins per triple make 1716 grants.
std::vector<Group> expected_groups() {
    const Triple M{"main", {}}, O{"meeting-recording-overlay", {}}, A{"agent-debug", {}}, C{"connector-events", {}};
    std::vector<std::string> own;
    for (const auto& c : own_command_names()) {
        // get_host_os is left out because it is also granted to the overlay window and so has a
        // group of its own. get_system_locale has no grants at all, so listing it would make the
        // lookup fail.
        if (c != "get_system_locale" && c != "get_host_os") own.push_back(c);
    }
    // These 28 names are as many as the default set of core:window has members.
    const std::string window_queries =
        "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position "
        "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused "
        "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
        "monitor_from_point outer_position outer_size primary_monitor scale_factor scene_identifier theme title";
    // A repeated letter means that the same window holds the command more than once, as separate
    // grants. The order of the letters matters because triples are compared by position. A triple
    // with a number, such as {"main", 3}, carries that command scope.
    return {
        {{M},
         join({own, plugin("deep-link", "get_current"), plugin("dialog", "message open"),
               plugin("fs", "read_text_file read_text_file_lines remove"),
               plugin("global-shortcut", "is_registered register unregister"),
               plugin("notification",
                      "batch cancel check_permissions create_channel delete_channel get_active get_pending "
                      "list_channels permission_state register_action_types register_listener remove_active "
                      "remove_listener show"),
               plugin("opener", "open_url reveal_item_in_dir"), plugin("shell", "open"),
               plugin("webview", "create_webview_window"),
               plugin("window-state", "filename restore_state save_window_state")})},
        {{A, C, M},
         join({plugin("image", "from_bytes from_path new rgba size"),
               plugin("path", "basename dirname extname is_absolute join normalize resolve resolve_directory"),
               plugin("resources", "close"),
               plugin("tray",
                      "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
                      "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"),
               plugin("webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"),
               plugin("window", "set_focus")})},
        {{A, C, M, M},
         join({plugin("app",
                      "bundle_type identifier name register_listener remove_listener shell_version "
                      "supports_multiple_windows version"),
               plugin("menu",
                      "append create_default get insert is_checked is_enabled items new popup prepend remove "
                      "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
                      "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text")})},
        {{A, A, C, C, M, M, O}, plugin("window", window_queries)},
        {{M, M},
         join({plugin("fs", "exists mkdir read_dir read_text_file_lines_next"),
               plugin("notification", "notify request_permission")})},
        {{O}, join({plugin("webview", "set_webview_size"), plugin("window", "hide minimize set_position set_size")})},
        {{A, C, M, M, M, O}, plugin("event", "emit emit_to listen unlisten")},
        {{M, O}, join({{"get_host_os"}, plugin("window", "show start_dragging")})},
        {{M, {"main", 3}}, plugin("fs", "open write write_file")},
        {{M, M, {"main", 2}}, plugin("fs", "read_file")},
        {{{"main", 1}}, plugin("fs", "stat")},
        {{M, M, O}, plugin("notification", "is_permission_granted")},
        {{A, C}, plugin("window", "close")},
    };
}

TEST(AllowedCommands, CountsOfKeysGrantsAndScopes) {
    const auto& allowed = context().acl.allowed;
    EXPECT_EQ(allowed.size(), 215u);
    std::size_t grants = 0, scoped = 0, own = 0, local = 0;
    for (const auto& [key, list] : allowed) {
        grants += list.size();
        if (!key.starts_with("plugin:")) ++own;
        for (const auto& g : list) {
            // Adding a bool counts one for true, so scoped and local become numbers of grants
            // rather than flags.
            scoped += g.scope.has_value();
            local += g.origin.local;
            EXPECT_TRUE(g.webviews.empty());
            EXPECT_EQ(g.windows.size(), 1u);
        }
    }
    EXPECT_EQ(grants, 1716u);
    // Five keys have one scoped triple each: open, write, write_file, read_file and stat of fs.
    // Three origins for each make 15.
    EXPECT_EQ(scoped, 15u);
    EXPECT_EQ(own, 72u);
    // One grant in three is local, 572 of 1716. Multiplying instead of dividing keeps a remainder
    // from being rounded away.
    EXPECT_EQ(local * 3, grants);
    EXPECT_TRUE(context().acl.denied.empty());
    EXPECT_EQ(allowed.count("get_system_locale"), 0u);
}

TEST(AllowedCommands, EveryKeyHasTheGrantsOfItsGroup) {
    std::size_t keys = 0;
    for (const auto& group : expected_groups()) {
        for (const auto& key : group.keys) {
            ++keys;
            const auto it = context().acl.allowed.find(key);
            ASSERT_NE(it, context().acl.allowed.end()) << key;
            const auto& grants = it->second;
            // Fatal, because the loops below index grants up to 3n - 1 and would run past a
            // shorter list.
            ASSERT_EQ(grants.size(), group.triples.size() * 3) << key;
            for (std::size_t t = 0; t < group.triples.size(); ++t) {
                for (std::size_t o = 0; o < 3; ++o) {
                    // Grants lie in runs of three per triple: local first, then the development
                    // origin, then the server origin. With t = 2 and o = 1 the index is 7, the
                    // development grant of the third triple.
                    const auto& g = grants[t * 3 + o];
                    EXPECT_EQ(g.windows[0], group.triples[t].window) << key << " triple " << t;
                    EXPECT_EQ(g.scope, group.triples[t].scope) << key << " triple " << t;
                    EXPECT_EQ(g.origin.local, o == 0) << key;
                    // The remote pattern is dereferenced only for the two remote positions; the
                    // first of each run is the local origin.
                    if (o > 0) {
                        EXPECT_EQ(g.origin.remote->text(), o == 1 ? DEV_ORIGIN_PATTERN : SERVER_ORIGIN_PATTERN);
                    }
                }
            }
        }
    }
    // Equal to the size of the table in the count test. As each listed key was also found, a
    // command newly added to the table shows up as a difference between this list and that size.
    EXPECT_EQ(keys, 215u);
}

TEST(Scopes, CommandAndGlobalScopeLists) {
    const auto& acl = context().acl;
    ASSERT_EQ(acl.command_scopes.size(), 3u);
    // Scope numbers start at 1 and are the ones used by the triples of expected_groups. All three
    // scopes are held to the same size and the same sampled entries.
    for (std::uint64_t n = 1; n <= 3; ++n) {
        const auto& lists = acl.command_scopes.at(n);
        EXPECT_TRUE(lists.deny.empty());
        ASSERT_EQ(lists.allow.size(), 13u);
        EXPECT_EQ(lists.allow.front(), Json("$HOME/.tovrane/**"));
        EXPECT_EQ(lists.allow[3], Json("$HOME/**"));
        EXPECT_EQ(lists.allow.back(), Json("/**"));
    }
    ASSERT_EQ(acl.global_scopes.size(), 2u);
    std::vector<std::string> fs_allow;
    for (const auto& e : acl.global_scopes.at("fs").allow) fs_allow.push_back(e.at("path").get<std::string>());
    // The five folders come first on their own, then again with the recursive form beside each, so
    // 5 + 10 = 15 entries. Repeats are expected: the lists are joined without removing duplicates.
    EXPECT_EQ(fs_allow, words("$APPCONFIG $APPDATA $APPLOCALDATA $APPCACHE $APPLOG $APPCONFIG $APPCONFIG/** $APPDATA "
                              "$APPDATA/** $APPLOCALDATA $APPLOCALDATA/** $APPCACHE $APPCACHE/** $APPLOG $APPLOG/**"));
    EXPECT_EQ(acl.global_scopes.at("fs").deny, std::vector<Json>{Json({{"path", "$APPLOCALDATA/EBWebView/**"}})});
    std::vector<std::string> urls;
    for (const auto& e : acl.global_scopes.at("opener").allow) urls.push_back(e.at("url").get<std::string>());
    EXPECT_EQ(urls, words("mailto:* tel:* http://* https://*"));
    EXPECT_TRUE(acl.global_scopes.at("opener").deny.empty());
}

}  // namespace
}  // namespace config
