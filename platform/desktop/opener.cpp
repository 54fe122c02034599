/*
 * Turns local paths into file: URIs and passes them, or a URL as given, to GIO's launcher for the
 * default application. Revealing an item asks the file manager over the session bus first; only
 * when that call fails does the launcher get a folder instead, found by walking up the path. No
 * state is kept between calls.
 */
#include "platform/desktop/opener.h"

#include <gio/gio.h>

#include <cerrno>
#include <memory>

#include "base/os_error.h"
#include "platform/desktop/dbus_connection.h"

namespace platform {
namespace {

constexpr int FILE_MANAGER_TIMEOUT_MS = 5000;

using FilePtr = glib::Owned<GFile>;

std::string uri_of(GFile* file) { return glib::Owned<gchar>(g_file_get_uri(file)).get(); }

base::Result<FilePtr> file_for(const std::string& path) {
    // GLib reads the path as a C string, so "/a\0b" would otherwise open /a.
    if (path.find('\0') != std::string::npos) return base::err(base::os_error_text(EINVAL));
    return FilePtr(g_file_new_for_path(path.c_str()));
}

base::Status ask_file_manager(const char* method, const std::string& uri) {
    auto bus = dbus::connect(G_BUS_TYPE_SESSION);
    if (!bus) return base::err(bus.error());
    GError* error = nullptr;
    const gchar* uris[] = {uri.c_str(), nullptr};
    const dbus::VariantPtr reply(g_dbus_connection_call_sync(
        bus->get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method,
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, FILE_MANAGER_TIMEOUT_MS, nullptr, &error));
    if (!reply) return base::err(dbus::take_error(error, "the file manager did not answer"));
    return {};
}

// `folder` when it exists, else its nearest ancestor that does: an item the
// page names may be gone, and its folder with it, yet the user still wants
// to see where it was.
FilePtr nearest_existing(GFile* folder) {
    // The caller keeps its own reference, so the pointer needs an extra one to release.
    FilePtr current(G_FILE(g_object_ref(folder)));
    while (!g_file_query_exists(current.get(), nullptr)) {
        FilePtr parent(g_file_get_parent(current.get()));
        // The root has no parent, so the climb ends there whether or not it was found to exist.
        if (!parent) break;
        current = std::move(parent);
    }
    return current;
}

}  // namespace

base::Status open_url(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    return base::err(dbus::take_error(error, "no application could be started"));
}

base::Status open_path(const std::string& path) {
    auto file = file_for(path);
    if (!file) return base::err(file.error());
    return open_url(uri_of(file->get()));
}

base::Status reveal_in_file_manager(const std::string& path, bool select_item) {
    auto file = file_for(path);
    if (!file) return base::err(file.error());
    if (ask_file_manager(select_item ? "ShowItems" : "ShowFolders", uri_of(file->get()))) return {};
    // With select_item, /a/b/c.txt starts the climb at /a/b and ends at /a if only that is left.
    // The root has no parent and is then used itself.
    FilePtr parent(select_item ? g_file_get_parent(file->get()) : nullptr);
    return open_url(uri_of(nearest_existing(parent ? parent.get() : file->get()).get()));
}

}  // namespace platform
