// The set-up hook: opens window "main" and starts everything that runs
// beside the event loop, in a fixed order (the handle is stored before any
// thread that emits starts; the window exists before its geometry check and
// before the navigation thread looks for it).
#pragma once

#include "base/result.h"
#include "platform/fw/app_handle.h"
#include "src/loading_page.h"
#include "src/server_state.h"

namespace tovrane {

struct SetupOptions {
    NavigationTimings navigation;
    LoadingStatusTimings loading_status;
    ReadinessTimings readiness;
};

// Fails only when window "main" cannot be created.
base::Status setup_app(const fw::AppHandlePtr& app, const SetupOptions& options = {});

}  // namespace tovrane
