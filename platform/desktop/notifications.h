// The freedesktop notification service (org.freedesktop.Notifications on
// the session bus): showing and closing notifications, and the service's
// reports of clicks and closings, delivered on a thread of our own that
// runs its own GLib main context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform {

// Pixels shown as the notification's image: RGBA rows, 8 bits a channel.
struct NotificationImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct NotificationRequest {
    std::string app_name;
    // A theme icon name or a path; empty for none.
    std::string icon;
    std::string title;
    std::string body;
    // (id, title) pairs, shown in this order; the id "default" is what a
    // click on the body invokes.
    std::vector<std::pair<std::string, std::string>> actions;
    std::optional<std::string> sound_name;
    bool suppress_sound = false;
    // The desktop entry (its name without ".desktop") the desktop ties the
    // notification to; empty for none.
    std::string desktop_entry;
    std::optional<NotificationImage> image;
};

// What the service reports about one of its notifications.
struct NotificationReport {
    enum class Kind { ActionInvoked, Closed };
    Kind kind = Kind::Closed;
    std::uint32_t id = 0;
    std::string action;  // the invoked action's id
};

using NotificationReportHandler = std::function<void(const NotificationReport&)>;

class NotificationService {
public:
    // Connects to the session bus and starts the thread that hands every
    // report to `on_report`. The error is the bus's text.
    static base::Result<std::unique_ptr<NotificationService>> connect(NotificationReportHandler on_report);
    // Stops the report thread; no report arrives after the loop has ended.
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // The service's id of the new notification.
    base::Result<std::uint32_t> notify(const NotificationRequest& request);
    base::Status close(std::uint32_t id);

    struct State;

private:
    explicit NotificationService(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace platform
