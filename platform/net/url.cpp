#include "platform/net/url.h"

#include <glib.h>

#include <memory>

#include "base/utf8.h"
#include "platform/desktop/glib_owner.h"

namespace platform::url {
namespace {

struct UriFree {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriFree>;

UriPtr parse(std::string_view address) {
    const std::string text(address);
    return UriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

int default_port(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

}  // namespace

std::optional<Parts> parts_of(std::string_view address) {
    auto uri = parse(address);
    if (!uri) return std::nullopt;
    const char* host = g_uri_get_host(uri.get());
    if (host == nullptr || *host == '\0') return std::nullopt;
    Parts out;
    out.scheme = base::utf8::ascii_lower(g_uri_get_scheme(uri.get()));
    out.host = base::utf8::ascii_lower(host);
    const int port = g_uri_get_port(uri.get()) > 0 ? g_uri_get_port(uri.get()) : default_port(out.scheme);
    if (port > 0) out.port = std::to_string(port);
    const char* path = g_uri_get_path(uri.get());
    out.path = path != nullptr && *path != '\0' ? path : "/";
    out.has_userinfo = g_uri_get_userinfo(uri.get()) != nullptr;
    return out;
}

std::optional<Origin> origin_of(std::string_view address) {
    auto parts = parts_of(address);
    // Only the network schemes have tuple origins; everything else is
    // opaque and never equal to another origin.
    if (!parts || default_port(parts->scheme) < 0) return std::nullopt;
    return Origin{parts->scheme, parts->host, std::stoi(parts->port)};
}

std::optional<SchemeAndPath> scheme_and_path(std::string_view address) {
    auto uri = parse(address);
    if (!uri) return std::nullopt;
    return SchemeAndPath{base::utf8::ascii_lower(g_uri_get_scheme(uri.get())), g_uri_get_path(uri.get())};
}

std::optional<std::filesystem::path> file_url_to_path(std::string_view address) {
    const std::string text(address);
    const glib::Owned<gchar> name(g_filename_from_uri(text.c_str(), nullptr, nullptr));
    if (!name) return std::nullopt;
    return std::filesystem::path(name.get());
}

base::Result<std::string> file_url_from_path(const std::filesystem::path& path) {
    if (!path.is_absolute()) return base::err("not an absolute path: " + path.string());
    GError* raw = nullptr;
    const glib::Owned<gchar> uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
    const glib::Owned<GError> error(raw);
    if (!uri) return base::err(glib::message_or(error.get(), "cannot make a file URL"));
    return std::string(uri.get());
}

}  // namespace platform::url
