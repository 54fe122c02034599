#include "src/services/dedicated_browser.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/security/secrets.h"
#include "platform/net/tcp_listener.h"
#include "platform/process/process_info.h"
#include "platform/process/thread.h"
#include "src/core/data_dirs.h"

namespace tovrane::browser {
namespace {

constexpr std::size_t TOKEN_BYTES = 32;

// A connection accepted and waiting for a worker, with the moment it was
// accepted (its whole-request deadline runs from there).
struct Accepted {
    platform::TcpStream stream;
    std::chrono::steady_clock::time_point at;
};

struct ServeContext {
    std::string expected_host;
    std::string token;
    std::string state_dir;
    LaunchHostSettings settings;
    // Only the reading of requests overlaps: each reply, the launch it
    // answers included, is chosen and written one after another.
    std::mutex reply_mutex;

    // The connection places: connections queued or being served. The
    // workers, one per place, are started once with the host.
    std::mutex queue_mutex;
    std::condition_variable queued;
    std::deque<Accepted> queue;
    std::size_t taken = 0;

    // False when every place is taken; the connection is then the caller's
    // to close.
    bool hand_over(Accepted& connection) {
        {
            std::lock_guard lock(queue_mutex);
            if (taken >= settings.max_connections) return false;
            ++taken;
            queue.push_back(std::move(connection));
        }
        queued.notify_one();
        return true;
    }

    Accepted next() {
        std::unique_lock lock(queue_mutex);
        queued.wait(lock, [this] { return !queue.empty(); });
        Accepted out = std::move(queue.front());
        queue.pop_front();
        return out;
    }

    void release() {
        std::lock_guard lock(queue_mutex);
        --taken;
    }
};

std::string choose_reply(const ServeContext& ctx, const ReadOutcome& outcome) {
    if (!outcome) return format_launch_reply(outcome.error(), outcome.error() == 403 ? "forbidden" : "invalid_request");
    const auto request = validate_launch_request(ctx.state_dir, *outcome);
    if (!request) return format_launch_reply(400, "invalid_request");
    auto launched = launch_dedicated_browser(ctx.state_dir, *request, ctx.settings.launcher);
    if (!launched) return format_launch_reply(503, launched.error());
    return format_launch_reply(200, std::nullopt);
}

// Each read waits at most the single-read limit and never past the
// request's deadline; a read the deadline leaves no time for fails.
ReadOutcome read_before_deadline(platform::TcpStream& connection, const ServeContext& ctx,
                                 std::chrono::steady_clock::time_point deadline) {
    const auto read = [&](char* buffer, std::size_t size) -> base::Result<std::size_t> {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return base::err(base::os_error_text(ETIMEDOUT));
        (void)connection.set_read_timeout(std::min(left, ctx.settings.timings.io_timeout));
        return connection.read(buffer, size);
    };
    return read_launch_request(read, ctx.expected_host, ctx.token);
}

void serve_connection(platform::TcpStream& connection, ServeContext& ctx,
                      std::chrono::steady_clock::time_point accepted) {
    (void)connection.set_write_timeout(ctx.settings.timings.io_timeout);
    const auto outcome = read_before_deadline(connection, ctx, accepted + ctx.settings.timings.request_deadline);
    {
        std::lock_guard lock(ctx.reply_mutex);
        (void)connection.write_all(choose_reply(ctx, outcome));
    }
    connection.finish(ctx.settings.timings.drain);
}

void serve_queued_connections(const std::shared_ptr<ServeContext>& ctx) {
    for (;;) {
        {
            // The stream closes before its place is given back.
            Accepted connection = ctx->next();
            serve_connection(connection.stream, *ctx, connection.at);
        }
        ctx->release();
    }
}

// The endpoint is ours alone: a connection of another user's process is
// closed unanswered before it can take a place (its token guess would be
// refused anyway, but its idle connections would hold our own launches up).
bool from_our_user(const platform::TcpStream& connection) {
    const auto peer = connection.peer_uid();
    return peer && *peer == platform::current_uid();
}

void serve_browser_launch_requests(platform::TcpListener listener, const std::shared_ptr<ServeContext>& ctx) {
    for (;;) {
        auto connection = listener.accept();
        if (!connection) {
            // Out of descriptors and the like: wait a moment instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        Accepted accepted{std::move(*connection), std::chrono::steady_clock::now()};
        if (!from_our_user(accepted.stream)) {
            accepted.stream.abort();
            continue;
        }
        // Beyond the limit the newest connection is closed unanswered.
        (void)ctx->hand_over(accepted);
    }
}

// The workers, one per connection place, for the life of the process.
base::Status start_workers(const std::shared_ptr<ServeContext>& ctx) {
    for (std::size_t i = 0; i < ctx->settings.max_connections; ++i) {
        auto worker = platform::spawn_thread({"browser-launch-request", 0}, [ctx] { serve_queued_connections(ctx); });
        if (!worker) return base::err(worker.error());
        worker->detach();
    }
    return {};
}

}  // namespace

std::string format_token_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 0xF];
    }
    return out;
}

