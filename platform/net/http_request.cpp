/*
 * Sends one HTTP request per call through a fresh libcurl easy handle and turns the result into a
 * RequestOutcome. RequestClient::create must come first, since it sets up the library; send then
 * configures a handle and blocks in curl_easy_perform. Meanwhile curl calls back into on_header,
 * on_body and on_progress, which share one Transfer on send's stack, pass data to the caller's
 * handlers and note there why they ended a transfer. Afterwards send reads those notes before
 * curl's own code, because curl reports a deliberate stop as a plain callback or write error.
 * fetch is send with a body handler that collects the pieces.
 */
#include "platform/net/http_request.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/net/net_listeners.h"
#include "platform/process/process_info.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// curl's global setup has to finish before handles are used and was not always thread-safe, so
// call_once makes concurrent callers wait for the one run.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Works on ASCII alone and ignores the locale, so header names compare the same way on any system;
// bytes outside A to Z come back unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Returns a view into the caller's buffer, so the result must be copied before that buffer goes
// away. Line ends are stripped at the back only: " 42\r\n" becomes "42".
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// State of one send call, reached by the callbacks through their user pointer. The options and
// handlers are borrowed and the handle is owned by send, so a Transfer must not outlive that call.
struct Transfer {
    const RequestOptions* options = nullptr;
    const RequestHandlers* handlers = nullptr;
    CURL* curl = nullptr;
    RequestOutcome outcome;
    HeaderList pending;  // header lines of the response being received
    Clock::time_point started;
    // Set when the transfer starts, when the final head arrives and at each body piece;
    // on_progress measures the body's silence from here.
    Clock::time_point last_body;
    bool refused_redirect = false;
    std::string refused_url;
    // The socket of the connection being made, and why its peer was
    // refused (empty: it was not).
    curl_socket_t socket = CURL_SOCKET_BAD;
    std::string refused_peer;
};

// Only remembers the descriptor, because the callback that runs once the connection stands is not
// given it. curl still owns the socket, so it must not be closed here.
int on_socket(void* user, curl_socket_t fd, curlsocktype) {
    static_cast<Transfer*>(user)->socket = fd;
    return CURL_SOCKOPT_OK;
}

// Runs once the connection stands and before anything is sent on it.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    const auto uid = tcp_peer_uid(static_cast<int>(t->socket));
    if (!uid) {
        t->refused_peer = fmt::format("cannot tell whose the server's socket is: {}", uid.error());
    } else if (*uid != current_uid()) {
        t->refused_peer = fmt::format("the server's socket belongs to another user (uid {})", *uid);
    }
    return t->refused_peer.empty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// The absolute address a redirect answer points to, when curl will follow
// it: a 3xx other than 304 with a Location header.
std::optional<std::string> redirect_target(Transfer& t, long status) {
    // The max_redirects test has to agree with CURLOPT_FOLLOWLOCATION in send. With a limit of 0
    // curl does not follow, so a 302 must count as the final answer and reach on_head.
    if (status < 300 || status > 399 || status == 304 || t.options->max_redirects <= 0) return std::nullopt;
    std::optional<std::string> location;
    for (const auto& [name, value] : t.pending) {
        if (same_name(name, "Location")) location = value;
    }
    if (!location) return std::nullopt;
    char* effective = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &effective);
    std::string target = *location;
    CURLU* u = curl_url();
    if (u && effective && curl_url_set(u, CURLUPART_URL, effective, 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location->c_str(), 0) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
            target = full;
            curl_free(full);
        }
    }
    if (u) curl_url_cleanup(u);
    return target;
}

