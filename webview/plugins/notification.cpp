#include "webview/plugins/notification.h"

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "webview/plugin_args.h"
#include "platform/process/thread.h"

namespace fw {
namespace {

using base::json::Json;
using base::json::OrderedJson;

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* OBJECT = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
constexpr const char* APP_NAME = "Tovrane";
constexpr int CALL_TIMEOUT_MS = 10000;
constexpr const char* DEFAULT_ACTION = "default";

std::string take_error(GError* error, const char* fallback) {
    std::string text = error != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return text;
}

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

// The icon's pixels as the `image-data` hint: (width, height, rowstride,
// alpha, bits per sample, channels, RGBA rows).
GVariant* image_data(const Icon& icon) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.rgba.data(), icon.rgba.size(), 1);
    return g_variant_new("(iiibii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height),
                         static_cast<gint32>(icon.width * 4), TRUE, 8, 4, bytes);
}

}  // namespace

struct NotificationPlugin::Impl {
    NotificationSender sender;
    std::mutex mutex;
    std::once_flag started;
    std::optional<std::string> start_error;
    GDBusConnection* connection = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::vector<guint> subscriptions;
    std::map<guint32, Shown> shown;  // service id -> what we showed, until closed
    std::map<std::string, std::vector<Action>> action_types;
    std::vector<Listener> listeners;
    NotificationClickHandler handler;

    ~Impl() {
        for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
        if (loop != nullptr) g_main_loop_unref(loop);
        if (context != nullptr) g_main_context_unref(context);
        if (connection != nullptr) g_object_unref(connection);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* parameters, gpointer user_data) {
        // Never let an exception cross the C callback.
        try {
            static_cast<Impl*>(user_data)->handle_signal(signal, parameters);
        } catch (...) {
        }
    }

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

    void handle_signal(const std::string& signal, GVariant* parameters) {
        if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* action = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &action);
            NotificationClick click{action != nullptr ? action : "", std::nullopt, std::nullopt};
            NotificationClickHandler to_call;
            std::optional<OrderedJson> record;
            {
                std::lock_guard lock(mutex);
                if (auto it = shown.find(id); it != shown.end()) {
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
        } else if (signal == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            std::lock_guard lock(mutex);
            shown.erase(id);
        }
    }

    // Connects to the session bus and starts the thread whose main context
    // delivers the service's signals. Runs once; a failure stays.
    static base::Status ensure_started(const std::shared_ptr<Impl>& self) { return self->start_once(self); }

    base::Status start_once(const std::shared_ptr<Impl>& self) {
        std::call_once(started, [this, &self] {
            GError* error = nullptr;
            connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (connection == nullptr) {
                start_error = take_error(error, "no session bus");
                return;
            }
            context = g_main_context_new();
            loop = g_main_loop_new(context, FALSE);
            // Subscriptions deliver to the thread-default context current
            // when they are made.
            g_main_context_push_thread_default(context);
            for (const char* signal : {"ActionInvoked", "NotificationClosed"}) {
                subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, SERVICE, INTERFACE, signal,
                                                                           OBJECT, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                           &Impl::on_signal, this, nullptr));
            }
            g_main_context_pop_thread_default(context);
            // The thread keeps the state alive until its loop is quit.
            auto spawned = platform::spawn_thread({"notification-events", 0}, [self] {
                g_main_context_push_thread_default(self->context);
                g_main_loop_run(self->loop);
                g_main_context_pop_thread_default(self->context);
            });
            if (!spawned) {
                start_error = spawned.error();
                return;
            }
            spawned->detach();
        });
        if (start_error) return base::err(*start_error);
        return {};
    }

    base::Result<std::int64_t> show(const NotificationDescription& description) {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // The "default" action is what a click on the notification's body invokes.
        g_variant_builder_add(&actions, "s", DEFAULT_ACTION);
        g_variant_builder_add(&actions, "s", "");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        if (description.sound) g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(description.sound->c_str()));
        if (description.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
        if (!sender.desktop_entry.empty()) {
            g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(sender.desktop_entry.c_str()));
        }
        if (!description.icon && sender.icon && !sender.icon->rgba.empty()) {
            g_variant_builder_add(&hints, "{sv}", "image-data", image_data(*sender.icon));
        }
        // Hold the lock across the call so a signal for the new id cannot
        // overtake the record of its data.
        std::lock_guard lock(mutex);
        if (description.action_type) {
            if (auto type = action_types.find(*description.action_type); type != action_types.end()) {
                for (const auto& a : type->second) {
                    g_variant_builder_add(&actions, "s", a.id.c_str());
                    g_variant_builder_add(&actions, "s", a.title.c_str());
                }
            }
        }
        const std::string icon = description.icon.value_or("");
        GVariant* params = g_variant_new("(susssasa{sv}i)", APP_NAME, 0u, icon.c_str(), description.title.c_str(),
                                         description.body.c_str(), &actions, &hints, -1);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, SERVICE, OBJECT, INTERFACE, "Notify", params,
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                                                      nullptr, &error);
        if (reply == nullptr) return base::err(take_error(error, "the notification service did not answer"));
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        const std::int64_t page_id = description.id ? *description.id : static_cast<std::int64_t>(id);
        shown[id] = Shown{description, page_id};
        return page_id;
    }

    // Asks the service to close the shown notifications whose page ids are
    // in `ids` (every one of ours when none).
    base::Status close(const std::optional<std::vector<std::int64_t>>& ids) {
        std::vector<guint32> targets;
        {
            std::lock_guard lock(mutex);
            for (const auto& [service_id, s] : shown) {
                if (!ids || std::find(ids->begin(), ids->end(), s.id) != ids->end()) targets.push_back(service_id);
            }
        }
        for (guint32 id : targets) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(connection, SERVICE, OBJECT, INTERFACE, "CloseNotification",
                                                          g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                          CALL_TIMEOUT_MS, nullptr, &error);
            if (reply == nullptr) return base::err(take_error(error, "the notification service did not answer"));
            g_variant_unref(reply);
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
        return base::err(unsupported("a notification schedule"));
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

}  // namespace

