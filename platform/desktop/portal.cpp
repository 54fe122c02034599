#include "platform/desktop/portal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/os_error.h"
#include "platform/desktop/portal_request.h"
#include "platform/files/fd.h"

namespace platform::portal {
namespace {

using dbus::ErrorPtr;
using dbus::VariantPtr;

struct ContextUnref {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

// The path the portal gives the Request of a call made with `token`.
std::string request_path(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return fmt::format("{}/request/{}/{}", PORTAL_PATH, sender, token);
}

struct Waiting {
    std::optional<Response> response;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    if (waiting->response || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    Response response;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response.code, &results);
    response.results.reset(results);
    waiting->response = std::move(response);
}

// Listens for the Response of one Request path on a main context of its own.
class ResponseWatch {
public:
    ResponseWatch(GDBusConnection* bus, GMainContext* context, const std::string& path) : bus_(bus) {
        g_main_context_push_thread_default(context);
        id_ = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Request", "Response",
                                                 path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                                                 &waiting_, nullptr);
        g_main_context_pop_thread_default(context);
    }
    ~ResponseWatch() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
    ResponseWatch(const ResponseWatch&) = delete;
    ResponseWatch& operator=(const ResponseWatch&) = delete;
    Waiting& waiting() { return waiting_; }

private:
    GDBusConnection* bus_;
    guint id_ = 0;
    Waiting waiting_;
};

gboolean on_deadline(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// The answer of the watched request, or none at the deadline.
std::optional<Response> wait_for(GMainContext* context, ResponseWatch& watch, std::chrono::milliseconds timeout) {
    bool late = false;
    GSource* deadline = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, timeout.count())));
    g_source_set_callback(deadline, on_deadline, &late, nullptr);
    g_source_attach(deadline, context);
    while (!watch.waiting().response && !late) g_main_context_iteration(context, TRUE);
    g_source_destroy(deadline);
    g_source_unref(deadline);
    return std::move(watch.waiting().response);
}

void close_request(GDBusConnection* bus, const std::string& path) {
    VariantPtr reply(g_dbus_connection_call_sync(bus, PORTAL_NAME, path.c_str(), "org.freedesktop.portal.Request",
                                                 "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                 nullptr));
}

// Screenshots of one session one at a time: some portals write each one to
// the same file.
UniqueFd lock_screenshots() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return {};
    const std::string path = std::string(runtime) + "/tovrane-portal-screenshot.lock";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return {};
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    return fd;
}

// Reads the portal's file and removes it, unless it was swapped meanwhile.
base::Result<std::string> take_file(const std::string& path, std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return base::err(base::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::err(base::os_error_text(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return base::err("The screenshot file is not a file of our own");
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return base::err("The screenshot file is too large");
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::err(base::os_error_text(errno));
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return base::err("The screenshot file is too large");
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        (void)::unlink(path.c_str());
    }
    return bytes;
}

}  // namespace

std::string new_token(std::string_view what) {
    static std::atomic<unsigned> next{0};
    return fmt::format("tovrane_{}_{}_{}", what, ::getpid(), next.fetch_add(1));
}

base::Result<Response> call_and_wait(GDBusConnection* bus, const char* interface, const char* method,
                                     const std::function<GVariant*(const std::string& token)>& make_parameters,
                                     std::chrono::milliseconds timeout) {
    const std::string token = new_token(method);
    std::string path = request_path(bus, token);
    ContextPtr context(g_main_context_new());
    auto watch = std::make_unique<ResponseWatch>(bus, context.get(), path);

    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus, PORTAL_NAME, PORTAL_PATH, interface, method,
                                                 make_parameters(token), G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr,
                                                 &raw));
    ErrorPtr error(raw);
    if (!reply) return base::err(dbus::message_of(error.get()));
    const gchar* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    // A portal older than the handle token names its own path.
    if (path != handle) {
        path = handle;
        watch = std::make_unique<ResponseWatch>(bus, context.get(), path);
    }
    auto response = wait_for(context.get(), *watch, timeout);
    if (!response) {
        close_request(bus, path);
        return base::err(fmt::format("The desktop portal did not answer {} in time", method));
    }
    return std::move(*response);
}

bool offers(std::string_view interface, std::chrono::milliseconds timeout) {
    auto bus = dbus::connect(G_BUS_TYPE_SESSION);
    if (!bus) return false;
    const std::string name(interface);
    VariantPtr reply(g_dbus_connection_call_sync(bus->get(), PORTAL_NAME, PORTAL_PATH,
                                                 "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", name.c_str(), "version"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                                 static_cast<gint>(timeout.count()), nullptr, nullptr));
    (void)g_dbus_connection_close_sync(bus->get(), nullptr, nullptr);
    return reply != nullptr;
}

base::Result<std::string> take_screenshot(const ScreenshotLimits& limits) {
    auto bus = dbus::connect(G_BUS_TYPE_SESSION);
    if (!bus) return base::err(bus.error());
    const UniqueFd lock = lock_screenshots();
    auto response = call_and_wait(
        bus->get(), std::string(SCREENSHOT).c_str(), "Screenshot",
        [](const std::string& token) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
            return g_variant_new("(sa{sv})", "", &options);
        },
        limits.timeout);
    (void)g_dbus_connection_close_sync(bus->get(), nullptr, nullptr);
    if (!response) return base::err(response.error());
    if (response->code != 0) return base::err(fmt::format("The desktop portal refused the screenshot ({})", response->code));
    const gchar* uri = nullptr;
    if (!g_variant_lookup(response->results.get(), "uri", "&s", &uri)) {
        return base::err("The desktop portal answered without a screenshot");
    }
    std::unique_ptr<gchar, dbus::GFree> path(g_filename_from_uri(uri, nullptr, nullptr));
    if (!path) return base::err(fmt::format("The screenshot is not a local file: {}", uri));
    return take_file(path.get(), limits.max_bytes);
}

}  // namespace platform::portal
