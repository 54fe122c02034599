// webview: the web-view application framework on top of platform/: app,
// windows, IPC bridge, events, menus, trays, dialogs; plugins/ (one pair per
// plugin), core/ (the core modules), and the backends gtk/ and headless/.
// It includes only base/ and platform/.
//
// Building and running an application of the web-view layer. The builder
// collects the handlers and plugins; a backend (GTK, headless) builds the
// application from it, and the application runs its event loop on the
// calling thread, which becomes the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "webview/app_config.h"
#include "webview/app_handle.h"
#include "webview/plugin.h"
#include "webview/window.h"

namespace fw {

struct RunEvent {
    enum class Kind {
        Ready,          // the set-up hook has run
        ExitRequested,  // an exit was asked for; may be prevented
        Exit,           // the event loop is about to end
        WindowEvent,    // an event of window `label`
    };
    Kind kind = Kind::Ready;
    // ExitRequested: the code asked for; none when the last window closed.
    std::optional<int> code;
    std::string label;
    fw::WindowEvent window_event;

    // ExitRequested: keeps the application running.
    void prevent_exit() const {
        if (exit_prevented) *exit_prevented = true;
    }
    std::shared_ptr<bool> exit_prevented;
};

using PageLoadHandler = std::function<void(WebView&, const PageLoadEvent&)>;
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;
// Runs once on the main thread when the event loop starts; an error is fatal.
using SetupHook = std::function<base::Status(const AppHandlePtr&)>;

class Builder {
public:
    // Every event of every window.
    Builder& on_window_event(WindowEventHandler handler);
    // Start and end of every page load of every window.
    Builder& on_page_load(PageLoadHandler handler);
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);

    // What the backends build from.
    WindowEventHandler window_event_handler;
    PageLoadHandler page_load_handler;
    std::vector<std::unique_ptr<Plugin>> plugins;
    InvokeHandler invoke;
    SetupHook setup_hook;
};

class App {
public:
    virtual ~App() = default;

    virtual AppHandlePtr handle() = 0;

    // Creates the windows the configuration marks for creation, runs the
    // set-up hook, then the event loop until the application exits; returns
    // the exit code. A panic in a handler ends the loop and comes out here.
    virtual int run_return(RunEventHandler on_run_event) = 0;

    // Runs the application and ends the process with its exit code.
    [[noreturn]] void run(RunEventHandler on_run_event);
};

}  // namespace fw
