// HTTP client on libcurl. One client per use; requests are plain, without
// headers of their own. Loopback addresses never go through a proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{30000};
    // Longest stretch without any byte arriving (waiting for the head, or
    // between reads of the body); zero: no limit.
    std::chrono::milliseconds idle_timeout{30000};
    // Whole-request limit; zero: none.
    std::chrono::milliseconds total_timeout{0};
    // Largest piece handed to a body handler at once.
    std::size_t read_chunk = 256 * 1024;
};

// What the caller does with a response as it streams in. Returning false
// from a handler stops the transfer.
struct ResponseHandlers {
    // The final status, once the response head has arrived.
    std::function<bool(long status)> on_head;
    // The body length the final head announces (Content-Length), asked
    // right after `on_head` and before any body byte; not asked when the
    // head announces none.
    std::function<bool(std::uint64_t length)> on_content_length;
    std::function<bool(std::string_view chunk)> on_body;
    // Asked now and then, also while nothing arrives.
    std::function<bool()> keep_going;
};

struct TransferOutcome {
    bool head_received = false;
    long status = 0;
    bool stopped_by_handler = false;
    // The transport error, if the transfer failed on its own.
    std::optional<std::string> error;
};

class HttpClient {
public:
    static base::Result<HttpClient> create(HttpClientOptions options);
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    TransferOutcome get(const std::string& url, const ResponseHandlers& handlers);
    // A POST without a body and without a content type.
    TransferOutcome post_empty(const std::string& url, const ResponseHandlers& handlers);
    // A POST of `json` with the content type "application/json"; only the
    // status is read (no redirects followed, the body is discarded).
    TransferOutcome post_json(const std::string& url, const std::string& json);

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
