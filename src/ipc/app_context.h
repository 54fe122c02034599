// The application context as the window layer is built with it: the
// compiled-in configuration turned into window declarations and plugin
// settings, and the handler through which every page call passes the
// permission check before the dispatcher.
#pragma once

#include <memory>

#include "config/app_context.h"
#include "platform/fw/app_config.h"
#include "platform/fw/app_handle.h"

namespace tovrane {

fw::AppConfig to_window_config(const config::ApplicationContext& context);

// Checks each call against the context's tables, then dispatches it.
fw::InvokeHandler make_invoke_handler(std::shared_ptr<const config::ApplicationContext> context);

}  // namespace tovrane
