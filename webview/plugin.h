// A plugin of the web-view layer: registered on the builder in order, set up
// when the application is built, and told about windows and run events.
#pragma once

#include <string_view>

#include "base/result.h"
#include "webview/app_handle.h"

namespace fw {

struct RunEvent;

class Plugin {
public:
    virtual ~Plugin() = default;

    virtual std::string_view name() const = 0;
    // Called once while the application is built; an error fails the build.
    virtual base::Status setup(const AppHandlePtr& app) {
        (void)app;
        return {};
    }
    // A window was created and is about to be shown.
    virtual void on_window_created(Window& window) { (void)window; }
    virtual void on_window_event(Window& window, const WindowEvent& event) {
        (void)window;
        (void)event;
    }
    virtual void on_run_event(AppHandle& app, const RunEvent& event) {
        (void)app;
        (void)event;
    }
    // A page called "plugin:{name}|{command}" and the permission check let
    // it pass. Returns false when the plugin has no such command (`respond`
    // is left alone then).
    virtual bool handle_command(std::string_view command, const Invocation& call, Responder& respond) {
        (void)command;
        (void)call;
        (void)respond;
        return false;
    }
};

}  // namespace fw
