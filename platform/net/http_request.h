// platform/net: the HTTP client and status texts, loopback TCP listeners and
// streams, who listens on a port, and URL parsing.
//
// The one HTTP client (libcurl) of both programs: GET, HEAD and POST with
// headers of their own, for callers that must tell failures apart and bound
// every wait: a limit for connecting, for the whole request, for the
// response head and for a quiet body, and a cancellation check that also
// ends a read that went quiet. Redirects are followed up to a limit and only
// where the caller's policy allows. Loopback addresses never go through a
// proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    enum class Method { Get, Head, Post };
    Method method = Method::Get;
    std::string url;
    HeaderList headers;
    // Sent with a POST (which may be empty). Without a "Content-Type" among
    // the headers the request names no content type.
    std::string body = {};
};

struct RequestOptions {
    std::string user_agent;
    // Zero: no limit of that kind.
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds total_timeout{0};
    // From sending until the final response head has arrived.
    std::chrono::milliseconds head_timeout{0};
    // Longest gap between two pieces of the body.
    std::chrono::milliseconds body_stall_timeout{0};
    // "https" or "http,https": the schemes of the request and its redirects.
    std::string schemes = "http,https";
    // Zero: a redirect answer is the response.
    long max_redirects = 10;
    // Asked before following each redirect with the new address.
    std::function<bool(std::string_view url)> allow_redirect;
    // Trusted certificate authorities; empty: the system's.
    std::string ca_file;
    // For loopback requests: sent only when the socket at the other end of
    // the connection is one of this user's (the kernel's TCP table, asked
    // about that one connection), so nothing reaches another user's program
    // that took the port, however late it took it. Anything else fails as
    // Connect before a byte of the request is sent.
    bool own_user_peer_only = false;
    std::size_t read_chunk = 256 * 1024;
};

// How a request failed, as the callers' texts need to tell it.
enum class FailureKind {
    None,
    Timeout,    // a limit of the client ran out (connect or whole request)
    Connect,    // no connection: refused, unresolved, TLS handshake or peer check
    Request,    // sending the request or receiving the response head
    Body,       // receiving the body after the head
    Redirect,   // following a redirect failed (too many)
    RedirectRefused,  // a redirect that `allow_redirect` or the schemes refuse
    Build,      // the request itself could not be made (bad address or header)
    Other,
};

struct ResponseHead {
    long status = 0;
    // The final response's header lines, names and values as sent.
    HeaderList headers;
    // The body length the response announced, when it did.
    std::optional<std::uint64_t> content_length;

    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

struct RequestHandlers {
    // The final response head; false stops the transfer.
    std::function<bool(const ResponseHead&)> on_head;
    // A piece of the body; false stops the transfer.
    std::function<bool(std::string_view piece)> on_body;
    // Asked now and then, also while nothing arrives; false stops.
    std::function<bool()> keep_going;
};

struct RequestOutcome {
    std::optional<ResponseHead> head;
    bool stopped_by_handler = false;
    bool head_timed_out = false;
    bool body_stalled = false;
    FailureKind failure = FailureKind::None;
    // The client's own description of the failure (also of a limit that ran
    // out); empty when a handler stopped the transfer.
    std::string error;

    bool ok() const { return failure == FailureKind::None && !stopped_by_handler && !head_timed_out && !body_stalled; }
};

class RequestClient {
public:
    static base::Result<RequestClient> create(RequestOptions options);

    RequestOutcome send(const HttpRequest& request, const RequestHandlers& handlers = {}) const;

    // Sends and keeps the whole body (for small answers).
    struct Whole {
        RequestOutcome outcome;
        std::string body;
    };
    Whole fetch(const HttpRequest& request, std::function<bool()> keep_going = {}) const;

    const RequestOptions& options() const { return options_; }

private:
    explicit RequestClient(RequestOptions options) : options_(std::move(options)) {}
    RequestOptions options_;
};

// A header value usable as text: visible ASCII (32 to 126) or tab only.
bool is_header_text(std::string_view value);

}  // namespace platform
