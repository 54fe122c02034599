// Absolute URLs read by the rules of the WHATWG URL Standard, the rules web
// pages and Node.js apply, so the desktop program judges an address the way
// the page that sent it does. Parsing has no base: a text without a scheme
// is refused. Host names go through IDNA (UTS #46, non-transitional) and
// IPv4/IPv6 literals are normalised.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::whatwg {

// The parts as Node.js' URL object names them: `protocol` is the scheme
// with its colon ("https:"), `port` is empty for the scheme's default port,
// `search` and `hash` carry their leading "?" and "#" (empty when absent or
// empty).
struct Url {
    std::string href;
    std::string protocol;
    std::string username;
    std::string password;
    std::string hostname;
    std::string port;
    std::string pathname;
    std::string search;
    std::string hash;

    // The scheme in lower case, without the colon.
    std::string scheme() const { return protocol.substr(0, protocol.size() - 1); }
};

// The error texts are short reasons: "empty host", "invalid international
// domain name", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid domain character", "relative URL without a base",
// "URLs more than 4 GB are not supported".
base::Result<Url> parse(std::string_view input);

}  // namespace platform::whatwg