// curl calls this once for each header line, including the status line and the blank line that
// closes a head. The lines gather in `pending` until that blank line, where it is decided whether
// this head is the answer. Returning anything but the line's size makes curl abort.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    // A status line opens a new head, so lines left from an interim answer or a followed redirect
    // are dropped and cannot mix with the final headers.
    if (line.starts_with("HTTP/")) {
        t->pending.clear();
        return n;
    }
    if (line != "\r\n" && line != "\n") {
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            t->pending.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                    std::string(trim_blanks(line.substr(colon + 1))));
        }
        return n;
    }
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim 1xx heads and redirects curl will follow are not the answer.
    if (status < 200) return n;
    if (const auto target = redirect_target(*t, status)) {
        // Without an allow_redirect callback redirects are followed up to the limit. A refusal
        // aborts here, before curl contacts the new address.
        if (t->options->allow_redirect && !t->options->allow_redirect(*target)) {
            t->refused_redirect = true;
            t->refused_url = *target;
            return 0;
        }
        return n;
    }
    ResponseHead head;
    head.status = status;
    head.headers = std::move(t->pending);
    t->pending.clear();
    // curl reports -1 when no length was announced, which leaves content_length empty; an
    // announced 0 is kept as 0.
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        head.content_length = static_cast<std::uint64_t>(length);
    }
    t->outcome.head = std::move(head);
    // The stall clock starts at the head, so a body that never begins also runs into
    // body_stall_timeout.
    t->last_body = Clock::now();
    if (t->handlers->on_head && !t->handlers->on_head(*t->outcome.head)) {
        t->outcome.stopped_by_handler = true;
        return 0;
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_body = Clock::now();
    if (t->handlers->on_body && !t->handlers->on_body(std::string_view(data, n))) {
        t->outcome.stopped_by_handler = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// curl calls this regularly, about once a second even when nothing moves, so the limits below may
// be noticed up to about that much late. A nonzero return aborts the transfer. keep_going is asked
// first, so a cancellation wins over a limit that ran out at the same moment.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->handlers->keep_going && !t->handlers->keep_going()) {
        t->outcome.stopped_by_handler = true;
        return 1;
    }
    const auto now = Clock::now();
    const auto& o = *t->options;
    // `started` is taken just before curl_easy_perform, so resolving, connecting and followed
    // redirects all use up the head limit.
    if (!t->outcome.head && o.head_timeout.count() > 0 && now - t->started >= o.head_timeout) {
        t->outcome.head_timed_out = true;
        return 1;
    }
    if (t->outcome.head && o.body_stall_timeout.count() > 0 && now - t->last_body >= o.body_stall_timeout) {
        t->outcome.body_stalled = true;
        return 1;
    }
    return 0;
}

// Sorts curl's codes by the stage that failed. A lost connection gives the same code at different
// stages, so head_received decides: CURLE_RECV_ERROR is Request before the final head and Body
// after it.
FailureKind classify(CURLcode rc, bool head_received) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::Timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return FailureKind::Connect;
        case CURLE_TOO_MANY_REDIRECTS:
            return FailureKind::Redirect;
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return FailureKind::Build;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP3:
            return head_received ? FailureKind::Body : FailureKind::Request;
        default:
            return FailureKind::Other;
    }
}

bool names_content_type(const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        if (same_name(name, "Content-Type")) return true;
    }
    return false;
}

using HeaderLines = std::unique_ptr<curl_slist, ListDeleter>;

// The request's header lines for curl. A header that cannot travel fails
// before anything is sent; its value is never quoted, since it may be a
// secret.
base::Result<HeaderLines> header_lines(const HttpRequest& request) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : request.headers) {
        // Control characters are refused because a line break inside a value would start a further
        // header line. The empty name needs its own test, since is_header_text accepts empty text.
        if (!is_header_text(value) || !is_header_text(name) || name.empty()) {
            return base::err(fmt::format("invalid value for the request header {}", name));
        }
        lines.push_back(fmt::format("{}: {}", name, value));
    }
    // An empty value keeps curl from naming a form content type.
    if (request.method == HttpRequest::Method::Post && !names_content_type(request.headers)) {
        lines.emplace_back("Content-Type:");
    }
    HeaderLines list;
    for (const auto& line : lines) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) return base::err("out of memory building the request headers");
        // Appending to a non-empty list returns the same head pointer, so ownership is released
        // first; reset alone would free the list it is about to hold. If the append fails, `list`
        // still owns the earlier nodes and frees them.
        list.release();
        list.reset(next);
    }
    return list;
}

}  // namespace

