/*
 * Asks logind over the system bus for a sleep lock and returns the descriptor that stands for it.
 * The call blocks for up to the request's time-out. The bus connection can be closed at once,
 * because the lock hangs on the descriptor and not on the connection.
 */
#include "platform/desktop/sleep_inhibitor.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>

#include <memory>

#include "platform/desktop/dbus_connection.h"

namespace platform {

using dbus::ErrorPtr;
using dbus::message_of;
using dbus::VariantPtr;

base::Result<UniqueFd> take_sleep_inhibitor(const SleepInhibitRequest& request) {
    auto connection = dbus::connect(G_BUS_TYPE_SYSTEM);
    if (!connection) return base::err(connection.error());
    GError* raw = nullptr;
    GUnixFDList* raw_fds = nullptr;
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        connection->get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", "sleep", request.who.c_str(), request.why.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(request.call_timeout.count()), nullptr,
        &raw_fds, nullptr, &raw));
    ErrorPtr error(raw);
    glib::Owned<GUnixFDList> fds(raw_fds);
    (void)g_dbus_connection_close_sync(connection->get(), nullptr, nullptr);
    if (!reply) return base::err(message_of(error.get()));
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    // The reply body holds just an index into the descriptor list that came beside it, so it is
    // checked against that list.
    if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get())) {
        return base::err("logind answered without a lock descriptor");
    }
    raw = nullptr;
    // This call gives a duplicate. The list closes its own copy when `fds` goes, which leaves the
    // returned descriptor as this process's one hold on the lock.
    UniqueFd fd(g_unix_fd_list_get(fds.get(), index, &raw));
    error.reset(raw);
    if (!fd) return base::err(message_of(error.get()));
    (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    return fd;
}

}  // namespace platform
