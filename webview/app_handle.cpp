/*
 * Supplies the default behaviour of an application handle that has no windows, and the folder
 * paths that every handle shares. Lookups return null or empty, and operations that need a display
 * return an error, so callers take their normal failure path. Several defaults are built on other
 * virtual methods: a call to a page goes through script evaluation, which looks up the web view,
 * so overriding the lookup is enough to make both work. Folder paths join a per-user base folder
 * with the configured identifier.
 */
#include "webview/app_handle.h"

#include "platform/files/known_folders.h"
#include "platform/process/process_info.h"

namespace fw {
namespace {

// An unresolved base folder becomes an error naming `what`. The path is only composed here;
// nothing is created on disk.
base::Result<std::filesystem::path> under(const std::optional<std::string>& base, const std::string& identifier,
                                          const char* what) {
    if (!base) return base::err(std::string("unknown path: the ") + what + " folder cannot be resolved");
    return std::filesystem::path(*base) / identifier;
}

}  // namespace

base::Status AppHandle::emit_ordered(const std::string& event, const base::json::OrderedJson& payload) {
    return emit(event, base::json::Json(payload));
}

base::Result<std::filesystem::path> AppHandle::app_data_dir() const {
    return under(platform::roaming_app_data_dir(), config().identifier, "data");
}

base::Result<std::filesystem::path> AppHandle::app_local_data_dir() const {
    return under(platform::local_app_data_dir(), config().identifier, "local data");
}

base::Result<std::filesystem::path> AppHandle::app_config_dir() const {
    // Uses the same base as app_data_dir, so both name the same folder and files kept in the two
    // must not share names.
    return under(platform::roaming_app_data_dir(), config().identifier, "configuration");
}

base::Result<std::filesystem::path> AppHandle::app_cache_dir() const {
    return under(platform::cache_dir(), config().identifier, "cache");
}

base::Result<std::filesystem::path> AppHandle::app_log_dir() const {
    auto local = app_local_data_dir();
    // Passes on the local data folder's error unchanged, so the message speaks of "local data" and
    // not of logs.
    if (!local) return local;
    return *local / "logs";
}

// `raw_value` wins whenever it is set, even if `value` is filled too, and is returned as it stands
// without being checked as JSON.
std::string InvokeResponse::value_text() const { return raw_value ? *raw_value : base::json::dump(value); }

}  // namespace fw

// ---- a handle without windows ----

namespace fw {

WindowPtr AppHandle::get_window(const std::string&) { return nullptr; }

WebViewPtr AppHandle::get_webview(const std::string&) { return nullptr; }

std::vector<WindowPtr> AppHandle::windows() { return {}; }

base::Result<WindowPtr> AppHandle::create_window(const WindowConfig& config, NavigationHandler) {
    return base::err("cannot create window " + config.label + ": this application has no windows");
}

base::Status AppHandle::eval_in_window(const std::string& label, const std::string& script) {
    // Goes through the virtual lookup, which finds nothing by default, so without an override this
    // reports an unknown window for every label.
    WebViewPtr view = get_webview(label);
    if (!view) return base::err("window not found: " + label);
    return view->eval(script);
}

base::Status AppHandle::call_page(const std::string& label, std::uint32_t callback, const base::json::Json& value) {
    return eval_in_window(label, callback_script(callback, value));
}

const AppConfig& AppHandle::config() const {
    // Static because the method returns a reference, which must outlive the call; all handles
    // without their own configuration share it.
    static const AppConfig empty;
    return empty;
}

bool AppHandle::is_main_thread() const { return false; }

// Runs the task before returning, on the calling thread, although is_main_thread answers false
// here. A caller holding a lock that the task also takes would deadlock.
void AppHandle::run_on_main_thread(std::function<void()> task) { task(); }

base::Result<std::filesystem::path> AppHandle::resource_dir() {
    // An empty string is how the platform call reports an unknown folder; it must not become a
    // path, since an empty path would resolve against the working directory.
    const std::string dir = platform::executable_dir();
    if (dir.empty()) return base::err("the executable's folder is unknown");
    return std::filesystem::path(dir);
}

Plugin* AppHandle::plugin(std::string_view) { return nullptr; }

// Without menus no menu event can come.
void AppHandle::on_menu_event(MenuEventHandler) {}

base::Status AppHandle::create_tray(TrayConfig) { return base::err("this application has no system tray"); }

bool AppHandle::has_tray(const std::string&) { return false; }

base::Status AppHandle::update_tray(const std::string& id, const TrayChange&) {
    return base::err("there is no tray with id `" + id + "`");
}

bool AppHandle::remove_tray(const std::string&) { return false; }

base::Status AppHandle::show_message_dialog(const MessageDialog&) {
    return base::err("this application cannot show dialogs");
}

void AppHandle::pick_folder(std::function<void(std::optional<std::string>)> done) {
    FileDialog dialog;
    dialog.directory = true;
    dialog.parent = "main";
    choose_files(dialog, [done = std::move(done)](base::Result<std::optional<std::vector<std::string>>> chosen) {
        if (!chosen) return;  // no chooser: dropped, as the caller expects
        std::optional<std::string> path;
        // A cancelled chooser and an empty list both leave `path` unset, so `done` receives none;
        // of several entries only the first is passed on.
        if (*chosen && !(*chosen)->empty()) path = (*chosen)->front();
        done(std::move(path));
    });
}

void AppHandle::choose_files(const FileDialog&, FileChoice done) {
    // Answers before returning, on the caller's thread. pick_folder receives this error in its
    // callback and drops its own `done`.
    done(base::err("this application cannot show dialogs"));
}

void AppHandle::ask(const QuestionDialog&, ButtonChoice done) { done(base::err("this application cannot show dialogs")); }

// Succeeds at once, since without a display there are no requests to wait for.
base::Status AppHandle::sync_display() { return {}; }

base::Status AppHandle::emit_to_target(const EventTarget& target, const std::string& event,
                                       const base::json::Json& payload) {
    switch (target.kind) {
        case EventTarget::Kind::Any: return emit(event, payload);
        case EventTarget::Kind::App: return {};
        // Every kind other than Any and App is addressed by its label alone, so the kind itself is
        // lost; a handle that must tell such kinds apart has to override this.
        default: return emit_to(target.label, event, payload);
    }
}

EventListeners* AppHandle::event_listeners() { return nullptr; }

ResourceTable* AppHandle::resources() { return nullptr; }

base::Result<std::string> AppHandle::web_view_version() { return base::err("this application has no web view"); }

base::Result<PhysicalPosition> AppHandle::cursor_position() { return base::err("this application has no display"); }

}  // namespace fw