NotificationPlugin::NotificationPlugin(NotificationSender sender) : impl_(std::make_shared<Impl>()) {
    impl_->sender = std::move(sender);
}
NotificationPlugin::~NotificationPlugin() {
    if (impl_->loop != nullptr) g_main_loop_quit(impl_->loop);
}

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

bool NotificationPlugin::handle_command(std::string_view command, const Invocation& call, Responder& respond) {
    const CommandArgs args(command, call.args);
    const auto reject = [&](const std::string& text) { respond(rejected(text)); };
    // Shows one notification and tells the "notification" listeners.
    const auto show_one = [&](const NotificationDescription& d) -> base::Result<std::int64_t> {
        if (auto st = Impl::ensure_started(impl_); !st) return base::err(st.error());
        auto id = impl_->show(d);
        if (!id) return id;
        Shown s{d, *id};
        impl_->notify_listeners("notification", Json(active_record(s)));
        return id;
    };

    if (command == "is_permission_granted") {
        respond(resolved(true));
    } else if (command == "request_permission" || command == "permission_state") {
        respond(resolved("granted"));
    } else if (command == "check_permissions") {
        respond(resolved(OrderedJson{{"permissionState", "granted"}}));
    } else if (command == "notify" || command == "show") {
        // "notify" wraps the notification in `options`; "show" is the
        // notification itself.
        const Json* object = &call.args;
        if (command == "notify") {
            auto options = args.required("options");
            if (!options) return reject(options.error()), true;
            object = *options;
        }
        auto d = read_notification(*object);
        if (!d) return reject(command == "notify" ? args.error("options", d.error()) : d.error()), true;
        auto id = show_one(*d);
        if (!id) return reject(id.error()), true;
        respond(command == "show" ? resolved(*id) : resolved(nullptr));
    } else if (command == "batch") {
        auto list = args.required("notifications");
        if (!list) return reject(list.error()), true;
        if (!(*list)->is_array()) return reject(args.error("notifications", base::json::type_mismatch(**list, "a sequence"))), true;
        std::vector<NotificationDescription> all;
        for (const auto& item : **list) {
            auto d = read_notification(item);
            if (!d) return reject(args.error("notifications", d.error())), true;
            all.push_back(std::move(*d));
        }
        for (const auto& d : all) {
            if (auto id = show_one(d); !id) return reject(id.error()), true;
        }
        respond(resolved(nullptr));
    } else if (command == "register_action_types") {
        auto types = args.required("types");
        if (!types) return reject(types.error()), true;
        if (!(*types)->is_array()) return reject(args.error("types", base::json::type_mismatch(**types, "a sequence"))), true;
        std::map<std::string, std::vector<Action>> read;
        for (const auto& type : **types) {
            auto id = type.is_object() ? field_text(type, "id") : base::Result<std::string>(base::err(base::json::type_mismatch(type, "struct ActionType")));
            if (!id) return reject(args.error("types", id.error())), true;
            auto actions = read_actions(type);
            if (!actions) return reject(args.error("types", actions.error())), true;
            read[*id] = std::move(*actions);
        }
        std::lock_guard lock(impl_->mutex);
        for (auto& [id, actions] : read) impl_->action_types[id] = std::move(actions);
        respond(resolved(nullptr));
    } else if (command == "register_listener") {
        auto event = args.text("event");
        if (!event) return reject(event.error()), true;
        if (*event != "actionPerformed" && *event != "notification") {
            return reject(unsupported(fmt::format("the notification event {}", *event))), true;
        }
        auto channel = read_channel(args, "handler", call.window);
        if (!channel) return reject(channel.error()), true;
        // Clicks come from the service's signals.
        if (auto st = Impl::ensure_started(impl_); !st) return reject(st.error()), true;
        std::lock_guard lock(impl_->mutex);
        impl_->listeners.push_back({*event, *channel, call.app});
        respond(resolved(nullptr));
    } else if (command == "remove_listener") {
        auto event = args.text("event");
        if (!event) return reject(event.error()), true;
        auto id = args.required("channelId");
        if (!id) return reject(id.error()), true;
        if (!(*id)->is_number_integer()) return reject(args.error("channelId", base::json::type_mismatch(**id, "u32"))), true;
        std::lock_guard lock(impl_->mutex);
        std::erase_if(impl_->listeners, [&](const Listener& l) {
            return l.event == *event && l.channel.id == (*id)->get<std::int64_t>();
        });
        respond(resolved(nullptr));
    } else if (command == "get_active") {
        OrderedJson out = OrderedJson::array();
        std::lock_guard lock(impl_->mutex);
        for (const auto& [service_id, s] : impl_->shown) out.push_back(active_record(s));
        respond(resolved(std::move(out)));
    } else if (command == "remove_active") {
        auto ids = read_ids(args, true);
        if (!ids) return reject(ids.error()), true;
        if (auto st = Impl::ensure_started(impl_); !st) return reject(st.error()), true;
        respond(answered(impl_->close(*ids)));
    } else if (command == "get_pending") {
        respond(resolved(OrderedJson::array()));
    } else if (command == "cancel") {
        auto ids = read_ids(args, false);
        if (!ids) return reject(ids.error()), true;
        respond(resolved(nullptr));
    } else if (command == "create_channel" || command == "delete_channel" || command == "list_channels") {
        reject(unsupported(fmt::format("plugin:notification|{}", command)));
    } else {
        return false;
    }
    return true;
}

}  // namespace fw
