// Owning wrappers for GLib's D-Bus objects, and a bus connection of our own.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/desktop/glib_owner.h"

namespace platform::dbus {

// The D-Bus names of the one GLib owner (glib_owner.h).
using GObjectUnref = glib::ObjectUnref;
using GFree = glib::Free;
using ErrorPtr = glib::Owned<GError>;
using VariantPtr = glib::Owned<GVariant>;
using ConnectionPtr = glib::Owned<GDBusConnection>;

inline std::string message_of(const GError* e) { return glib::message_or(e, "unknown D-Bus error"); }

// The error's text, `fallback` where GLib gave none; frees the error.
inline std::string take_error(GError* error, const char* fallback) {
    const ErrorPtr owned(error);
    return glib::message_or(owned.get(), fallback);
}

// A connection of our own, not the process-wide shared one: the shared one
// ends the process when the bus goes away. A session bus is only looked for
// where the environment names one (or the runtime folder holds one): GLib
// would otherwise start a bus of its own through the X display.
base::Result<ConnectionPtr> connect(GBusType type);

}  // namespace platform::dbus
