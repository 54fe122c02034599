/*
 * Sends notifications over the session bus and turns the service's signals into click reports. The
 * first show or handler registration connects, subscribes and starts a thread that runs the signal
 * loop; later calls reuse that result. A successful show files the extra data under the id the
 * service returned, a click looks it up, and a close signal drops it. The mutex guards that map
 * and the handler, which the calling threads share with the signal thread. The state is jointly
 * owned by the plugin and the signal thread.
 */
#include "platform/fw/notification_plugin.h"

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/thread.h"

namespace fw {
namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* OBJECT = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
constexpr const char* APP_NAME = "Tovrane";
// The longest a Notify call waits for its reply. show holds the mutex meanwhile, so signal
// handling and handler registration can be held up just as long.
constexpr int CALL_TIMEOUT_MS = 10000;

// Takes ownership of the error: the message is copied before the error is freed. The fallback
// serves when no error was set.
std::string take_error(GError* error, const char* fallback) {
    std::string text = error != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

struct NotificationPlugin::Impl {
    std::mutex mutex;
    std::once_flag started;
    std::optional<std::string> start_error;
    GDBusConnection* connection = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::vector<guint> subscriptions;
    std::map<guint32, base::json::Json> shown;  // id -> extra data, until closed
    NotificationClickHandler handler;

    // A start that failed early leaves some members null, hence the checks. The connection goes
    // last because unsubscribing needs it.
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

    void handle_signal(const std::string& signal, GVariant* parameters) {
        // The type is checked first because g_variant_get requires its format string to match the
        // value.
        if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* action = nullptr;
            // With "&s" the action points into parameters and must not be freed; the click takes
            // its own copy.
            g_variant_get(parameters, "(u&s)", &id, &action);
            NotificationClick click{action != nullptr ? action : "", std::nullopt, std::nullopt};
            // The handler is copied under the lock and called after it is released, so it may
            // itself call show or register_click_handler, which take the same mutex.
            NotificationClickHandler to_call;
            {
                std::lock_guard lock(mutex);
                if (auto it = shown.find(id); it != shown.end()) click.notification = it->second;
                to_call = handler;
            }
            if (to_call) to_call(click);
        } else if (signal == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            std::lock_guard lock(mutex);
            shown.erase(id);
        }
    }

    // Connects to the session bus and starts the thread whose main context
    // delivers the service's signals. Runs once; a failure stays.
    static base::Status ensure_started(const std::shared_ptr<Impl>& self) {
        return self->start_once(self);
    }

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
            // The callback gets a raw pointer to this state; the thread's shared reference keeps
            // it valid while the loop runs.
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
            // Nobody joins the thread; it drops its reference to the state when its loop returns.
            spawned->detach();
        });
        // Read without the mutex: start_error is written only inside call_once, which finishes
        // before any caller gets here.
        if (start_error) return base::err(*start_error);
        return {};
    }
};

NotificationPlugin::NotificationPlugin() : impl_(std::make_shared<Impl>()) {}
NotificationPlugin::~NotificationPlugin() {
    // The loop is null if nothing was ever started or the bus could not be reached.
    if (impl_->loop != nullptr) g_main_loop_quit(impl_->loop);
}

base::Status NotificationPlugin::show(const NotificationDescription& description) {
    if (auto st = Impl::ensure_started(impl_); !st) return st;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The "default" action is what a click on the notification's body invokes.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The id 0 replaces no earlier notification, and -1 leaves the expiry to the service.
    // g_variant_new consumes both builders, and the call below takes over the floating params, so
    // none of them is freed here.
    GVariant* params = g_variant_new("(susssasa{sv}i)", APP_NAME, 0u, "", description.title.c_str(),
                                     description.body.c_str(), &actions, &hints, -1);
    // Hold the lock across the call so a signal for the new id cannot
    // overtake the record of its data.
    std::lock_guard lock(impl_->mutex);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(impl_->connection, SERVICE, OBJECT, INTERFACE, "Notify", params,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                                                  nullptr, &error);
    if (reply == nullptr) return base::err(take_error(error, "the notification service did not answer"));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // Assignment, not insertion, so an id the service hands out again gets the new data.
    impl_->shown[id] = description.extra;
    return {};
}

base::Status NotificationPlugin::register_click_handler(NotificationClickHandler handler) {
    if (auto st = Impl::ensure_started(impl_); !st) return st;
    std::lock_guard lock(impl_->mutex);
    // There is one handler: a later registration replaces the earlier one, though a click already
    // being delivered may still reach the old copy.
    impl_->handler = std::move(handler);
    return {};
}

}  // namespace fw
