/*
 * Judges addresses by splitting both sides into scheme, host, port and path and globbing each part
 * on its own, so a '*' in the host cannot reach into the path. A pattern is compiled once into
 * lower-cased scheme and host globs plus port and path. Matching a text address parses it first,
 * and one that does not parse matches nothing.
 */
#include "config/url_pattern.h"

#include "base/utf8.h"

namespace config {

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative wildcard match with one backtrack point per '*'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Example: "a*bc" against "abbc" first lets '*' take nothing, fails at the second 'b',
            // then retries with '*' holding one 'b' and succeeds.
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

base::Result<UrlPattern> UrlPattern::compile(std::string_view pattern) {
    const auto sep = pattern.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        return base::err("URL pattern has no scheme: " + std::string(pattern));
    }
    UrlPattern out;
    out.text_ = std::string(pattern);
    out.scheme_ = base::utf8::ascii_lower(pattern.substr(0, sep));
    std::string_view rest = pattern.substr(sep + 3);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    out.path_ = slash == std::string_view::npos ? "/*" : std::string(rest.substr(slash));
    const auto colon = authority.rfind(':');
    // A ']' after the last colon means the colon lies inside an IPv6 literal: "[::1]" has no port,
    // "[::1]:8080" has 8080.
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        out.port_ = std::string(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return base::err("URL pattern has no host: " + std::string(pattern));
    out.host_ = base::utf8::ascii_lower(authority);
    // A pattern without a port stands for the scheme's default port.
    if (out.port_.empty()) {
        // If the probe does not parse, port_ stays empty, and an empty glob matches only an empty
        // port.
        if (auto probe = parse_url(out.scheme_ + "://host/")) out.port_ = probe->port;
    }
    return out;
}

bool UrlPattern::matches(std::string_view url) const {
    const auto parsed = parse_url(url);
    return parsed && matches(*parsed);
}

bool UrlPattern::matches(const ParsedUrl& url) const {
    return !url.has_userinfo && glob_match(scheme_, url.scheme) && glob_match(host_, url.host) &&
           glob_match(port_, url.port) && glob_match(path_, url.path);
}

}  // namespace config
