#include "webview/plugins/notification.h"

#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "webview/plugin_args.h"
#include "platform/desktop/notifications.h"

namespace fw {
namespace {

using base::json::Json;
using base::json::OrderedJson;

constexpr const char* APP_NAME = "Tovrane";
constexpr const char* DEFAULT_ACTION = "default";

struct Action {
    std::string id;
    std::string title;
};

// One of our notifications the service still shows.
struct Shown {
    NotificationDescription description;
    std::int64_t id = 0;  // the page's id, else the service's
};

struct Listener {
    std::string event;
    Channel channel;
    std::weak_ptr<AppHandle> app;
};

// The page's view of a notification still on screen.
OrderedJson active_record(const Shown& shown) {
    OrderedJson out = OrderedJson::object();
    out["id"] = shown.id;
    out["title"] = shown.description.title;
    out["body"] = shown.description.body;
    if (shown.description.action_type) out["actionTypeId"] = *shown.description.action_type;
    out["groupSummary"] = false;
    out["data"] = OrderedJson::object();
    out["extra"] = shown.description.extra;
    out["attachments"] = OrderedJson::array();
    return out;
}

}  // namespace

struct NotificationPlugin::Impl {
    NotificationSender sender;
    std::mutex mutex;
    std::once_flag started;
    std::optional<std::string> start_error;
    std::unique_ptr<platform::NotificationService> service;
    std::map<std::uint32_t, Shown> shown;  // service id -> what we showed, until closed
    std::map<std::string, std::vector<Action>> action_types;
    std::vector<Listener> listeners;
    NotificationClickHandler handler;

    // Sends `message` to every listener of `event`, outside the lock.
    void notify_listeners(const std::string& event, const Json& message) {
        std::vector<Listener> targets;
        {
            std::lock_guard lock(mutex);
            for (const auto& l : listeners) {
                if (l.event == event) targets.push_back(l);
            }
        }
        for (const auto& l : targets) {
            if (auto app = l.app.lock()) (void)l.channel.send(*app, message);
        }
    }

    void handle_report(const platform::NotificationReport& report) {
        if (report.kind == platform::NotificationReport::Kind::ActionInvoked) {
            NotificationClick click{report.action, std::nullopt, std::nullopt};
            NotificationClickHandler to_call;
            std::optional<OrderedJson> record;
            {
                std::lock_guard lock(mutex);
                if (auto it = shown.find(report.id); it != shown.end()) {
                    click.notification = it->second.description.extra;
                    record = active_record(it->second);
                }
                to_call = handler;
            }
            if (to_call) to_call(click);
            if (record) {
                Json performed = Json::object();
                // The body's own click is the framework's "tap".
                performed["actionId"] = click.action == DEFAULT_ACTION ? "tap" : click.action;
                performed["notification"] = Json(*record);
                notify_listeners("actionPerformed", performed);
            }
        } else {
            std::lock_guard lock(mutex);
            shown.erase(report.id);
        }
    }

    // Connects to the notification service, whose reports arrive on a
    // thread of its own. Runs once; a failure stays.
    static base::Status ensure_started(const std::shared_ptr<Impl>& self) {
        std::call_once(self->started, [&self] {
            std::weak_ptr<Impl> weak = self;
            auto service = platform::NotificationService::connect([weak](const platform::NotificationReport& report) {
                if (auto impl = weak.lock()) impl->handle_report(report);
            });
            if (!service) {
                self->start_error = service.error();
                return;
            }
            self->service = std::move(*service);
        });
        if (self->start_error) return base::err(*self->start_error);
        return {};
    }

