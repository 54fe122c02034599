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

}  // namespace platform
