// The application handle that background threads and command bodies hold
// to reach the pages: events to every window or to one, the windows
// themselves, the main thread, the exit, and the application's folders. The
// web-view layer (GTK and headless backends) implements it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/fw/app_config.h"
#include "platform/fw/window.h"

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

    // The window with `label`; null when there is none.
    virtual WindowPtr get_window(const std::string& label) = 0;
    virtual std::vector<WindowPtr> windows() = 0;
    // Creates a window and its web view from a declaration; `on_navigation`
    // (when set) is asked before each navigation of its page.
    virtual base::Result<WindowPtr> create_window(const WindowConfig& config, NavigationHandler on_navigation) = 0;

    virtual const AppConfig& config() const = 0;

    // Whether the caller runs on the thread of the event loop.
    virtual bool is_main_thread() const = 0;
    // Runs `task` on the main thread: at once when already there, else
    // queued to the event loop.
    virtual void run_on_main_thread(std::function<void()> task) = 0;
    // Asks the application to exit with `code`; the run-event callback may
    // still prevent it.
    virtual void request_exit(int code) = 0;

    // The folder packaged resources are resolved from.
    virtual base::Result<std::filesystem::path> resource_dir() = 0;

    // A registered plugin by name; null when not registered.
    virtual Plugin* plugin(std::string_view name) = 0;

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
    base::json::Json args = base::json::Json::object();
    // The application the calling window belongs to.
    AppHandlePtr app;
};

// The answer to one call: a value, or an error (a text, or a structured
// record for the commands that reject with one).
struct InvokeResponse {
    bool ok = true;
    base::json::Json value;  // the result, or the error
};

using Responder = std::function<void(InvokeResponse)>;

// Receives every IPC call of every page. It answers each call through the
// responder exactly once, at once or later from any thread; a responder
// released unanswered rejects the call with "Command {} not found".
using InvokeHandler = std::function<void(Invocation, Responder)>;

}  // namespace fw
