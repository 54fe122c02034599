// The application handle that background threads and command bodies hold
// to reach the pages: events to every window or to one, the windows
// themselves, the main thread, the exit, and the application's folders. The
// web-view layer (GTK and headless backends) implements it.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "webview/app_config.h"
#include "webview/dialogs.h"
#include "webview/events.h"
#include "webview/menu.h"
#include "webview/resources.h"
#include "webview/webview.h"
#include "webview/window.h"

namespace fw {

class Plugin;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Emits `event` with `payload` to every window.
    virtual base::Status emit(const std::string& event, const base::json::Json& payload) = 0;
    // Emits `event` to the window with `label` only.
    virtual base::Status emit_to(const std::string& label, const std::string& event,
                                 const base::json::Json& payload) = 0;
    // Emits a record whose keys keep their declared order to every window.
    // By default it goes through `emit` with its keys sorted; handles that
    // write the payload out as text keep the order.
    virtual base::Status emit_ordered(const std::string& event, const base::json::OrderedJson& payload);
    // Emits `event` to the listeners `target` reaches (and to those that
    // listen to any target). By default: Any goes through `emit`, a target
    // with a label through `emit_to`, App to nobody.
    virtual base::Status emit_to_target(const EventTarget& target, const std::string& event,
                                        const base::json::Json& payload);

    // Asks the application to exit with `code`; the run-event callback may
    // still prevent it.
    virtual void request_exit(int code) = 0;

    // What follows has defaults for a handle without windows (a command-line
    // tool, a test that only records events); the window layer overrides it.

    // The window with `label`; null when there is none.
    virtual WindowPtr get_window(const std::string& label);
    // The web view of the window with `label`; null when there is none.
    virtual WebViewPtr get_webview(const std::string& label);
    virtual std::vector<WindowPtr> windows();
    // Creates a window and its web view from a declaration; `on_navigation`
    // (when set) is asked before each navigation of its page.
    virtual base::Result<WindowPtr> create_window(const WindowConfig& config, NavigationHandler on_navigation);

    // Runs `script` in the page of the window with `label`; an error when
    // that window does not exist or the script could not be run.
    virtual base::Status eval_in_window(const std::string& label, const std::string& script);
    // Calls the page's callback `callback` in the window with `label` with
    // `value`; by default through `eval_in_window`.
    virtual base::Status call_page(const std::string& label, std::uint32_t callback, const base::json::Json& value);

    virtual const AppConfig& config() const;

    // Whether the caller runs on the thread of the event loop.
    virtual bool is_main_thread() const;
    // Runs `task` on the main thread: at once when already there, else
    // queued to the event loop. Without an event loop: at once.
    virtual void run_on_main_thread(std::function<void()> task);

    // The folder packaged resources are resolved from; by default the
    // executable's folder.
    virtual base::Result<std::filesystem::path> resource_dir();

    // A registered plugin by name; null when not registered.
    virtual Plugin* plugin(std::string_view name);

    // Adds a handler for the menu events of every menu and tray menu.
    virtual void on_menu_event(MenuEventHandler handler);
    // Puts an icon in the system tray; the application keeps it until it
    // ends or removes it. A tray of the same id is replaced. Fails when the
    // desktop has no tray to put it in.
    virtual base::Status create_tray(TrayConfig config);
    // Whether a tray of `id` is there.
    virtual bool has_tray(const std::string& id);
    // Whether a tray host shows the tray of `id` now: a tray waits for its
    // host, and the host may go away. By default, whether it is there.
    virtual bool tray_shown(const std::string& id) { return has_tray(id); }
    // Changes the tray of `id`; fails when there is none.
    virtual base::Status update_tray(const std::string& id, const TrayChange& change);
    // Takes the tray of `id` away; false when there was none.
    virtual bool remove_tray(const std::string& id);
    // Shows a message with one OK button and returns without waiting for it.
    virtual base::Status show_message_dialog(const MessageDialog& dialog);
    // Shows the folder chooser (no title, filter or start folder) over
    // window "main". `done` gets the chosen folder's path as the system's
    // bytes, or none when the user cancelled; a chooser that goes away
    // unanswered, or cannot be shown, drops `done` without calling it.
    void pick_folder(std::function<void(std::optional<std::string>)> done);
    // Shows the file chooser and returns at once; `done` is called once with
    // the answer, or dropped when the chooser goes away unanswered.
    virtual void choose_files(const FileDialog& dialog, FileChoice done);
    // Shows a message with buttons and returns at once; `done` as above.
    virtual void ask(const QuestionDialog& dialog, ButtonChoice done);
    // Waits until the display server has carried out every request sent so
    // far (window maps and unmaps among them).
    virtual base::Status sync_display();

    // The listeners the pages registered through the event commands, and
    // the objects they hold by number; none without pages.
    virtual EventListeners* event_listeners();
    virtual ResourceTable* resources();
    // The version of the web view the pages run in.
    virtual base::Result<std::string> web_view_version();
    // Where the pointer is on the screen.
    virtual base::Result<PhysicalPosition> cursor_position();

    // Per-application folders, named after the identifier inside the user's
    // roaming data, local data, configuration and cache folders.
    base::Result<std::filesystem::path> app_data_dir() const;
    base::Result<std::filesystem::path> app_local_data_dir() const;
    base::Result<std::filesystem::path> app_config_dir() const;
    base::Result<std::filesystem::path> app_cache_dir() const;
    base::Result<std::filesystem::path> app_log_dir() const;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// One IPC call as the page made it.
struct Invocation {
    std::string window;   // label of the calling window
    std::string origin;   // URL of the calling frame
    std::string command;  // command name or "plugin:{module}|{command}"
    // The arguments object, or a binary value when the page sent raw bytes.
    base::json::Json args = base::json::Json::object();
    // The application the calling window belongs to.
    AppHandlePtr app{};
    // The call's headers (a command that takes its body as raw bytes reads
    // its other arguments from them).
    std::map<std::string, std::string> headers{};
    // The command scopes of the grants that admitted the call, filled in by
    // the permission check for the plugin that serves it.
    std::vector<std::uint64_t> scopes{};
};

// The answer to one call: a value, or an error (a text, or a structured
// record for the commands that reject with one). Ordered, so that a record
// reaches the page with its keys in the order it declares them; a sorted
// `Json` converts implicitly and keeps its sorted order.
struct InvokeResponse {
    InvokeResponse() = default;
    InvokeResponse(bool ok_, base::json::OrderedJson value_) : ok(ok_), value(std::move(value_)) {}

    bool ok = true;
    base::json::OrderedJson value;  // the result, or the error
    // A success already written as JSON text (large answers, such as a
    // file's bytes, skip building a tree); when set it stands for `value`.
    std::optional<std::string> raw_value{};

    // The answer's JSON text.
    std::string value_text() const;
};

using Responder = std::function<void(InvokeResponse)>;

// Receives every IPC call of every page. It answers each call through the
// responder exactly once, at once or later from any thread; a responder
// released unanswered rejects the call with "Command {} not found".
using InvokeHandler = std::function<void(Invocation, Responder)>;

}  // namespace fw
