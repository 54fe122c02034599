// A POST to our own server on 127.0.0.1, for the messages the program sends
// it beside the pages (the scheduler stop at exit, the wake report). The
// caller has confirmed that the port is our server child's; the request
// then goes out only on a connection whose other end is a socket of our own
// user, so a program that took the port after that check hears nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace tovrane {

struct OwnServerPost {
    std::uint16_t port = 0;
    std::string path;  // "/api/…"
    // Sent as "application/json"; none: an empty POST without a type.
    std::optional<std::string> json;
    // The whole request's limit, the connection's included.
    std::chrono::milliseconds timeout{0};
};

struct OwnServerError {
    // Whether the client could not be made, or the request got no answer.
    enum class Stage { Client, Send } stage = Stage::Send;
    // The client's text; "no response" where it gave none.
    std::string text;
};

// "http://127.0.0.1:{port}{path}".
std::string own_server_url(std::uint16_t port, const std::string& path);

// The answer's status. A redirect answer is the answer: nothing follows
// it away from our own server.
base::Result<long, OwnServerError> post_to_own_server(const OwnServerPost& post);

}  // namespace tovrane