// Bytes from 128 up, DEL (127), CR and LF are refused; empty text passes.
bool is_header_text(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

// With repeated headers the first one wins; later ones are reachable only through `headers`.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (same_name(n, name)) return v;
    }
    return std::nullopt;
}

base::Result<RequestClient> RequestClient::create(RequestOptions options) {
    global_init_once();
    // A handle made now tells whether the library is usable at all.
    std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
    if (!probe) return base::err("failed to initialise the HTTP client");
    return RequestClient(std::move(options));
}

// Each call has its own handle and Transfer, so calls share nothing but the options. The handlers
// run on the calling thread, before this returns.
RequestOutcome RequestClient::send(const HttpRequest& request, const RequestHandlers& handlers) const {
    Transfer t;
    t.options = &options_;
    t.handlers = &handlers;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        t.outcome.failure = FailureKind::Other;
        t.outcome.error = "failed to initialise the HTTP client";
        return t.outcome;
    }
    t.curl = curl.get();
    auto headers = header_lines(request);
    if (!headers) {
        t.outcome.failure = FailureKind::Build;
        t.outcome.error = headers.error();
        return t.outcome;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = t.curl;
    const auto& o = options_;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, o.schemes.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, o.schemes.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
    if (!o.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
        // Without clearing the directory, authorities in curl's default certificate folder would
        // be accepted besides those in ca_file.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if (o.connect_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    }
    if (o.total_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
    }
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(o.read_chunk));
    if (request.method == HttpRequest::Method::Head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (request.method == HttpRequest::Method::Post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl does not copy the body; `request` outlives the blocking call, so the pointer stays
        // valid. The size is given separately, so a body may contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // The list is null when there are no lines, as for a GET without headers. curl keeps only the
    // pointer, so `headers` must live until the transfer ends.
    if (*headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this line keep_going, head_timeout and
    // body_stall_timeout would have no effect.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (o.own_user_peer_only) {
        curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, on_socket);
        curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &t);
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    }
    t.started = Clock::now();
    t.last_body = t.started;
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
        if (!t.outcome.head) {
            // A response without a body still has a head.
            ResponseHead head;
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &head.status);
            head.headers = std::move(t.pending);
            t.outcome.head = std::move(head);
        }
        return t.outcome;
    }
    // For a handler's stop and for the two limits below, `failure` stays None and only the flag
    // tells, so callers should test ok() rather than `failure` alone.
    if (t.outcome.stopped_by_handler) return t.outcome;
    if (t.outcome.head_timed_out) {
        t.outcome.error = "no response head in time";
        return t.outcome;
    }
    if (t.outcome.body_stalled) {
        t.outcome.error = "the response body went quiet";
        return t.outcome;
    }
    if (!t.refused_peer.empty()) {
        t.outcome.failure = FailureKind::Connect;
        t.outcome.error = t.refused_peer;
        return t.outcome;
    }
    if (t.refused_redirect) {
        t.outcome.failure = FailureKind::RedirectRefused;
        t.outcome.error = fmt::format("refused to follow a redirect to {}", t.refused_url);
        return t.outcome;
    }
    long redirects = 0;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    t.outcome.failure = classify(rc, t.outcome.head.has_value());
    // The redirect count tells whose scheme was refused: with "https" allowed, an http request URL
    // fails at count 0 as Build, while an https page redirecting to http fails at count 1 as
    // RedirectRefused.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
        t.outcome.failure = redirects > 0 ? FailureKind::RedirectRefused : FailureKind::Build;
    }
    // The buffer stays empty when curl has no details to add; the general text for the code then
    // stands in.
    t.outcome.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return t.outcome;
}

// The body keeps the pieces that arrived before a failure or a stop, so check `outcome` before
// using it. An empty keep_going is fine, since on_progress tests for it.
RequestClient::Whole RequestClient::fetch(const HttpRequest& request, std::function<bool()> keep_going) const {
    Whole whole;
    RequestHandlers handlers;
    handlers.on_body = [&whole](std::string_view piece) {
        whole.body.append(piece);
        return true;
    };
    handlers.keep_going = std::move(keep_going);
    whole.outcome = send(request, handlers);
    return whole;
}

}  // namespace platform
