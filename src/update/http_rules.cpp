/*
 * Reads the response headers that resuming depends on and turns transport failures into texts for
 * the user. The parsers give no value for malformed input instead of a partial one, so a caller
 * cannot continue from a half-understood range. Both range parsers share the unit check and the
 * overflow-checked number reader.
 */
#include "src/update/http_rules.h"

#include <limits>

#include "base/utf8.h"

namespace tovrane::update {

std::optional<std::string> strong_etag(const std::optional<std::string>& etag) {
    if (!etag) return std::nullopt;
    const std::string_view t = base::utf8::trim(*etag);
    // A weak ETag does not promise identical bytes, so joining new bytes to an old part on its
    // word could mix two files. The quotes remain part of the returned value.
    if (t.empty() || t.starts_with("W/") || t.starts_with("w/")) return std::nullopt;
    return std::string(t);
}

std::optional<std::uint64_t> parse_header_u64(std::string_view text) {
    // One leading plus is tolerated: "+5" gives 5, while "+" and "++5" give none.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since the product could wrap around. At 1844674407370955161 a
        // next digit of 5 just fits the 64-bit maximum, and a 6 is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// The text after "bytes " or "BYTES ", or none.
std::optional<std::string_view> after_unit(std::string_view value) {
    const std::string_view t = base::utf8::trim(value);
    if (!t.starts_with("bytes ") && !t.starts_with("BYTES ")) return std::nullopt;
    return t.substr(6);
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
    const auto rest = after_unit(value);
    if (!rest) return std::nullopt;
    const auto slash = rest->find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view range = base::utf8::trim(rest->substr(0, slash));
    const std::string_view total = base::utf8::trim(rest->substr(slash + 1));
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto start = parse_header_u64(base::utf8::trim(range.substr(0, dash)));
    const auto end = parse_header_u64(base::utf8::trim(range.substr(dash + 1)));
    // Both ends are inclusive, so "bytes 600-999/1000" covers 400 bytes and a one-byte range has
    // equal ends.
    if (!start || !end || *end < *start) return std::nullopt;
    ContentRange out{*start, *end, std::nullopt};
    if (total != "*") {
        const auto n = parse_header_u64(total);
        // The last position must lie below the total: 999 fits a total of 1000 but not one of 999.
        // A total of "*" skips this check and leaves the field empty.
        if (!n || *n <= *end) return std::nullopt;
        out.total = *n;
    }
    return out;
}

std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value) {
    const auto rest = after_unit(value);
    if (!rest) return std::nullopt;
    const std::string_view t = base::utf8::trim(*rest);
    if (!t.starts_with("*/")) return std::nullopt;
    return parse_header_u64(base::utf8::trim(t.substr(2)));
}

std::optional<std::string> header_text(const platform::ResponseHead& head, std::string_view name) {
    auto value = head.header(name);
    // A value that fails the header text check is treated like an absent header.
    if (!value || !platform::is_header_text(*value)) return std::nullopt;
    return value;
}

std::string request_error_text(const platform::RequestOutcome& failure) {
    using platform::FailureKind;
    if (failure.failure == FailureKind::Timeout) return "Connection timed out";
    if (failure.failure == FailureKind::Connect) return "Failed to connect (check network/proxy)";
    if (failure.failure == FailureKind::Request) return "Request error (check network/proxy)";
    // Other kinds keep the transport's own text.
    return failure.error;
}

std::string stream_error_text(const platform::RequestOutcome& failure) {
    using platform::FailureKind;
    if (failure.failure == FailureKind::Timeout) {
        return "Download timed out: the connection went quiet before the file finished. It will resume from where "
               "it stopped.";
    }
    if (failure.failure == FailureKind::Body) return "Network error: connection interrupted (check your internet)";
    // Connect and request failures have no wording of their own here, so they arrive as the
    // transport's text.
    return failure.error;
}

}  // namespace tovrane::update
