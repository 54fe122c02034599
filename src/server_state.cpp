/*
 * Keeps the start-up state that several threads share and runs the two polling loops that meet
 * through it. One loop probes the local server and raises SERVER_READY on its first 200 answer.
 * The other writes timed texts into the main window and stops once it sees that flag or a recorded
 * start-up error. Neither loop waits on the other directly, so they may start in either order.
 */
#include "src/server_state.h"

#include <curl/curl.h>

#include <array>
#include <thread>

#include <fmt/format.h>

#include "src/panic_guard.h"
#include "src/startup_metrics.h"

namespace tovrane {
namespace {

// Entry i is shown once `timings.at[i]` has passed, so both arrays must keep the same length and
// order.
constexpr std::array<std::string_view, 3> STATUS_TEXTS = {
    "Setting up Agent Runtime...", "Almost ready...", "This may take a few minutes on first run..."};

// `status` stays 0 unless the transfer completes, so a refused connection or a timeout counts as
// no answer, just like a non-200 reply.
bool ping_answers(std::chrono::milliseconds timeout) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    const std::string url = fmt::format("http://127.0.0.1:{}/ping", SERVER_PORT);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps proxy settings from the environment from diverting this loopback request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Discards the body, which libcurl would otherwise print to standard output; returning less
    // than the full size would make the transfer fail.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return status == 200;
}

}  // namespace

std::atomic<bool> SERVER_READY{false};

base::PoisonMutex<std::optional<std::string>>& STARTUP_ERROR() {
    // Never deleted, so threads still running at process exit can go on using the mutex.
    static auto* slot = new base::PoisonMutex<std::optional<std::string>>();
    return *slot;
}

base::PoisonMutex<fw::AppHandlePtr>& APP_HANDLE() {
    static auto* slot = new base::PoisonMutex<fw::AppHandlePtr>();
    return *slot;
}

fw::AppHandlePtr read_app_handle() { return *lock_recovering(APP_HANDLE(), "read app handle"); }

void set_startup_error(const std::string& text) {
    record_startup_phase("startup", "failed");
    *lock_recovering(STARTUP_ERROR(), "set startup error") = text;
}

std::optional<std::string> get_startup_error() { return *lock_recovering(STARTUP_ERROR(), "get startup error"); }

std::string escape_js_single_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the added backslashes are not escaped again: it's becomes it\'s.
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

base::Status run_loading_status(std::string_view label, const fw::AppHandlePtr& app,
                                const LoadingStatusTimings& timings) {
    return run_guarded(label, [&] {
        const auto start = std::chrono::steady_clock::now();
        std::size_t next = 0;
        for (;;) {
            if (SERVER_READY.load() || get_startup_error()) return;
            const auto elapsed = std::chrono::steady_clock::now() - start;
            // Catches up after a late wake-up: at 16 s with nothing shown yet, the 4 s and 15 s
            // texts are both sent and the later one stays. A text whose window is missing is
            // skipped, not retried.
            while (next < STATUS_TEXTS.size() && elapsed >= timings.at[next]) {
                if (auto main = app->get_window("main")) {
                    (void)main->eval(fmt::format("var el=document.getElementById('status');if(el)el.textContent='{}'",
                                                 escape_js_single_quoted(STATUS_TEXTS[next])));
                }
                ++next;
            }
            auto wait = timings.slice;
            if (next < STATUS_TEXTS.size()) {
                // The cast rounds down, and the extra millisecond stops a zero wait from spinning
                // just before a text is due. At 3.8 s the wait is 201 ms instead of 500.
                const auto until_next =
                    std::chrono::duration_cast<std::chrono::milliseconds>(timings.at[next] - elapsed) +
                    std::chrono::milliseconds(1);
                wait = std::min(wait, until_next);
            }
            std::this_thread::sleep_for(wait);
        }
    });
}

base::Status start_production_sidecar(std::string_view label, const fw::AppHandlePtr& app,
                                      const ReadinessTimings& timings) {
    (void)app;
    return run_guarded(label, [&] {
        const auto deadline = std::chrono::steady_clock::now() + timings.limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ping_answers(timings.request_timeout)) {
                SERVER_READY.store(true);
                return;
            }
            std::this_thread::sleep_for(timings.interval);
        }
    });
}

}  // namespace tovrane
