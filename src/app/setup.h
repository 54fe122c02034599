// The set-up hook: opens window "main" and starts everything that runs
// beside the event loop, in a fixed order (the handle is stored before any
// thread that emits starts; the window exists before its geometry check and
// before the navigation thread looks for it).
#pragma once

#include <functional>

#include "base/result.h"
#include "webview/app_handle.h"
#include "src/app/loading_page.h"

namespace tovrane {

struct SetupOptions {
    NavigationTimings navigation;
    // The server start thread's body; by default the server supervision's
    // production start. Tests that must not start a server put their own.
    std::function<void(const fw::AppHandlePtr&)> start_server;
    // Who holds the server port; empty: the server supervision's judgement.
    ServerPortCheck server_port;
};

// Fails only when window "main" cannot be created.
base::Status setup_app(const fw::AppHandlePtr& app, const SetupOptions& options = {});

}  // namespace tovrane
