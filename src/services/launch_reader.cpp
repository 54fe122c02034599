/*
 * Reads one HTTP request through a read function supplied by the caller, checks it and returns its
 * body or a refusal status; a second step turns that body into a LaunchRequest. Bytes collect in
 * one buffer until the blank line ends the head, then the request line, headers and length are
 * checked, and only then is the rest of the body read. Time limits are left to the read function:
 * its error ends the request with 400. Nothing is kept between calls.
 */
#include "src/services/launch_reader.h"

#include <map>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/security/secrets.h"

namespace tovrane::browser {
namespace {

constexpr int BAD_REQUEST = 400;
constexpr int FORBIDDEN = 403;

// Reads once more and appends; false on a failed read or the end of stream.
bool read_more(const ReadFn& read, std::string& buffer, std::size_t at_most) {
    char chunk[READ_CHUNK];
    auto got = read(chunk, std::min(at_most, sizeof chunk));
    if (!got || *got == 0) return false;
    buffer.append(chunk, *got);
    return true;
}

// The last piece is pushed even when empty, so the result has at least one element and lines[0] is
// valid. A head ending in a blank line yields two empty pieces at the end, which parse_headers
// skips.
std::vector<std::string_view> split_crlf(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find("\r\n", start)) != std::string_view::npos; start = at + 2) {
        pieces.push_back(text.substr(start, at - start));
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Name (ASCII capitals lowered, nothing trimmed) to value (Unicode white
// space trimmed); none when a line lacks ":", a name repeats or no header
// line is there at all.
std::optional<std::map<std::string, std::string>> parse_headers(const std::vector<std::string_view>& lines) {
    std::map<std::string, std::string> table;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        // As the name is not trimmed, "Content-Length : 5" is stored with a trailing space, is not
        // found later and ends in 400.
        std::string name = base::utf8::ascii_lower(line.substr(0, colon));
        std::string value(base::utf8::trim(line.substr(colon + 1)));
        // emplace refuses a key already present. Names are compared after lowering, so "Host" and
        // "HOST" collide, and two differing lengths can never both be accepted.
        if (!table.emplace(std::move(name), std::move(value)).second) return std::nullopt;
    }
    if (table.empty()) return std::nullopt;
    return table;
}

bool authorised(const std::map<std::string, std::string>& headers, std::string_view expected_host,
                std::string_view token) {
    // Browsers add Origin to a page's POST, so its mere presence, even with an empty value,
    // refuses the request.
    if (headers.contains("origin")) return false;
    const auto host = headers.find("host");
    const bool host_ok = host != headers.end() && host->second == expected_host;
    const auto auth = headers.find("authorization");
    // The comparison takes the same path for a missing header, seen as empty text, which cannot
    // equal a value starting with "Bearer ". It runs whether or not the host matched.
    const std::string expected_auth = "Bearer " + std::string(token);
    const bool auth_ok =
        platform::constant_time_equal(auth == headers.end() ? std::string_view() : auth->second, expected_auth);
    return host_ok && auth_ok;
}

// ASCII digits with an optional leading "+", at most MAX_LAUNCH_BODY.
std::optional<std::size_t> content_length(std::string_view text) {
    // One sign at most is removed: "+12" gives 12, while "++12" fails at the second sign and "+"
    // alone is empty.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
        // Checking after each digit keeps the value at 4096 or less before the next step, so it
        // reaches 40969 at most and cannot overflow. "4096" passes; "4097" fails at its last
        // digit.
        if (value > MAX_LAUNCH_BODY) return std::nullopt;
    }
    return value;
}

}  // namespace

ReadOutcome read_launch_request(const ReadFn& read, std::string_view expected_host, std::string_view token) {
    std::string buffer;
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        if (!read_more(read, buffer, READ_CHUNK)) return BAD_REQUEST;
        if (buffer.size() >= 4) {
            // The search covers the whole buffer each time, so an end mark split between two reads
            // is still found.
            const std::size_t at = buffer.find("\r\n\r\n");
            if (at != std::string::npos) {
                head_end = at + 4;
            } else if (buffer.size() > MAX_HEAD_BUFFER) {
                // The limit applies only while the end is missing. A buffer of exactly 8192 bytes
                // may still grow by one read, to at most 9216.
                return BAD_REQUEST;
            }
        }
    }
    // This view and the lines cut from it point into the buffer. Appending the body may move its
    // storage, so after that only the header table, which owns its strings, and the parsed length
    // may be used.
    const std::string_view head = std::string_view(buffer).substr(0, head_end);
    if (!base::utf8::is_valid(head)) return BAD_REQUEST;

    const auto lines = split_crlf(head);
    if (lines[0] != "POST /launch HTTP/1.1") return BAD_REQUEST;
    const auto headers = parse_headers(lines);
    if (!headers) return BAD_REQUEST;
    const bool allowed = authorised(*headers, expected_host, token);

    // A transfer coding would frame the body in its own way; refusing it leaves Content-Length as
    // the one measure.
    if (headers->contains("transfer-encoding")) return BAD_REQUEST;
    const auto length_header = headers->find("content-length");
    if (length_header == headers->end()) return BAD_REQUEST;
    const auto length = content_length(length_header->second);
    if (!length) return BAD_REQUEST;

    // With a head of 180 bytes and a length of 20, 200 are needed; if 190 have arrived, the next
    // read asks for at most 10. A length of 0 reads nothing more.
    const std::size_t needed = head_end + *length;
    while (buffer.size() < needed) {
        if (!read_more(read, buffer, needed - buffer.size())) return BAD_REQUEST;
    }
    if (!allowed) return FORBIDDEN;
    // Bytes that arrived with the head but lie beyond the stated length are cut off here.
    return buffer.substr(head_end, *length);
}

std::optional<LaunchRequest> decode_launch_request(std::string_view body) {
    // The JSON reader passes over a leading byte-order mark; only space,
    // tab, CR and LF may stand around the object.
    if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    auto parsed = base::json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    LaunchRequest request;
    bool has_browser = false, has_profile = false;
    for (const auto& [key, value] : parsed->items()) {
        if (key == "browser" && value.is_string()) {
            request.browser = value.get<std::string>();
            has_browser = true;
        } else if (key == "profileDirectory" && value.is_string()) {
            request.profile_directory = value.get<std::string>();
            has_profile = true;
        } else if (key == "debuggingPort" && value.is_null()) {
            request.debugging_port.reset();
        } else if (key == "debuggingPort" && value.is_number_integer() && !value.is_number_float()) {
            // Only exact integers pass: 1.0 and 1e3 are read as fractions.
            if (value.is_number_unsigned() ? value.get<std::uint64_t>() > 65535 : value.get<std::int64_t>() < 0 ||
                                                                                       value.get<std::int64_t>() > 65535) {
                // The unsigned case is compared as unsigned, so a number above the signed range
                // cannot turn negative or small. 70000 and -1 both end here, and the cast below
                // loses nothing.
                return std::nullopt;
            }
            request.debugging_port = static_cast<std::uint16_t>(value.get<std::int64_t>());
        } else {
            return std::nullopt;
        }
    }
    // Both strings must be present but may be empty; a missing port stays unset, which differs
    // from port 0.
    if (!has_browser || !has_profile) return std::nullopt;
    return request;
}

}  // namespace tovrane::browser