std::string format_launch_reply(int status, const std::optional<std::string>& code) {
    std::string body = "{}";
    if (code) {
        base::json::OrderedJson object = base::json::OrderedJson::object();
        object["error"] = *code;
        body = base::json::dump(object);
    }
    return fmt::format(
        "HTTP/1.1 {} Result\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, body.size(), body);
}

std::string resolve_browser_state_dir(const std::string& home) {
    const char* set = std::getenv("TOVRANE_BROWSER_STATE_DIR");
    if (set != nullptr && *set != '\0') return set;
    return base::utf8::decode_lossy(region_home_dir_or(home).native()) + "/browser";
}

base::Result<BrowserLaunchHost> start_browser_launch_host(const std::string& state_dir,
                                                          const LaunchHostSettings& settings) {
    if (!state_dir.starts_with('/')) return base::err("browser_profile_unavailable");
    auto listener = platform::TcpListener::bind_loopback();
    if (!listener) return base::err("browser_host_unavailable");
    auto port = listener->local_port();
    if (!port) return base::err("browser_host_unavailable");
    std::array<std::uint8_t, TOKEN_BYTES> secret{};
    if (!platform::fill_random(secret)) return base::err("browser_host_random_unavailable");

    BrowserLaunchHost host;
    host.port = *port;
    host.expected_host = fmt::format("127.0.0.1:{}", *port);
    host.launch_url = fmt::format("http://{}/launch", host.expected_host);
    host.token = format_token_hex(secret);
    host.state_dir = state_dir;
    secret.fill(0);

    auto ctx = std::make_shared<ServeContext>();
    ctx->expected_host = host.expected_host;
    ctx->token = host.token;
    ctx->state_dir = state_dir;
    ctx->settings = settings;
    if (!start_workers(ctx)) return base::err("browser_host_unavailable");
    auto shared_listener = std::make_shared<platform::TcpListener>(std::move(*listener));
    auto thread = platform::spawn_thread({"browser-launch-host", 0}, [shared_listener, ctx] {
        serve_browser_launch_requests(std::move(*shared_listener), ctx);
    });
    if (!thread) return base::err("browser_host_unavailable");
    thread->detach();
    return host;
}

base::Result<EnvPairs> browser_launch_env(const std::string& home) {
    const std::string state_dir = resolve_browser_state_dir(home);
    // Filled by the first caller; concurrent first callers wait for it, and
    // a failed start stays the answer for the rest of the process.
    static const base::Result<BrowserLaunchHost> BROWSER_LAUNCH_HOST = start_browser_launch_host(state_dir);
    if (!BROWSER_LAUNCH_HOST) return base::err(BROWSER_LAUNCH_HOST.error());
    return EnvPairs{
        {"TOVRANE_BROWSER_LAUNCH_URL", BROWSER_LAUNCH_HOST->launch_url},
        {"TOVRANE_BROWSER_LAUNCH_TOKEN", BROWSER_LAUNCH_HOST->token},
        {"TOVRANE_BROWSER_STATE_DIR", base::utf8::decode_lossy(state_dir)},
    };
}

}  // namespace tovrane::browser
