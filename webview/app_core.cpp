/*
 * Routes what happens in an application to whoever registered for it. The handlers and plugins are
 * moved out of the builder once, and window, page-load, run and menu events then fan out to them
 * in a fixed order. Events that can be refused carry a shared flag, which is read back after
 * everyone has been called. IPC calls go to a single invoke handler through a reply object that
 * delivers one answer, whatever the handler does with its responder.
 */
#include "webview/app_core.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/panic.h"

namespace fw::detail {
namespace {

// Holds one call's delivery; whoever releases the last copy of an
// unanswered responder rejects the call, so no page promise waits forever.
class Reply {
public:
    Reply(std::string command, std::function<void(InvokeResponse)> deliver)
        : command_(std::move(command)), deliver_(std::move(deliver)) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        // The exchange lets exactly one caller through, so an answer given earlier suppresses this
        // rejection, and of two threads answering at once only the first delivers.
        if (!answered_.exchange(true)) {
            deliver_(InvokeResponse{false, fmt::format("Command {} not found", command_)});
        }
    }
    void answer(InvokeResponse response) {
        if (!answered_.exchange(true)) deliver_(std::move(response));
    }

private:
    std::string command_;
    std::function<void(InvokeResponse)> deliver_;
    std::atomic<bool> answered_{false};
};

}  // namespace

AppCore::AppCore(Builder builder, AppConfig config)
    : window_event_handler_(std::move(builder.window_event_handler)),
      page_load_handler_(std::move(builder.page_load_handler)),
      plugins_(std::move(builder.plugins)),
      invoke_(std::move(builder.invoke)),
      setup_hook_(std::move(builder.setup_hook)),
      config_(std::move(config)) {}

// Registered plugins are searched first, so one that bears a core module's name hides that module.
Plugin* AppCore::plugin(std::string_view name) {
    for (auto& p : plugins_) {
        if (p->name() == name) return p.get();
    }
    return core_modules_.find(name);
}

base::Status AppCore::setup_plugins(const AppHandlePtr& app) {
    for (auto& p : plugins_) {
        // Stops at the first failure: plugins set up before it stay set up, and later ones are not
        // tried.
        if (auto st = p->setup(app); !st) {
            return base::err(fmt::format("plugin {} failed to initialize: {}", p->name(), st.error()));
        }
    }
    return {};
}

void AppCore::start(const AppHandlePtr& app, RunEventHandler on_run_event) {
    // Stored before any window is created, so that events raised during creation already reach the
    // callback.
    on_run_event_ = std::move(on_run_event);
    for (const auto& window : config_.windows) {
        if (!window.create) continue;
        if (auto w = app->create_window(window, nullptr); !w) {
            base::panic(fmt::format("failed to create window `{}`: {}", window.label, w.error()));
        }
    }
    if (setup_hook_) {
        if (auto st = setup_hook_(app); !st) base::panic(fmt::format("Failed to setup app: {}", st.error()));
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    run_event(*app, ready);
}

void AppCore::window_created(Window& window) {
    for (auto& p : plugins_) p->on_window_created(window);
}

void AppCore::page_load(WebView& view, const PageLoadEvent& event) {
    // What the leaving page registered and held goes with it: a new page
    // numbers its callbacks anew.
    if (event.kind == PageLoadEvent::Kind::Started) {
        // Keyed by the view's label, so the pages of other windows keep their listeners and
        // resources.
        events_.forget(view.label());
        resources_.forget(view.label());
    }
    if (page_load_handler_) page_load_handler_(view, event);
}

bool AppCore::window_event(AppHandle& app, Window& window, WindowListeners& own, WindowEvent event) {
    // Copies of the event share this one flag, so a refusal made on the copy inside the run event
    // is seen here too. A refusal does not cut the round short: the remaining listeners are still
    // called.
    auto prevented = std::make_shared<bool>(false);
    event.close_prevented = prevented;
    if (event.kind == WindowEvent::Kind::Destroyed) {
        // Cleared before the handlers run, so they already find the window's page state gone.
        // Unlike a page load, destruction also drops the window's bridge entry.
        events_.forget(window.label());
        events_.forget_bridge(window.label());
        resources_.forget(window.label());
    }
    if (window_event_handler_) window_event_handler_(window, event);
    own.call(window, event);
    for (auto& p : plugins_) p->on_window_event(window, event);
    RunEvent run;
    run.kind = RunEvent::Kind::WindowEvent;
    run.label = window.label();
    run.window_event = event;
    run_event(app, run);
    return *prevented;
}

bool AppCore::exit_requested(AppHandle& app, std::optional<int> code) {
    auto prevented = std::make_shared<bool>(false);
    RunEvent run;
    run.kind = RunEvent::Kind::ExitRequested;
    run.code = code;
    run.exit_prevented = prevented;
    run_event(app, run);
    return !*prevented;
}

void AppCore::run_event(AppHandle& app, const RunEvent& event) {
    // Plugins see a run event before the application's callback does.
    for (auto& p : plugins_) p->on_run_event(app, event);
    if (on_run_event_) on_run_event_(app, event);
}

void AppCore::add_menu_handler(MenuEventHandler handler) { menu_handlers_.add(std::move(handler)); }

void AppCore::menu_event(AppHandle& app, const MenuEvent& event) { menu_handlers_.call(app, event); }

void AppCore::invoke(Invocation call, std::function<void(InvokeResponse)> deliver) {
    // Copies the command name, which the rejection text needs, before `call` is moved into the
    // handler below. The reply sits behind a shared pointer because std::function requires a
    // copyable callable and Reply is not one.
    auto reply = std::make_shared<Reply>(call.command, std::move(deliver));
    if (!invoke_) return;  // the reply rejects the call as it goes
    Responder responder = [reply](InvokeResponse response) { reply->answer(std::move(response)); };
    invoke_(std::move(call), std::move(responder));
}

}  // namespace fw::detail
