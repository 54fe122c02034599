// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). The service carries
// no data of ours, so the plugin keeps each shown notification's extra data
// until the service reports it closed, and hands it back with a click. Click
// reports arrive on a thread of the plugin's own, which runs its own GLib
// main context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "platform/fw/plugin.h"

namespace fw {

struct NotificationDescription {
    std::string title;
    std::string body;
    // Extra data: text keys to JSON values, returned with the click.
    base::json::Json extra = base::json::Json::object();
};

struct NotificationClick {
    std::string action;
    std::optional<std::string> input;
    // The clicked notification's extra data; none when the click was on a
    // notification this plugin does not know.
    std::optional<base::json::Json> notification;
};

using NotificationClickHandler = std::function<void(const NotificationClick&)>;

class NotificationPlugin : public Plugin {
public:
    NotificationPlugin();
    ~NotificationPlugin() override;

    std::string_view name() const override { return "notification"; }

    // The error is the bus's text (no bus, no notification service, ...).
    base::Status show(const NotificationDescription& description);
    // Every later click on one of our notifications reaches `handler`, on
    // the plugin's thread.
    base::Status register_click_handler(NotificationClickHandler handler);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace fw
