/*
 * Passes notifications to the plugin registered under the name "notification" and handles clicks
 * on them. Both ways of sending end in show_notification, which copies the caller's data into the
 * description. Clicks arrive only after the handler has been registered; each then shows the main
 * window and sends the clicked notification to the pages as an event.
 */
#include "src/services/notifications.h"

#include "base/console.h"
#include "src/core/main_window.h"

namespace tovrane {
namespace {

fw::NotificationPlugin* notification_plugin(fw::AppHandle& app) {
    // The cast gives null both for an absent plugin and for one of another type, so callers need a
    // single test.
    return dynamic_cast<fw::NotificationPlugin*>(app.plugin("notification"));
}

}  // namespace

base::Status send_notification(fw::AppHandle& app, const std::string& title, const std::string& body,
                               std::optional<bool> request_permission, const std::optional<NotificationData>& data) {
    (void)request_permission;
    return show_notification(app, title, body, data);
}

base::Status show_notification(fw::AppHandle& app, const std::string& title, const std::string& body,
                               const std::optional<NotificationData>& data) {
    auto* plugin = notification_plugin(app);
    if (plugin == nullptr) return base::err("the notification plugin is not registered");
    // The extra data starts as an empty object, so a notification without data still carries {}.
    fw::NotificationDescription description{title, body, base::json::Json::object()};
    if (data) {
        for (const auto& [key, value] : *data) description.extra[key] = value;
    }
    return plugin->show(description);
}

void register_notification_click_handler(const fw::AppHandlePtr& app) {
    auto* plugin = notification_plugin(*app);
    // The callback holds a weak pointer so that it does not keep the application alive; a click
    // after the application is gone does nothing.
    std::weak_ptr<fw::AppHandle> handle = app;
    auto st = plugin == nullptr ? base::Status(base::err("the notification plugin is not registered"))
                                : plugin->register_click_handler([handle](const fw::NotificationClick& click) {
                                      if (auto strong = handle.lock()) on_notification_clicked(*strong, click);
                                  });
    if (!st) base::console::errf("⚠️  Failed to register notification click handler: {}", st.error());
}

void on_notification_clicked(fw::AppHandle& app, const fw::NotificationClick& click) {
    // A click without its notification is ignored entirely, so the window is not raised either.
    if (!click.notification) return;
    // The window comes first, so it returns even when the event cannot be sent.
    show_main_window(app);
    if (auto st = app.emit("notification-clicked", *click.notification); !st) {
        base::console::errf("⚠️  Failed to emit {}: {}", "notification-clicked", st.error());
    }
}

}  // namespace tovrane
