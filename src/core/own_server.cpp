#include "src/core/own_server.h"

#include <fmt/format.h>

#include "platform/net/http_request.h"

namespace tovrane {

std::string own_server_url(std::uint16_t port, const std::string& path) {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
}

base::Result<long, OwnServerError> post_to_own_server(const OwnServerPost& post) {
    platform::RequestOptions options;
    options.connect_timeout = post.timeout;
    options.total_timeout = post.timeout;
    options.max_redirects = 0;
    // Whoever took the port since it was confirmed ours hears nothing.
    options.own_user_peer_only = true;
    auto client = platform::RequestClient::create(options);
    if (!client) return OwnServerError{OwnServerError::Stage::Client, client.error()};
    platform::HttpRequest request{platform::HttpRequest::Method::Post, own_server_url(post.port, post.path), {}};
    if (post.json) {
        request.headers = {{"Content-Type", "application/json"}};
        request.body = *post.json;
    }
    const auto outcome = client->send(request);
    if (!outcome.ok() || !outcome.head) {
        return OwnServerError{OwnServerError::Stage::Send, outcome.error.empty() ? "no response" : outcome.error};
    }
    return outcome.head->status;
}

}  // namespace tovrane
