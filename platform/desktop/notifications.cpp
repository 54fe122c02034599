/*
 * Shows and closes desktop notifications over the session bus and passes the service's signals on
 * to a handler. Requests are blocking calls on the caller's thread, while signals arrive on a
 * detached thread with a main loop of its own, so the handler does not run on the thread that
 * called connect. Both sides share one State, which is destroyed when the last of them lets go of
 * it. Subscribing while the private context is current is what routes the signals to that thread.
 */
#include "platform/desktop/notifications.h"

#include <gio/gio.h>

#include "platform/desktop/dbus_connection.h"
#include "platform/process/thread.h"

namespace platform {
namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* OBJECT = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
constexpr int CALL_TIMEOUT_MS = 10000;

}  // namespace

// Shared by the service handle and the report thread, which keeps it alive
// until its loop is quit.
struct NotificationService::State {
    GDBusConnection* connection = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::vector<guint> subscriptions;
    NotificationReportHandler on_report;

    // Runs for a half-built State too, when connect gives up early, hence the null checks.
    // Unsubscribing needs the connection, so its reference is dropped last.
    ~State() {
        for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
        if (loop != nullptr) g_main_loop_unref(loop);
        if (context != nullptr) g_main_context_unref(context);
        if (connection != nullptr) g_object_unref(connection);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* parameters, gpointer user_data) {
        // Never let an exception cross the C callback.
        try {
            // The signal name becomes a std::string inside the try, so a failed allocation is
            // caught here as well.
            static_cast<State*>(user_data)->handle_signal(signal, parameters);
        } catch (...) {
        }
    }

    void handle_signal(const std::string& signal, GVariant* parameters) {
        NotificationReport report;
        // The type is checked before unpacking because g_variant_get requires the format to match;
        // a signal with other arguments is dropped without a report. Ids are not compared with
        // those notify returned, so the handler must cope with ids it does not know.
        if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* action = nullptr;
            // The & borrows the text from `parameters` instead of allocating it: there is nothing
            // to free, and the pointer is good only while the variant lives.
            g_variant_get(parameters, "(u&s)", &id, &action);
            report = {NotificationReport::Kind::ActionInvoked, id, action != nullptr ? action : ""};
        } else if (signal == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            // The reason has to be unpacked to match the format, but the report does not carry it.
            g_variant_get(parameters, "(uu)", &id, &reason);
            report = {NotificationReport::Kind::Closed, id, ""};
        } else {
            return;
        }
        on_report(report);
    }
};

base::Result<std::unique_ptr<NotificationService>> NotificationService::connect(NotificationReportHandler on_report) {
    auto state = std::make_shared<State>();
    state->on_report = std::move(on_report);
    auto bus = dbus::connect(G_BUS_TYPE_SESSION);
    if (!bus) return base::err(bus.error());
    // From here on ~State drops this reference, on the error path below too.
    state->connection = bus->release();
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    // Subscriptions deliver to the thread-default context current when they
    // are made.
    g_main_context_push_thread_default(state->context);
    for (const char* signal : {"ActionInvoked", "NotificationClosed"}) {
        // The raw pointer adds no reference, so a subscription does not keep State alive; ~State
        // removes it.
        state->subscriptions.push_back(g_dbus_connection_signal_subscribe(
            state->connection, SERVICE, INTERFACE, signal, OBJECT, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &State::on_signal, state.get(), nullptr));
    }
    g_main_context_pop_thread_default(state->context);
    auto spawned = platform::spawn_thread({"notification-events", 0}, [state] {
        // Pushed again because a thread-default context belongs to one thread, and the push above
        // was on the caller's.
        g_main_context_push_thread_default(state->context);
        g_main_loop_run(state->loop);
        g_main_context_pop_thread_default(state->context);
    });
    if (!spawned) return base::err(spawned.error());
    spawned->detach();
    return std::unique_ptr<NotificationService>(new NotificationService(std::move(state)));
}

// Quitting does not wait for the thread, so a report handler already running may outlast this
// destructor. What the handler uses must therefore not depend on the service handle being alive.
NotificationService::~NotificationService() { g_main_loop_quit(state_->loop); }

base::Result<std::uint32_t> NotificationService::notify(const NotificationRequest& request) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The protocol wants one flat list of pairs: an action with id "open" and title "Show" adds
    // "open", then "Show".
    for (const auto& [id, title] : request.actions) {
        g_variant_builder_add(&actions, "s", id.c_str());
        g_variant_builder_add(&actions, "s", title.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (request.sound_name) {
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(request.sound_name->c_str()));
    }
    if (request.suppress_sound) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    if (!request.desktop_entry.empty()) {
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(request.desktop_entry.c_str()));
    }
    if (request.image && !request.image->rgba.empty()) {
        // (width, height, rowstride, alpha, bits per sample, channels, rows)
        const auto& image = *request.image;
        // Rows are packed without padding, so the rowstride is width * 4: a 16 by 16 image has 64
        // bytes a row, and `rgba` must hold 1024. The array is passed on whole through @ay.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.rgba.data(), image.rgba.size(), 1);
        g_variant_builder_add(&hints, "{sv}", "image-data",
                              g_variant_new("(iiibii@ay)", static_cast<gint32>(image.width),
                                            static_cast<gint32>(image.height), static_cast<gint32>(image.width * 4),
                                            TRUE, 8, 4, bytes));
    }
    // g_variant_new consumes both builders, so neither may be used or cleared afterwards. The 0
    // asks for a new notification instead of replacing one, and -1 leaves the expiry to the
    // service.
    GVariant* params = g_variant_new("(susssasa{sv}i)", request.app_name.c_str(), 0u, request.icon.c_str(),
                                     request.title.c_str(), request.body.c_str(), &actions, &hints, -1);
    GError* error = nullptr;
    // The call takes over the floating `params`. Naming the reply type makes GDBus turn a reply of
    // another type into an error, so the unpacking below needs no check.
    const dbus::VariantPtr reply(g_dbus_connection_call_sync(state_->connection, SERVICE, OBJECT, INTERFACE, "Notify",
                                                             params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                             CALL_TIMEOUT_MS, nullptr, &error));
    if (!reply) return base::err(dbus::take_error(error, "the notification service did not answer"));
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    return std::uint32_t{id};
}

base::Status NotificationService::close(std::uint32_t id) {
    GError* error = nullptr;
    // With no reply type given, whatever the service returns is accepted; only success or failure
    // counts here.
    const dbus::VariantPtr reply(g_dbus_connection_call_sync(state_->connection, SERVICE, OBJECT, INTERFACE,
                                                             "CloseNotification", g_variant_new("(u)", id), nullptr,
                                                             G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error));
    if (!reply) return base::err(dbus::take_error(error, "the notification service did not answer"));
    return {};
}

}  // namespace platform
