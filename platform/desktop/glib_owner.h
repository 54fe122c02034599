// The one owner of what GLib hands over: a unique_ptr whose deleter is the
// release function of the object's kind (g_error_free for an error,
// g_variant_unref for a variant, g_key_file_free for a key file, g_free for
// a string, g_object_unref for every GObject). A GLib call that reports an
// error through `GError**` fills a raw pointer that is owned at once:
//
//     GError* raw = nullptr;
//     glib::Owned<GVariant> reply(g_dbus_connection_call_sync(..., &raw));
//     glib::Owned<GError> error(raw);
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

namespace platform::glib {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct Free {
    void operator()(gpointer memory) const { g_free(memory); }
};

template <class T>
struct Release : ObjectUnref {};
template <>
struct Release<GError> {
    void operator()(GError* error) const { g_error_free(error); }
};
template <>
struct Release<GVariant> {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
template <>
struct Release<GKeyFile> {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
template <>
struct Release<gchar> : Free {};

template <class T>
using Owned = std::unique_ptr<T, Release<T>>;

// The error's message; `fallback` when there is no error or it has none.
inline std::string message_or(const GError* error, const char* fallback) {
    return error != nullptr && error->message != nullptr ? error->message : fallback;
}

}  // namespace platform::glib
