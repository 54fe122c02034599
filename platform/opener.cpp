/*
 * Both functions end in one GLib launch call: a local path first becomes a file URI, and GLib's
 * error text is copied before its GError is freed.
 */
#include "platform/opener.h"

#include <gio/gio.h>

namespace platform {

base::Status open_url(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "no application could be started";
    if (error) g_error_free(error);
    return base::err(text);
}

base::Status open_local_file(const std::string& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error ? error->message : "the path cannot be made an address";
        if (error) g_error_free(error);
        return base::err(text);
    }
    // Copied so that GLib's buffer can be freed before the launch, whatever its outcome.
    std::string address(uri);
    g_free(uri);
    return open_url(address);
}

}  // namespace platform
