// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). The service carries
// no data of ours, so the plugin keeps each shown notification (its page id,
// texts, action type and extra data) until the service reports it closed,
// and hands the extra data back with a click. Click reports arrive on a
// thread of the plugin's own, which runs its own GLib main context.
//
// Commands ("plugin:notification|{command}"); a notification is the
// framework's object {`id` i32?, `title`, `body`, `icon`, `sound`,
// `actionTypeId`, `silent`, `extra`, `schedule`, …}. Of its fields the
// service shows title and body (or `largeBody`), the icon (a theme name or
// a path; the sender's icon where the page names none), a sound name, `silent`, and the actions of its action type; the
// rest are presentation hints of phone platforms that this desktop has no
// place for. A `schedule` is refused: nothing is held back for later, so
// nothing is ever pending.
//
// | command | arguments | answer |
// |---|---|---|
// | notify | `options` notification | null once shown |
// | show | the notification's fields | its id (the page's `id`, else the service's) |
// | batch | `notifications` [notification] | null once all are shown |
// | is_permission_granted | none | true: the desktop asks no permission |
// | request_permission, permission_state | none | "granted" |
// | check_permissions | none | {"permissionState": "granted"} |
// | register_action_types | `types` [{`id`, `actions` [{`id`, `title`?}]}] | null; later notifications of a type show its actions as buttons |
// | register_listener | `event` "actionPerformed" or "notification", `handler` channel | null; clicks, and notifications as they are shown, reach the channel as {`actionId`, `inputValue`?, `notification`} and as the notification |
// | remove_listener | `event`, `channelId` number | null |
// | get_active | none | [{`id`, `title`, `body`, `actionTypeId`?, `groupSummary`, `data`, `extra`, `attachments`}] of ours still on screen |
// | remove_active | `notifications` [{`id`, `tag`?}]? (absent: all of ours) | null once the service was asked to close them |
// | get_pending | none | [] |
// | cancel | `notifications` [i32]? | null: nothing is pending |
// | create_channel, delete_channel, list_channels | … | the unsupported error: channels belong to Android |
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "webview/menu.h"
#include "webview/command_table.h"

namespace fw {

struct NotificationDescription {
    std::string title;
    std::string body;
    // Extra data: text keys to JSON values, returned with the click.
    base::json::Json extra = base::json::Json::object();
    // The id the page gave it; none: the service's id stands for it.
    std::optional<std::int32_t> id{};
    std::optional<std::string> icon{};
    std::optional<std::string> sound{};
    bool silent = false;
    std::optional<std::string> action_type{};
};

struct NotificationClick {
    std::string action;
    std::optional<std::string> input;
    // The clicked notification's extra data; none when the click was on a
    // notification this plugin does not know.
    std::optional<base::json::Json> notification;
};

using NotificationClickHandler = std::function<void(const NotificationClick&)>;

// Who sends the notifications: the desktop entry the desktop ties them to
// (the `desktop-entry` hint, the entry's name without ".desktop"), and the
// program's icon, shown where the page names none.
struct NotificationSender {
    std::string desktop_entry;
    std::optional<Icon> icon;
};

class NotificationPlugin : public TablePlugin {
public:
    explicit NotificationPlugin(NotificationSender sender = {});
    ~NotificationPlugin() override;


    // The error is the bus's text (no bus, no notification service, ...).
    base::Status show(const NotificationDescription& description);
    // Every later click on one of our notifications reaches `handler`, on
    // the plugin's thread.
    base::Status register_click_handler(NotificationClickHandler handler);

private:
    // The commands' bodies.
    InvokeResponse notify_command(const CommandCall& call);
    InvokeResponse show_command(const CommandCall& call);
    InvokeResponse batch_command(const CommandCall& call);
    InvokeResponse register_action_types(const CommandCall& call);
    InvokeResponse register_listener(const CommandCall& call);
    InvokeResponse remove_listener(const CommandCall& call);
    InvokeResponse get_active(const CommandCall& call);
    InvokeResponse remove_active(const CommandCall& call);
    // Shows one notification and tells the "notification" listeners.
    base::Result<std::int64_t> show_and_tell(const NotificationDescription& description);

    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace fw
