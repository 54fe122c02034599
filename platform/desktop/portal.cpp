#include "platform/desktop/portal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"
#include "platform/desktop/portal_request.h"
#include "platform/files/fd.h"
#include "platform/files/known_folders.h"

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

// Listens for the Response of one Request path, sent by the portal's own
// connection, on a main context of its own. GDBus drops a signal whose
// sender is not the unique name subscribed to, broadcast or addressed to us.
class ResponseWatch {
public:
    ResponseWatch(GDBusConnection* bus, GMainContext* context, const std::string& owner, const std::string& path)
        : bus_(bus) {
        g_main_context_push_thread_default(context);
        id_ = g_dbus_connection_signal_subscribe(bus, owner.c_str(), "org.freedesktop.portal.Request", "Response",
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

void close_request(GDBusConnection* bus, const std::string& owner, const std::string& path) {
    VariantPtr reply(g_dbus_connection_call_sync(bus, owner.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                                                 "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                 nullptr));
}

VariantPtr call_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const GVariantType* reply_type,
                    std::chrono::milliseconds timeout, ErrorPtr& error) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", method, parameters, reply_type,
                                                 G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr,
                                                 &raw));
    error.reset(raw);
    return reply;
}

// ---- the screenshot's file

// Screenshots of one session are taken one at a time (some portals write
// each one to the same file), under a lock in the runtime folder. The lock
// file also records the path of a portal that writes to one fixed name in
// a shared folder, so the next capture can hold that name first.
UniqueFd lock_screenshots() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return {};
    const std::string path = std::string(runtime) + "/tovrane-portal-screenshot.lock";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    return fd;
}

std::string recorded_path(const UniqueFd& lock) {
    if (!lock) return {};
    char buffer[PATH_MAX];
    const ssize_t n = ::pread(lock.get(), buffer, sizeof buffer, 0);
    if (n <= 0 || buffer[0] != '/') return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

void record_path(const UniqueFd& lock, const std::string& path) {
    if (!lock || recorded_path(lock) == path) return;
    if (::ftruncate(lock.get(), 0) != 0) return;
    (void)!::pwrite(lock.get(), path.data(), path.size(), 0);
}

std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// A folder others may create names in: what lies there can be planted.
bool shared_folder(const std::string& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

struct Free {
    void operator()(char* p) const { std::free(p); }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// An empty private file of our own at the portal's fixed name, so that
// nobody else can plant that name and the portal writes into a file only
// we can read. A name held by anything else is left alone; the capture
// that follows is judged on what it finds.
void hold_name(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return;
    (void)::fchmod(fd.get(), 0600);
    (void)::ftruncate(fd.get(), 0);
}

// Whether `folder` is one of the folders portals write screenshots to, or
// lies inside one: the temporary folder, the runtime folder, the pictures
// folder.
bool portal_folder(const std::string& folder) {
    std::unique_ptr<char, Free> real(::realpath(folder.c_str(), nullptr));
    if (!real) return false;
    std::vector<std::string> known = {temp_dir()};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') known.emplace_back(runtime);
    if (auto pictures = user_folder(UserFolder::Pictures)) known.push_back(*pictures);
    const std::string_view inside(real.get());
    for (const auto& place : known) {
        std::unique_ptr<char, Free> base(::realpath(place.c_str(), nullptr));
        if (!base) continue;
        const std::string_view root(base.get());
        if (inside == root || (inside.starts_with(root) && (root == "/" || inside[root.size()] == '/'))) return true;
    }
    return false;
}

// What becomes of the portal's file once it is read. In a shared folder
// the name is kept as our empty private file (removing it would free the
// name for anyone); elsewhere the file is removed only where portals
// write, and only the regular file of ours that this capture produced.
void dispose(const std::string& path, const struct stat& read, std::time_t started, bool shared) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !same_file(now, read)) return;
    if (shared) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {};
        if (fd && ::fstat(fd.get(), &held) == 0 && same_file(held, read) && ::fchmod(fd.get(), 0600) == 0 &&
            ::ftruncate(fd.get(), 0) == 0) {
            return;
        }
        // A file we cannot empty is not left for others to read.
        (void)::unlink(path.c_str());
        return;
    }
    if (read.st_nlink == 1 && read.st_mtime >= started && portal_folder(folder_of(path))) (void)::unlink(path.c_str());
}

