/*
 * Runs blocking HTTP transfers with libcurl, using a fresh handle for each request. get and
 * post_empty share one routine that follows redirects and passes the final head, the body chunks
 * and regular progress checks to the caller's handlers, each of which can stop the transfer.
 * post_json is simpler: it follows no redirects, takes no handlers and reports only the status or
 * an error. Callbacks and request code meet in a Transfer on the stack, whose outcome is returned
 * by value.
 */
#include "platform/net/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <string_view>

namespace platform {
namespace {

// curl's global setup must run once before handles are made, however many clients are created.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Passed to the curl callbacks as a raw pointer, so it must outlive the transfer. The handlers may
// be null, as in post_json.
struct Transfer {
    const ResponseHandlers* handlers = nullptr;
    CURL* curl = nullptr;
    TransferOutcome outcome;
    // Whether the head being read carries a Location (curl follows it).
    bool location_seen = false;
};

// Only the line is lowered, so the prefix must be given in lower case.
bool starts_with_ignoring_case(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
    }
    return true;
}

// Called per header line; the empty line ends one response's head. A head
// that curl will follow as a redirect, and interim 1xx heads, are skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    // A status line starts a new head, so the Location of an earlier redirect must not count
    // against it: after a 302 with Location, the following 200 starts with the flag cleared.
    if (starts_with_ignoring_case(line, "http/")) t->location_seen = false;
    if (starts_with_ignoring_case(line, "location:")) t->location_seen = true;
    if (line != "\r\n" && line != "\n") return n;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;
    // While following, curl reports no redirect URL; the Location header
    // tells a head it will follow.
    char* redirect = nullptr;
    curl_easy_getinfo(t->curl, CURLINFO_REDIRECT_URL, &redirect);
    // A 3xx without a Location, such as a plain 304, is not followed and goes on to the handlers
    // as the final head.
    if (status >= 300 && status < 400 && (redirect || t->location_seen)) return n;
    t->outcome.head_received = true;
    t->outcome.status = status;
    if (t->handlers && t->handlers->on_head && !t->handlers->on_head(status)) {
        t->outcome.stopped_by_handler = true;
        // Returning a count other than n makes curl abort; n is at least 1 here, so 0 always
        // differs.
        return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The length is -1 when the server did not announce one, and the handler is then not asked.
    if (length >= 0 && t->handlers && t->handlers->on_content_length &&
        !t->handlers->on_content_length(static_cast<std::uint64_t>(length))) {
        t->outcome.stopped_by_handler = true;
        return 0;
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->handlers && t->handlers->on_body && !t->handlers->on_body(std::string_view(data, n))) {
        t->outcome.stopped_by_handler = true;
        // An explicit error code stops the transfer even for an empty chunk, where returning 0
        // would equal n and mean success.
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// curl also calls this while no data arrives, so keep_going can end a stalled transfer. A non-zero
// return aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->handlers && t->handlers->keep_going && !t->handlers->keep_going()) {
        t->outcome.stopped_by_handler = true;
        return 1;
    }
    return 0;
}

}  // namespace

struct HttpClient::Impl {
    HttpClientOptions options;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because Impl is incomplete in the header.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

base::Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    global_init_once();
    // A handle made now tells whether the library is usable at all.
    CURL* probe = curl_easy_init();
    if (!probe) return base::err("failed to initialise the HTTP client");
    curl_easy_cleanup(probe);
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    return HttpClient(std::move(impl));
}

namespace {

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

TransferOutcome perform(const HttpClientOptions& options, const std::string& url, const ResponseHandlers& handlers,
                        bool empty_post) {
    Transfer t;
    t.handlers = &handlers;
    t.curl = curl_easy_init();
    if (!t.curl) {
        t.outcome.error = "failed to initialise the HTTP client";
        return t.outcome;
    }
    // Zeroed so that an empty buffer shows curl gave no detail; the generic text for the code is
    // used then.
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = t.curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for timeouts, which is needed when transfers run on several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are limited as well, so a server cannot send the client on to another scheme such
    // as file.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Loopback hosts are reached directly even when the environment sets a proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // Zero sets no limit on the whole transfer.
    if (options.total_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    }
    if (options.idle_timeout.count() > 0) {
        // curl counts idle time in whole seconds, so milliseconds are rounded up: 1500 becomes 2,
        // and 1 becomes 1 rather than 0, which would switch the check off. The transfer fails
        // after staying below one byte per second for that long.
        const long seconds = static_cast<long>((options.idle_timeout.count() + 999) / 1000);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(options.read_chunk));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress reporting is off by default, and on_progress would never be called without this.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // An empty header value removes the form content type curl would add.
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    if (empty_post) {
        headers.reset(curl_slist_append(nullptr, "Content-Type:"));
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }
    const CURLcode rc = curl_easy_perform(c);
    // A stop by a handler leaves the error empty, so callers can tell it from a failure. If the
    // connection breaks during the body, the outcome holds both the status and an error.
    if (rc != CURLE_OK && !t.outcome.stopped_by_handler) {
        t.outcome.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
    if (rc == CURLE_OK && !t.outcome.head_received) {
        // A response without a body reaches no handler but still has a head.
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.outcome.status);
        // Status 0 means curl saw no response code, so no head is claimed.
        t.outcome.head_received = t.outcome.status != 0;
    }
    curl_easy_cleanup(c);
    return t.outcome;
}

}  // namespace

TransferOutcome HttpClient::get(const std::string& url, const ResponseHandlers& handlers) {
    return perform(impl_->options, url, handlers, false);
}

TransferOutcome HttpClient::post_empty(const std::string& url, const ResponseHandlers& handlers) {
    return perform(impl_->options, url, handlers, true);
}

TransferOutcome HttpClient::post_json(const std::string& url, const std::string& json) {
    Transfer t;
    t.curl = curl_easy_init();
    if (!t.curl) {
        t.outcome.error = "failed to initialise the HTTP client";
        return t.outcome;
    }
    const HttpClientOptions& options = impl_->options;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = t.curl;
    // Declared before the transfer and freed on return, after curl_easy_cleanup, because curl does
    // not copy the list.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.total_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    }
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps only the pointer, so json must stay unchanged until the transfer ends. The
    // explicit size below spares curl from measuring the text up to its first zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // With no handlers set, on_body accepts and drops the reply; without it curl would write the
    // body to standard output.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        t.outcome.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    } else {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.outcome.status);
        t.outcome.head_received = t.outcome.status != 0;
    }
    curl_easy_cleanup(c);
    return t.outcome;
}

}  // namespace platform