    base::Result<std::int64_t> show(const NotificationDescription& description) {
        platform::NotificationRequest request;
        request.app_name = APP_NAME;
        request.icon = description.icon.value_or("");
        request.title = description.title;
        request.body = description.body;
        // The "default" action is what a click on the notification's body invokes.
        request.actions.emplace_back(DEFAULT_ACTION, "");
        request.sound_name = description.sound;
        request.suppress_sound = description.silent;
        request.desktop_entry = sender.desktop_entry;
        if (!description.icon && sender.icon && !sender.icon->rgba.empty()) {
            request.image = platform::NotificationImage{sender.icon->rgba, sender.icon->width, sender.icon->height};
        }
        // Hold the lock across the call so a report for the new id cannot
        // overtake the record of its data.
        std::lock_guard lock(mutex);
        if (description.action_type) {
            if (auto type = action_types.find(*description.action_type); type != action_types.end()) {
                for (const auto& a : type->second) request.actions.emplace_back(a.id, a.title);
            }
        }
        auto id = service->notify(request);
        if (!id) return base::err(id.error());
        const std::int64_t page_id = description.id ? *description.id : static_cast<std::int64_t>(*id);
        shown[*id] = Shown{description, page_id};
        return page_id;
    }

    // Asks the service to close the shown notifications whose page ids are
    // in `ids` (every one of ours when none).
    base::Status close(const std::optional<std::vector<std::int64_t>>& ids) {
        std::vector<std::uint32_t> targets;
        {
            std::lock_guard lock(mutex);
            for (const auto& [service_id, s] : shown) {
                if (!ids || std::find(ids->begin(), ids->end(), s.id) != ids->end()) targets.push_back(service_id);
            }
        }
        for (std::uint32_t id : targets) {
            if (auto st = service->close(id); !st) return st;
            std::lock_guard lock(mutex);
            shown.erase(id);
        }
        return {};
    }
};

namespace {

// The framework's notification object, as far as this desktop shows it.
base::Result<NotificationDescription> read_notification(const Json& object) {
    if (!object.is_object()) return base::err(base::json::type_mismatch(object, "struct NotificationData"));
    NotificationDescription d;
    if (const Json* schedule = base::json::member(object, "schedule"); schedule && !schedule->is_null()) {
        return base::err(unsupported_on_this_platform("a notification schedule"));
    }
    if (const Json* id = base::json::member(object, "id"); id && !id->is_null()) {
        if (!id->is_number_integer() || id->get<std::int64_t>() < INT32_MIN || id->get<std::int64_t>() > INT32_MAX) {
            return base::err(base::json::type_mismatch(*id, "i32"));
        }
        d.id = static_cast<std::int32_t>(id->get<std::int64_t>());
    }
    auto title = field_opt_text(object, "title");
    auto body = field_opt_text(object, "body");
    auto large_body = field_opt_text(object, "largeBody");
    auto icon = field_opt_text(object, "icon");
    auto sound = field_opt_text(object, "sound");
    auto action_type = field_opt_text(object, "actionTypeId");
    auto silent = field_opt_bool(object, "silent");
    for (const auto* r : {&title, &body, &large_body, &icon, &sound, &action_type}) {
        if (!*r) return base::err(r->error());
    }
    if (!silent) return base::err(silent.error());
    if (!*title) return base::err("missing field `title`");
    d.title = **title;
    d.body = body->value_or(large_body->value_or(""));
    d.icon = *icon;
    d.sound = *sound;
    d.action_type = *action_type;
    d.silent = silent->value_or(false);
    if (const Json* extra = base::json::member(object, "extra"); extra && !extra->is_null()) {
        if (!extra->is_object()) return base::err(base::json::type_mismatch(*extra, "a map"));
        d.extra = *extra;
    }
    return d;
}

base::Result<std::vector<Action>> read_actions(const Json& type) {
    const Json* actions = base::json::member(type, "actions");
    if (actions == nullptr) return base::err("missing field `actions`");
    if (!actions->is_array()) return base::err(base::json::type_mismatch(*actions, "a sequence"));
    std::vector<Action> out;
    for (const auto& a : *actions) {
        if (!a.is_object()) return base::err(base::json::type_mismatch(a, "struct Action"));
        auto id = field_text(a, "id");
        if (!id) return base::err(id.error());
        auto title = field_opt_text(a, "title");
        if (!title) return base::err(title.error());
        out.push_back({*id, title->value_or(*id)});
    }
    return out;
}

base::Result<std::optional<std::vector<std::int64_t>>> read_ids(const CommandArgs& args, bool objects) {
    auto list = args.optional("notifications");
    if (!list) return base::err(list.error());
    if (*list == nullptr) return std::optional<std::vector<std::int64_t>>();
    if (!(*list)->is_array()) return base::err(args.error("notifications", base::json::type_mismatch(**list, "a sequence")));
    std::vector<std::int64_t> ids;
    for (const auto& item : **list) {
        const Json* id = objects && item.is_object() ? base::json::member(item, "id") : &item;
        if (id == nullptr) return base::err(args.error("notifications", "missing field `id`"));
        if (!id->is_number_integer()) return base::err(args.error("notifications", base::json::type_mismatch(*id, "i32")));
        ids.push_back(id->get<std::int64_t>());
    }
    return std::optional<std::vector<std::int64_t>>(std::move(ids));
}

// Answers of a desktop that asks no permission and holds nothing back.
InvokeResponse granted(const CommandCall&) { return resolved(true); }
InvokeResponse granted_state(const CommandCall&) { return resolved("granted"); }
InvokeResponse granted_permissions(const CommandCall&) {
    return resolved(OrderedJson{{"permissionState", "granted"}});
}
InvokeResponse nothing_pending(const CommandCall&) { return resolved(OrderedJson::array()); }
// Channels belong to Android.
InvokeResponse channels_unsupported(const CommandCall& c) {
    return rejected(unsupported_on_this_platform(fmt::format("plugin:notification|{}", c.command())));
}

// Nothing is pending, so there is nothing to cancel once the ids read well.
InvokeResponse cancel(const CommandCall& c) {
    auto ids = read_ids(c.args(), false);
    if (!ids) return rejected(ids.error());
    return resolved(nullptr);
}

}  // namespace

NotificationPlugin::NotificationPlugin(NotificationSender sender)
    : TablePlugin("notification", {NullArgument::Missing}), impl_(std::make_shared<Impl>()) {
    impl_->sender = std::move(sender);
    using enum ArgKind;
    set_table({
        {"is_permission_granted", Runs::Sync, {}, granted},
        {"request_permission", Runs::Sync, {}, granted_state},
        {"permission_state", Runs::Sync, {}, granted_state},
        {"check_permissions", Runs::Sync, {}, granted_permissions},
        {"notify", Runs::Sync, {{"options", Value}}, member(&NotificationPlugin::notify_command)},
        // The notification's fields are the arguments themselves.
        {"show", Runs::Sync, {}, member(&NotificationPlugin::show_command)},
        {"batch", Runs::Sync, {{"notifications", Value}}, member(&NotificationPlugin::batch_command)},
        {"register_action_types", Runs::Sync, {{"types", Value}}, member(&NotificationPlugin::register_action_types)},
        {"register_listener", Runs::Sync, {{"event", Text}}, member(&NotificationPlugin::register_listener)},
        {"remove_listener", Runs::Sync, {{"event", Text}, {"channelId", Value}},
         member(&NotificationPlugin::remove_listener)},
        {"get_active", Runs::Sync, {}, member(&NotificationPlugin::get_active)},
        {"remove_active", Runs::Sync, {{"notifications", OptValue}}, member(&NotificationPlugin::remove_active)},
        {"get_pending", Runs::Sync, {}, nothing_pending},
        {"cancel", Runs::Sync, {{"notifications", OptValue}}, cancel},
        {"create_channel", Runs::Sync, {}, channels_unsupported},
        {"delete_channel", Runs::Sync, {}, channels_unsupported},
        {"list_channels", Runs::Sync, {}, channels_unsupported},
    });
}

// The service, and with it its report thread, ends with the plugin.
NotificationPlugin::~NotificationPlugin() = default;

base::Status NotificationPlugin::show(const NotificationDescription& description) {
    if (auto st = Impl::ensure_started(impl_); !st) return st;
    auto id = impl_->show(description);
    if (!id) return base::err(id.error());
    return {};
}

base::Status NotificationPlugin::register_click_handler(NotificationClickHandler handler) {
    if (auto st = Impl::ensure_started(impl_); !st) return st;
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
    return {};
}

base::Result<std::int64_t> NotificationPlugin::show_and_tell(const NotificationDescription& d) {
    if (auto st = Impl::ensure_started(impl_); !st) return base::err(st.error());
    auto id = impl_->show(d);
    if (!id) return id;
    impl_->notify_listeners("notification", Json(active_record(Shown{d, *id})));
    return id;
}

// "notify" wraps the notification in `options`; "show" is the notification
// itself.
InvokeResponse NotificationPlugin::notify_command(const CommandCall& c) {
    auto d = read_notification(c.value("options"));
    if (!d) return rejected(c.args().error("options", d.error()));
    auto id = show_and_tell(*d);
    if (!id) return rejected(id.error());
    return resolved(nullptr);
}

InvokeResponse NotificationPlugin::show_command(const CommandCall& c) {
    auto d = read_notification(c.args().json());
    if (!d) return rejected(d.error());
    auto id = show_and_tell(*d);
    if (!id) return rejected(id.error());
    return resolved(*id);
}

InvokeResponse NotificationPlugin::batch_command(const CommandCall& c) {
    const Json& list = c.value("notifications");
    if (!list.is_array()) return rejected(c.args().error("notifications", base::json::type_mismatch(list, "a sequence")));
    std::vector<NotificationDescription> all;
    for (const auto& item : list) {
        auto d = read_notification(item);
        if (!d) return rejected(c.args().error("notifications", d.error()));
        all.push_back(std::move(*d));
    }
    for (const auto& d : all) {
        if (auto id = show_and_tell(d); !id) return rejected(id.error());
    }
    return resolved(nullptr);
}

InvokeResponse NotificationPlugin::register_action_types(const CommandCall& c) {
    const Json& types = c.value("types");
    const auto refuse = [&](const std::string& cause) { return rejected(c.args().error("types", cause)); };
    if (!types.is_array()) return refuse(base::json::type_mismatch(types, "a sequence"));
    std::map<std::string, std::vector<Action>> read;
    for (const auto& type : types) {
        if (!type.is_object()) return refuse(base::json::type_mismatch(type, "struct ActionType"));
        auto id = field_text(type, "id");
        if (!id) return refuse(id.error());
        auto actions = read_actions(type);
        if (!actions) return refuse(actions.error());
        read[*id] = std::move(*actions);
    }
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, actions] : read) impl_->action_types[id] = std::move(actions);
    return resolved(nullptr);
}

