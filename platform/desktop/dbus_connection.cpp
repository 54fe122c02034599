/*
 * Opens a private, authenticated connection to a message bus in two blocking steps: find the bus
 * address, then connect to it. For the session bus the environment is checked first, and GLib is
 * not asked when it names none.
 */
#include "platform/desktop/dbus_connection.h"

#include <cstdlib>
#include <filesystem>

namespace platform::dbus {
namespace {

// The error code overload keeps an unreadable runtime folder from throwing; it then counts as no
// bus.
bool session_bus_named() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

base::Result<ConnectionPtr> connect(GBusType type) {
    if (type == G_BUS_TYPE_SESSION && !session_bus_named()) return base::err("no D-Bus session bus");
    GError* raw = nullptr;
    std::unique_ptr<gchar, GFree> address(g_dbus_address_get_for_bus_sync(type, nullptr, &raw));
    ErrorPtr error(raw);
    if (!address) return base::err(message_of(error.get()));
    // GLib wants the error pointer null before each call that may set it.
    raw = nullptr;
    // The second flag makes GLib send the bus its Hello, without which the connection would get no
    // unique name.
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    ConnectionPtr connection(g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &raw));
    error.reset(raw);
    if (!connection) return base::err(message_of(error.get()));
    return connection;
}

}  // namespace platform::dbus
