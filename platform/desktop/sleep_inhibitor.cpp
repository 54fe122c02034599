#include "platform/desktop/sleep_inhibitor.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>

namespace platform {
namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(void* o) const { g_object_unref(o); }
};
struct GFree {
    void operator()(gchar* s) const { g_free(s); }
};
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string message_of(GError* e) { return e && e->message ? e->message : "unknown D-Bus error"; }

// A connection of our own, not the process-wide shared one: the shared one
// ends the process when the bus goes away.
base::Result<std::unique_ptr<GDBusConnection, GObjectUnref>> connect_system_bus() {
    GError* raw = nullptr;
    std::unique_ptr<gchar, GFree> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
    ErrorPtr error(raw);
    if (!address) return base::err(message_of(error.get()));
    raw = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    std::unique_ptr<GDBusConnection, GObjectUnref> connection(
        g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &raw));
    error.reset(raw);
    if (!connection) return base::err(message_of(error.get()));
    return connection;
}

}  // namespace

base::Result<UniqueFd> take_sleep_inhibitor(const SleepInhibitRequest& request) {
    auto connection = connect_system_bus();
    if (!connection) return base::err(connection.error());
    GError* raw = nullptr;
    GUnixFDList* raw_fds = nullptr;
    std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_with_unix_fd_list_sync(
        connection->get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", "sleep", request.who.c_str(), request.why.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(request.call_timeout.count()), nullptr,
        &raw_fds, nullptr, &raw));
    ErrorPtr error(raw);
    std::unique_ptr<GUnixFDList, GObjectUnref> fds(raw_fds);
    (void)g_dbus_connection_close_sync(connection->get(), nullptr, nullptr);
    if (!reply) return base::err(message_of(error.get()));
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get())) {
        return base::err("logind answered without a lock descriptor");
    }
    raw = nullptr;
    UniqueFd fd(g_unix_fd_list_get(fds.get(), index, &raw));
    error.reset(raw);
    if (!fd) return base::err(message_of(error.get()));
    (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    return fd;
}

}  // namespace platform