InvokeResponse NotificationPlugin::register_listener(const CommandCall& c) {
    const std::string event = c.text("event");
    if (event != "actionPerformed" && event != "notification") {
        return rejected(unsupported_on_this_platform(fmt::format("the notification event {}", event)));
    }
    auto channel = read_channel(c.args(), "handler", c.window());
    if (!channel) return rejected(channel.error());
    // Clicks come from the service's signals.
    if (auto st = Impl::ensure_started(impl_); !st) return rejected(st.error());
    std::lock_guard lock(impl_->mutex);
    impl_->listeners.push_back({event, *channel, c.app()});
    return resolved(nullptr);
}

InvokeResponse NotificationPlugin::remove_listener(const CommandCall& c) {
    const std::string event = c.text("event");
    const Json& id = c.value("channelId");
    if (!id.is_number_integer()) return rejected(c.args().error("channelId", base::json::type_mismatch(id, "u32")));
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->listeners,
                  [&](const Listener& l) { return l.event == event && l.channel.id == id.get<std::int64_t>(); });
    return resolved(nullptr);
}

InvokeResponse NotificationPlugin::get_active(const CommandCall&) {
    OrderedJson out = OrderedJson::array();
    std::lock_guard lock(impl_->mutex);
    for (const auto& [service_id, s] : impl_->shown) out.push_back(active_record(s));
    return resolved(std::move(out));
}

InvokeResponse NotificationPlugin::remove_active(const CommandCall& c) {
    auto ids = read_ids(c.args(), true);
    if (!ids) return rejected(ids.error());
    if (auto st = Impl::ensure_started(impl_); !st) return rejected(st.error());
    return answered(impl_->close(*ids));
}

}  // namespace fw