// Reads the portal's file: a regular file of our own, never through a link.
base::Result<std::string> read_file(int fd, const struct stat& st, std::size_t max_bytes) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return base::err("The screenshot file is too large");
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::err(base::os_error_text(errno));
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return base::err("The screenshot file is too large");
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

base::Result<std::string> take_file(const std::string& path, std::size_t max_bytes, std::time_t started,
                                    const UniqueFd& lock) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return base::err(base::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::err(base::os_error_text(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return base::err("The screenshot file is not a file of our own");
    }
    const bool shared = shared_folder(folder_of(path));
    if (shared) record_path(lock, path);
    const bool exposed = shared && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    auto bytes = exposed ? base::Result<std::string>(std::string()) : read_file(fd.get(), st, max_bytes);
    dispose(path, st, started, shared);
    if (exposed) {
        return base::err(fmt::format(
            "The screenshot was refused: the desktop portal wrote it to {}, where other users could read it", path));
    }
    return bytes;
}

}  // namespace

std::string new_token(std::string_view what) {
    static std::atomic<unsigned> next{0};
    return fmt::format("tovrane_{}_{}_{}", what, ::getpid(), next.fetch_add(1));
}

base::Result<std::string> portal_owner(GDBusConnection* bus, std::chrono::milliseconds timeout) {
    ErrorPtr error;
    VariantPtr owner = call_bus(bus, "GetNameOwner", g_variant_new("(s)", PORTAL_NAME), G_VARIANT_TYPE("(s)"),
                                timeout, error);
    if (!owner) {
        // A portal the bus starts on demand has no owner until it runs.
        VariantPtr started = call_bus(bus, "StartServiceByName", g_variant_new("(su)", PORTAL_NAME, 0u),
                                      G_VARIANT_TYPE("(u)"), timeout, error);
        if (!started) return base::err(dbus::message_of(error.get()));
        owner = call_bus(bus, "GetNameOwner", g_variant_new("(s)", PORTAL_NAME), G_VARIANT_TYPE("(s)"), timeout,
                         error);
        if (!owner) return base::err(dbus::message_of(error.get()));
    }
    const gchar* name = nullptr;
    g_variant_get(owner.get(), "(&s)", &name);
    return std::string(name);
}

base::Result<Response> call_and_wait(GDBusConnection* bus, const std::string& owner, const char* interface,
                                     const char* method,
                                     const std::function<GVariant*(const std::string& token)>& make_parameters,
                                     std::chrono::milliseconds timeout) {
    const std::string token = new_token(method);
    std::string path = request_path(bus, token);
    ContextPtr context(g_main_context_new());
    auto watch = std::make_unique<ResponseWatch>(bus, context.get(), owner, path);

    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus, owner.c_str(), PORTAL_PATH, interface, method,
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
        watch = std::make_unique<ResponseWatch>(bus, context.get(), owner, path);
    }
    auto response = wait_for(context.get(), *watch, timeout);
    if (!response) {
        close_request(bus, owner, path);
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
    // Whole seconds, and one back: a file system may keep coarse times.
    const std::time_t started = std::time(nullptr) - 1;
    if (const std::string fixed = recorded_path(lock); !fixed.empty()) hold_name(fixed);
    auto owner = portal_owner(bus->get(), limits.timeout);
    if (!owner) {
        (void)g_dbus_connection_close_sync(bus->get(), nullptr, nullptr);
        return base::err(owner.error());
    }
    auto response = call_and_wait(
        bus->get(), *owner, std::string(SCREENSHOT).c_str(), "Screenshot",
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
    return take_file(path.get(), limits.max_bytes, started, lock);
}

}  // namespace platform::portal
