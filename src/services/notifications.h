// Desktop notifications for the pages, and the click that brings the main
// window back with the clicked notification's data.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "webview/app_handle.h"
#include "webview/plugins/notification.h"

namespace tovrane {

using NotificationData = std::map<std::string, std::string>;

// `request_permission` is accepted and has no effect.
base::Status send_notification(fw::AppHandle& app, const std::string& title, const std::string& body,
                               std::optional<bool> request_permission, const std::optional<NotificationData>& data);

// The error is the notification plugin's text.
base::Status show_notification(fw::AppHandle& app, const std::string& title, const std::string& body,
                               const std::optional<NotificationData>& data);

// Registers `on_notification_clicked` with the plugin; a failure is printed
// and clicks then go unhandled.
void register_notification_click_handler(const fw::AppHandlePtr& app);

void on_notification_clicked(fw::AppHandle& app, const fw::NotificationClick& click);

}  // namespace tovrane
