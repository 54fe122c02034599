// What both backends share: the builder's handlers and plugins, the fan-out
// of window, page-load and run events, the exit request, and the IPC
// responder that answers a released call.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app.h"
#include "webview/core/core_modules.h"
#include "webview/events.h"
#include "webview/resources.h"

namespace fw::detail {

// Handlers that may be added from any thread while others are called: a
// call runs a snapshot, so a handler may add another without deadlock.
template <class Handler>
class HandlerList {
public:
    void add(Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_.push_back(std::move(handler));
    }
    template <class... Args>
    void call(Args&... args) {
        std::vector<Handler> snapshot;
        {
            std::lock_guard lock(mutex_);
            snapshot = handlers_;
        }
        for (auto& h : snapshot) h(args...);
    }

private:
    std::mutex mutex_;
    std::vector<Handler> handlers_;
};

// A window's own event listeners.
using WindowListeners = HandlerList<WindowEventHandler>;

class AppCore {
public:
    AppCore(Builder builder, AppConfig config);

    const AppConfig& config() const { return config_; }
    // A registered plugin, else a core module of that name.
    Plugin* plugin(std::string_view name);
    EventListeners& events() { return events_; }
    ResourceTable& resources() { return resources_; }

    base::Status setup_plugins(const AppHandlePtr& app);
    // The start of a run: creates the windows the configuration marks for
    // creation, runs the set-up hook and reports Ready. A failure of either
    // is a panic.
    void start(const AppHandlePtr& app, RunEventHandler on_run_event);

    void window_created(Window& window);
    void page_load(WebView& view, const PageLoadEvent& event);
    // Passes a window event to the application's listener, the window's own
    // listeners, the plugins and the run-event callback. For CloseRequested,
    // returns whether one of them kept the window open.
    bool window_event(AppHandle& app, Window& window, WindowListeners& own, WindowEvent event);
    // Tells everyone an exit was asked for; true when nobody prevented it.
    bool exit_requested(AppHandle& app, std::optional<int> code);
    void run_event(AppHandle& app, const RunEvent& event);

    void add_menu_handler(MenuEventHandler handler);
    // Passes a chosen menu item to every menu handler.
    void menu_event(AppHandle& app, const MenuEvent& event);

    // Hands a call to the invoke handler. `deliver` gets the one answer; a
    // call the handler releases unanswered (or no handler at all) is
    // rejected with "Command {} not found".
    void invoke(Invocation call, std::function<void(InvokeResponse)> deliver);

private:
    WindowEventHandler window_event_handler_;
    PageLoadHandler page_load_handler_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    InvokeHandler invoke_;
    SetupHook setup_hook_;
    AppConfig config_;
    RunEventHandler on_run_event_;
    HandlerList<MenuEventHandler> menu_handlers_;
    core::CoreModules core_modules_;
    EventListeners events_;
    ResourceTable resources_;
};

}  // namespace fw::detail
