// The application context as the window layer is built with it: the
// compiled-in configuration turned into window declarations and plugin
// settings, and the handler through which every page call passes the
// permission check before the dispatcher.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/app_context.h"
#include "webview/app_config.h"
#include "webview/app_handle.h"
#include "webview/plugins/fs.h"
#include "webview/plugins/notification.h"
#include "webview/plugins/opener.h"

namespace tovrane {

fw::AppConfig to_window_config(const config::ApplicationContext& context);

// The name of the program's installed desktop entry, without ".desktop".
inline constexpr const char* DESKTOP_ENTRY = "tovrane";

// The notifications' sender: the installed desktop entry, and the icon the
// windows and the tray show.
fw::NotificationSender notification_sender(const fw::AppConfig& config);

// Hands an admitted "plugin:{name}|{command}" call to the plugin or core
// module of that name on the calling application; false when there is none
// or it has no such command.
bool serve_plugin_command(const fw::Invocation& call, const std::vector<std::uint64_t>& scopes,
                          fw::Responder& respond);

// The opener's URL scope of the context's tables, checked at each call.
fw::UrlPolicy opener_url_policy(std::shared_ptr<const config::ApplicationContext> context);

// Checks each call against the context's tables, then dispatches it.
fw::InvokeHandler make_invoke_handler(std::shared_ptr<const config::ApplicationContext> context);

// Hands an admitted "plugin:{name}|{command}" call, with the command scopes
// of its grants, to the registered plugin of that name; false when none
// serves it.
bool serve_plugin_command(const fw::Invocation& call, const std::vector<std::uint64_t>& scopes,
                          fw::Responder& respond);

// The file plugin's scope decision over the context's tables.
fw::FsPlugin::PathScope fs_path_scope(std::shared_ptr<const config::ApplicationContext> context);

}  // namespace tovrane
