/*
 * Runs the stop sequence at exit and sends the HTTP request that asks the local server to stop its
 * scheduler. The call that turns `SHUTDOWN_STARTED` on goes through the steps in order; later
 * calls skip them. The recording, sleep and Node.js steps only write log records here, so the
 * request is the one step that reaches outside the process, and a fast shutdown leaves it out. A
 * failed request is printed and the sequence goes on.
 */
#include "src/exit_sequence.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/console.h"
#include "base/log.h"

namespace tovrane {

std::atomic<bool> SHUTDOWN_STARTED{false};
std::atomic<bool> SHUTDOWN_COMPLETE{false};

namespace {

// The port the web application's server listens on.
constexpr int SERVER_PORT = 3416;
constexpr std::string_view LOG_TARGET = "tovrane";

// The services below belong to subsystems this build does not carry yet;
// each says so in a log record instead of pretending to have done its work.
void stop_active_recording_for_exit(std::chrono::milliseconds wait) {
    base::log::info(LOG_TARGET, "[shutdown] No recording service in this build; nothing to stop (wait {} ms)",
                    wait.count());
}

void release_prevent_sleep_on_exit() {
    base::log::info(LOG_TARGET, "[shutdown] No sleep-prevention service in this build; nothing to release");
}

void cleanup_node_process() {
    base::log::info(LOG_TARGET, "[shutdown] No Node.js supervision in this build; no server to stop");
}

// With the two deleters, each early return below releases the handle and the header list.
struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Claiming all bytes as taken keeps the transfer going; a smaller count would make libcurl abort
// it. Without a callback the response body would be written to standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

std::string scheduler_stop_url() { return fmt::format("http://127.0.0.1:{}{}", SERVER_PORT, SCHEDULER_STOP_PATH); }

void stop_local_scheduler(std::chrono::milliseconds timeout) {
    static std::once_flag curl_ready;
    // libcurl's global set-up has to precede the first handle, and `call_once` keeps concurrent
    // callers from running it twice.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    const std::string url = scheduler_stop_url();
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    // A POST of nothing: drop the form content type curl would add.
    std::unique_ptr<curl_slist, CurlListDeleter> headers(curl_slist_append(nullptr, "Content-Type:"));
    if (!easy || !headers) {
        base::console::out("⚠️ Failed to build HTTP client for scheduler stop: libcurl could not be initialised");
        return;
    }
    char detail[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // An explicit empty body of length 0; without it libcurl would fetch the POST data through its
    // read callback, which reads standard input by default.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    // libcurl keeps the pointer and does not copy the list, so `headers` has to live until the
    // transfer is over.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Limits the whole transfer, connecting included, so an unresponsive server cannot hold up the
    // exit for longer.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The server is on loopback; a proxy from the environment must not see it.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // libcurl may fail without filling the buffer; it then still holds its initial zero, and
        // the general text for the code is used.
        const std::string why = detail[0] ? detail : curl_easy_strerror(rc);
        base::console::outf("⚠️ Failed to stop scheduler via API: error sending request for url ({}): {}", url, why);
        return;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error still counts as a completed transfer, so the status is judged separately: 204
    // is a success, while 404 gives the warning, as does 302, because redirects are not followed.
    if (status >= 200 && status <= 299) {
        base::console::out("✅ Local scheduler stopped via API");
    } else {
        base::console::outf("⚠️ Scheduler stop returned status: {}", status);
    }
}

void shutdown_background_services(bool fast, const ShutdownTimings& timings) {
    bool expected = false;
    if (SHUTDOWN_STARTED.compare_exchange_strong(expected, true)) {
        base::console::out("📴 Shutting down background services...");
        stop_active_recording_for_exit(fast ? timings.fast_recording_wait : timings.recording_wait);
        base::console::out("📴 Releasing power management resources...");
        release_prevent_sleep_on_exit();
        if (fast) {
            base::console::out("📴 Skipping scheduler stop; terminating the sidecar directly.");
        } else {
            base::console::out("📴 Stopping scheduler...");
            // Blocks for up to `scheduler_timeout`. It stands before the Node.js step because the
            // request needs a server that is still listening.
            stop_local_scheduler(timings.scheduler_timeout);
        }
        base::console::out("📴 Cleaning up Node.js process...");
        cleanup_node_process();
        base::console::out("📴 Background service shutdown complete.");
    }
    SHUTDOWN_COMPLETE.store(true);
}

}  // namespace tovrane
