/*
 * Builds the table of permission manifests that capabilities are resolved against. Most framework
 * modules come from compact word lists and one naming rule, an allow- and a deny- permission per
 * command; the file plugin, the application's own commands and a few dialog and opener entries are
 * added by hand. Sets refer to their members by name only, so the order in which members and sets
 * are defined does not matter, and a wrong name shows up when a capability that uses it is
 * resolved. Where an identifier is added twice, the later definition replaces the earlier one.
 */
#include "config/permissions.h"

#include <algorithm>
#include <array>

namespace config {
namespace {

// Splits on spaces; repeated, leading or trailing spaces produce no empty words, and empty text
// gives an empty list.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        // After the last word find returns npos, which min turns into the text's length. start
        // then moves one past the end, and the loop stops.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Commands are written with underscores and permission identifiers with hyphens: "read_text_file"
// becomes "read-text-file".
std::string kebab(std::string_view snake) {
    std::string out(snake);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Adjacent literals are joined without a separator, so each line but the last must end in a space,
// or its last name would fuse with the first of the next line. A name added here gets a permission
// in own_manifest and, through main_capability, a grant for the main window.
constexpr std::string_view OWN_COMMANDS =
    "abort_update_download acknowledge_native_meeting_recording cancel_screen_capture "
    "capture_composer_screenshot capture_screen check_custom_telegram_path check_for_update "
    "check_system_permissions clear_startup_metrics confirm_usage_flush consume_relaunch_error "
    "copy_file_to_clipboard delete_token detect_telegram_desktop discard_native_meeting_recording "
    "file_exists_custom file_stat_custom finalize_native_meeting_recording finish_update_download "
    "get_app_info get_bundled_skills_dir get_data_directory get_host_os "
    "get_meeting_call_detection_snapshot get_memory_directory get_power_status get_server_status "
    "get_storage_directory get_system_locale home_dir_custom list_native_meeting_recordings "
    "list_workspace_artifacts load_token mkdir_custom open_path_custom open_system_settings "
    "open_url_custom pick_folder_dialog poll_native_meeting_recording poll_update_download_progress "
    "print_pdf_from_url read_file_custom read_pending_usage read_startup_metrics read_startup_timeline "
    "read_text_file_custom register_screen_capture_shortcut register_voice_input_shortcut relaunch_app "
    "remove_file_custom request_accessibility_access request_folder_access request_microphone_access "
    "request_notification_access request_screen_recording_access request_system_audio_access "
    "reset_tcc_permission restart_app restart_for_update restart_server reveal_item_in_dir_custom "
    "save_pending_usage save_token screen_capture_capabilities send_notification set_prevent_sleep "
    "start_native_meeting_recording start_update_download stop_native_meeting_recording "
    "test_global_shortcut unregister_screen_capture_shortcut unregister_voice_input_shortcut "
    "write_text_file_custom";

// A framework module that follows the naming rule: an allow- and a deny-
// permission per command. `defaults` "*" stands for every allow- permission
// in command order. Only the commands named somewhere in our grants or
// refusals are carried; the framework offers more in some modules.
struct RuleModule {
    std::string_view name;
    // Command names with underscores, separated by spaces.
    std::string_view commands;
    // Permission identifiers with hyphens, separated by spaces, or "*". An empty text gives a
    // default set without members, which resolves to nothing instead of raising a panic.
    std::string_view defaults;
};

// The stated size must equal the number of rows. One too large would still compile and leave rows
// with an empty name, which would end up in the manifest table. A command that is missing from a
// module's defaults, such as create_webview_window, has to be granted by its own name.
constexpr std::array<RuleModule, 17> RULE_MODULES{{
    {"core:app",
     "version name shell_version identifier bundle_type register_listener remove_listener "
     "supports_multiple_windows exit",
     "allow-version allow-name allow-shell-version allow-identifier allow-bundle-type "
     "allow-register-listener allow-remove-listener allow-supports-multiple-windows"},
    {"core:event", "listen unlisten emit emit_to", "*"},
    {"core:image", "new from_bytes from_path rgba size", "*"},
    {"core:menu",
     "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
     "set_as_window_menu text set_text is_enabled set_enabled set_accelerator "
     "set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp is_checked set_checked set_icon",
     "*"},
    {"core:path", "resolve_directory resolve normalize join dirname extname basename is_absolute", "*"},
    {"core:resources", "close", "*"},
    {"core:tray",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
     "set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click",
     "*"},
    {"core:webview",
     "get_all_webviews webview_position webview_size internal_toggle_devtools create_webview_window "
     "set_webview_size",
     "allow-get-all-webviews allow-webview-position allow-webview-size allow-internal-toggle-devtools"},
    {"core:window",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
     "is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable "
     "is_closable is_visible is_enabled title current_monitor primary_monitor monitor_from_point "
     "available_monitors cursor_position theme is_always_on_top activity_name scene_identifier "
     "internal_toggle_maximize set_focus show hide minimize set_position set_size start_dragging close "
     "set_title",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position allow-inner-size "
     "allow-outer-size allow-is-fullscreen allow-is-minimized allow-is-maximized allow-is-focused "
     "allow-is-decorated allow-is-resizable allow-is-maximizable allow-is-minimizable allow-is-closable "
     "allow-is-visible allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
     "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme "
     "allow-is-always-on-top allow-activity-name allow-scene-identifier allow-internal-toggle-maximize"},
    {"deep-link", "get_current", "allow-get-current"},
    {"dialog", "message open save", "allow-message allow-save allow-open"},
    {"global-shortcut", "is_registered register unregister", ""},
    {"notification",
     "is_permission_granted request_permission notify register_action_types register_listener "
     "remove_listener cancel get_pending remove_active get_active check_permissions show batch "
     "list_channels delete_channel create_channel permission_state",
     "*"},
    {"opener", "open_url reveal_item_in_dir", "allow-open-url allow-reveal-item-in-dir allow-default-urls"},
    {"shell", "open", "allow-open"},
    {"store", "load get_store set get has delete clear reset keys values entries length reload save", "*"},
    {"window-state", "filename restore_state save_window_state", "*"},
}};

// Full names, because the members live in other manifests; the "core" manifest holds nothing but
// this default set.
constexpr std::string_view CORE_DEFAULTS =
    "core:path:default core:event:default core:window:default core:webview:default core:app:default "
    "core:image:default core:resources:default core:menu:default core:tray:default";

// Each of these gets an allow- and a deny- permission by the naming rule; fs_manifest then
// replaces two of the allow- ones with wider versions.
constexpr std::string_view FS_COMMANDS =
    "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
    "read_text_file_lines read_text_file_lines_next remove rename seek size "
    "start_accessing_security_scoped_resource stat stop_accessing_security_scoped_resource truncate "
    "unwatch watch write write_file write_text_file";

// Folder names of the file plugin's scope permissions and sets.
constexpr std::string_view FS_FOLDERS =
    "app appcache appconfig appdata applocaldata applog audio cache config data desktop document "
    "download exe font home localdata log picture public resource runtime temp template video";

// The per-application folders that "app" stands for, in their order.
constexpr std::string_view APP_FOLDER_VARIABLES = "$APPCONFIG $APPDATA $APPLOCALDATA $APPCACHE $APPLOG";

// Split at spaces like the other lists, so no pattern in it may contain one.
constexpr std::string_view LINUX_WEBVIEW_DATA =
    "$APPLOCALDATA/CacheStorage/** $APPLOCALDATA/cookies $APPLOCALDATA/hsts-storage.sqlite "
    "$APPLOCALDATA/serviceworkers/** $APPLOCALDATA/WebKitCache/** $APPLOCALDATA/databases/** "
    "$APPLOCALDATA/localstorage/** $APPLOCALDATA/mediakeys/** $APPLOCALDATA/storage/**";

// Leaves the scope lists and the platform list unset, so the permission applies on every platform
// and limits no paths by itself.
PermissionDef command_permission(std::string id, std::vector<std::string> allow, std::vector<std::string> deny) {
    PermissionDef def;
    def.identifier = std::move(id);
    def.allow = std::move(allow);
    def.deny = std::move(deny);
    return def;
}

// Replaces an existing permission with the same identifier. fs_manifest relies on this to widen
// entries made by the naming rule.
void add(PermissionManifest& m, PermissionDef def) {
    // Copied first, because def is moved from in the next statement.
    const std::string id = def.identifier;
    m.permissions.insert_or_assign(id, std::move(def));
}

// Members are not checked here; an unknown one raises a panic when the set is resolved.
void add_set(PermissionManifest& m, std::string id, std::vector<std::string> members) {
    m.sets.insert_or_assign(id, PermissionSet{id, "", std::move(members)});
}

// Wraps each pattern as {"path": pattern}, one of the forms that a scope list may hold.
std::vector<Json> path_entries(const std::vector<std::string>& paths) {
    std::vector<Json> out;
    for (const auto& p : paths) out.push_back(Json{{"path", p}});
    return out;
}

// Has paths but no commands, so the Resolver files it under the plugin's global scope instead of
// giving it a scope number.
PermissionDef scope_permission(std::string id, const std::vector<std::string>& paths) {
    PermissionDef def;
    def.identifier = std::move(id);
    def.scope_allow = path_entries(paths);
    return def;
}

// The identifier is hyphenated while the command keeps its underscores: "read_dir" yields
// "allow-read-dir" and "deny-read-dir", both about the command "read_dir".
void add_rule_pairs(PermissionManifest& m, const std::vector<std::string>& commands) {
    for (const auto& c : commands) {
        add(m, command_permission("allow-" + kebab(c), {c}, {}));
        add(m, command_permission("deny-" + kebab(c), {}, {c}));
    }
}

// Expands one row of the module table. For "core:event", whose defaults are "*", the default set
// becomes allow-listen, allow-unlisten, allow-emit and allow-emit-to.
PermissionManifest rule_module(const RuleModule& module) {
    PermissionManifest m;
    const auto commands = words(module.commands);
    add_rule_pairs(m, commands);
    PermissionSet defaults{"default", "", {}};
    if (module.defaults == "*") {
        for (const auto& c : commands) defaults.members.push_back("allow-" + kebab(c));
    } else {
        defaults.members = words(module.defaults);
    }
    m.default_set = std::move(defaults);
    return m;
}

// Scope permissions of one folder name: the folder and its direct entries,
// the folder alone, the folder and everything below it.
void add_fs_folder(PermissionManifest& m, const std::string& folder) {
    // "app" stands for five variables; another name becomes its own variable in capitals, so
    // "home" gives "$HOME".
    const std::vector<std::string> vars =
        folder == "app" ? words(APP_FOLDER_VARIABLES) : std::vector<std::string>{"$" + [&] {
            std::string up = folder;
            std::transform(up.begin(), up.end(), up.begin(), [](unsigned char ch) { return std::toupper(ch); });
            return up;
        }()};
    std::vector<std::string> plain, index, recursive;
    for (const auto& v : vars) {
        plain.insert(plain.end(), {v, v + "/*"});
        index.push_back(v);
        recursive.insert(recursive.end(), {v, v + "/**"});
    }
    add(m, scope_permission("scope-" + folder, plain));
    add(m, scope_permission("scope-" + folder + "-index", index));
    add(m, scope_permission("scope-" + folder + "-recursive", recursive));

    // Each set pairs a group of commands with one of the scopes above. The names have no colon, so
    // they are looked up in this same manifest. "write-all" is added only after the folders have
    // been handled, which works because names are resolved later.
    const std::string p = "allow-" + folder;
    add_set(m, p + "-meta", {"read-meta", "scope-" + folder + "-index"});
    add_set(m, p + "-meta-recursive", {"read-meta", "scope-" + folder + "-recursive"});
    add_set(m, p + "-read", {"read-all", "scope-" + folder});
    add_set(m, p + "-read-recursive", {"read-all", "scope-" + folder + "-recursive"});
    add_set(m, p + "-write", {"write-all", "scope-" + folder});
    add_set(m, p + "-write-recursive", {"write-all", "scope-" + folder + "-recursive"});
}

// The rule-made pairs must come first, since the two hand-written permissions after them reuse
// identifiers and would otherwise be overwritten.
PermissionManifest fs_manifest() {
    PermissionManifest m;
    add_rule_pairs(m, words(FS_COMMANDS));
    // Replaces the rule-made permission so that one grant covers both commands, the second being a
    // separate command with its own key. The deny- permission still names just the first.
    add(m, command_permission("allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}, {}));
    // Also admits open and write, so "fs:allow-write-file" leads to grants under three command
    // keys.
    add(m, command_permission("allow-write-file", {"write_file", "open", "write"}, {}));

    // A single permission with many commands and not a set, so a scope granted with it gets one
    // number shared by all of them.
    add(m, command_permission("read-all",
                              words("read_dir read_file read open read_text_file read_text_file_lines "
                                    "read_text_file_lines_next seek stat lstat fstat exists watch unwatch"),
                              {}));
    add(m, command_permission("read-dirs", words("read_dir stat lstat fstat exists"), {}));
    add(m, command_permission("read-files",
                              words("read_file read open read_text_file read_text_file_lines "
                                    "read_text_file_lines_next seek stat lstat fstat exists"),
                              {}));
    // Of the read groups defined here, this is the one that includes size.
    add(m, command_permission("read-meta", words("read_dir stat lstat fstat exists size"), {}));

    // Denied paths without commands: once resolved, they belong to the file plugin's global scope
    // and so hold for every window. Both platform versions are always defined, and the Resolver
    // picks by the platform list.
    PermissionDef windows_data{"deny-webview-data-windows", {}, {}, std::nullopt,
                               path_entries({"$APPLOCALDATA/EBWebView/**"}), std::vector<int>{PLATFORM_WINDOWS}};
    PermissionDef linux_data{"deny-webview-data-linux", {}, {}, std::nullopt,
                             path_entries(words(LINUX_WEBVIEW_DATA)), std::vector<int>{PLATFORM_LINUX}};
    add(m, std::move(windows_data));
    add(m, std::move(linux_data));
    // Has neither commands nor paths, so resolving it adds no grant and no scope entry.
    add(m, PermissionDef{"scope", {}, {}, std::nullopt, std::nullopt, std::nullopt});

    // Each of the 25 folder names adds three scope permissions and six sets, which makes 75
    // permissions and 150 sets.
    for (const auto& folder : words(FS_FOLDERS)) add_fs_folder(m, folder);

    // The two members end up in different tables: mkdir is granted without a scope number, and the
    // five application folders go to the plugin's global scope.
    add_set(m, "create-app-specific-dirs", {"allow-mkdir", "scope-app-index"});
    add_set(m, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});
    add_set(m, "read-app-specific-dirs-recursive",
            words("allow-read-dir allow-read-file allow-read-text-file allow-read-text-file-lines "
                  "allow-read-text-file-lines-next allow-exists scope-app-recursive"));
    // allow-mkdir must stay first, because "write-files" is made from this list by leaving out the
    // first entry.
    const auto write_all = words(
        "allow-mkdir allow-create allow-copy-file allow-remove allow-rename allow-truncate allow-ftruncate "
        "allow-write allow-write-file allow-write-text-file");
    add_set(m, "write-all", write_all);
    // Nine of the ten members: everything in "write-all" except creating folders.
    add_set(m, "write-files", std::vector<std::string>(write_all.begin() + 1, write_all.end()));

    // What "fs:default" grants: creating the application's folders, reading in them at any depth,
    // and the denial of the web view's own data.
    m.default_set = PermissionSet{
        "default", "", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}};
    return m;
}

// Has allow- permissions only and no default set, so granting a bare "default" would raise a
// panic.
PermissionManifest own_manifest() {
    PermissionManifest m;
    for (const auto& c : own_command_names()) add(m, command_permission(allow_identifier(c), {c}, {}));
    return m;
}

// The departures of the dialog and opener manifests from the naming rule.
void add_dialog_aliases(PermissionManifest& m) {
    // "ask" and "confirm" are extra names for the message command. Granting "dialog:allow-ask"
    // puts its grants under "plugin:dialog|message", the same key as "dialog:allow-message".
    for (const char* alias : {"ask", "confirm"}) {
        add(m, command_permission(std::string("allow-") + alias, {"message"}, {}));
        add(m, command_permission(std::string("deny-") + alias, {}, {"message"}));
    }
}

// Supplies the allow-default-urls member that the opener's default list names; without it,
// resolving "opener:default" would raise a panic. It has no commands, so the patterns go to the
// opener's global scope.
void add_opener_default_urls(PermissionManifest& m) {
    PermissionDef urls;
    urls.identifier = "allow-default-urls";
    // The optional must hold a list before the loop appends to it through ->.
    urls.scope_allow = std::vector<Json>{};
    for (const auto& u : words("mailto:* tel:* http://* https://*")) urls.scope_allow->push_back(Json{{"url", u}});
    add(m, std::move(urls));
}

}  // namespace

// Split once on first use. own_manifest and main_capability both walk this list, so each name
// granted there has its permission.
const std::vector<std::string>& own_command_names() {
    static const std::vector<std::string> names = words(OWN_COMMANDS);
    return names;
}

// Used both to define the own permissions and to grant them, which keeps the two spellings the
// same.
std::string allow_identifier(std::string_view command) { return "allow-" + kebab(command); }

// The form under which grants are stored, so a call must be looked up with the same text.
// "core:window" with "set_focus" gives "plugin:window|set_focus"; an own command keeps its bare
// name.
std::string command_key(std::string_view manifest, std::string_view command) {
    if (manifest == APP_MANIFEST) return std::string(command);
    std::string_view module = manifest;
    if (module.starts_with("core:")) module.remove_prefix(5);
    return "plugin:" + std::string(module) + "|" + std::string(command);
}

// The rule modules must be in the table before the dialog and opener additions, since at() throws
// for a missing name. "fs" is not among the rule modules and is added whole. emplace keeps the
// first entry for a name, so a second manifest of the same name would be ignored.
ManifestTable build_manifest_table() {
    ManifestTable table;
    table.emplace(std::string(APP_MANIFEST), own_manifest());
    PermissionManifest core;
    core.default_set = PermissionSet{"default", "", words(CORE_DEFAULTS)};
    table.emplace("core", std::move(core));
    for (const auto& module : RULE_MODULES) table.emplace(std::string(module.name), rule_module(module));
    add_dialog_aliases(table.at("dialog"));
    add_opener_default_urls(table.at("opener"));
    table.emplace("fs", fs_manifest());
    return table;
}

}  // namespace config
