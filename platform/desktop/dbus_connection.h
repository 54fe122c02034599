// Owning wrappers for GLib's D-Bus objects, and a bus connection of our own.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace platform::dbus {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(void* o) const { g_object_unref(o); }
};
struct GFree {
    void operator()(void* s) const { g_free(s); }
};
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;

inline std::string message_of(const GError* e) { return e && e->message ? e->message : "unknown D-Bus error"; }

// The error's text, `fallback` where GLib gave none; frees the error.
inline std::string take_error(GError* error, const char* fallback) {
    std::string text = error != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return text;
}

// A connection of our own, not the process-wide shared one: the shared one
// ends the process when the bus goes away. A session bus is only looked for
// where the environment names one (or the runtime folder holds one): GLib
// would otherwise start a bus of its own through the X display.
base::Result<ConnectionPtr> connect(GBusType type);

}  // namespace platform::dbus
