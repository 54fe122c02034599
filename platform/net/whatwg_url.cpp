#include "platform/net/whatwg_url.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "base/utf8.h"

namespace platform::whatwg {
namespace {

constexpr const char* EMPTY_HOST = "empty host";
constexpr const char* BAD_IDN = "invalid international domain name";
constexpr const char* BAD_PORT = "invalid port number";
constexpr const char* BAD_IPV4 = "invalid IPv4 address";
constexpr const char* BAD_IPV6 = "invalid IPv6 address";
constexpr const char* BAD_DOMAIN_CHAR = "invalid domain character";
constexpr const char* NO_BASE = "relative URL without a base";
constexpr const char* TOO_LONG = "URLs more than 4 GB are not supported";

// ---- character classes and percent-encoding ----

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::C0:
            return false;
        case EncodeSet::Fragment:
            return any(" \"<>`");
        case EncodeSet::Query:
            return any(" \"#<>");
        case EncodeSet::SpecialQuery:
            return any(" \"#<>'");
        case EncodeSet::Path:
            return any(" \"#<>?^`{}");
        case EncodeSet::Userinfo:
            return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    percent_encode_into(out, text, set);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::string default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return "";
}

// ---- IPv4 ----

// One dotted part: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        if (radix == 10 && is_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        if (digit < 0) return std::nullopt;
        // Anything past 2^32 is refused anyway; saturate instead of wrapping.
        value = value > (std::uint64_t{1} << 40) ? value : value * static_cast<std::uint64_t>(radix) + digit;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

base::Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return base::err(BAD_IPV4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return base::err(BAD_IPV4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return base::err(BAD_IPV4);
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return base::err(BAD_IPV4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

base::Result<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return base::err(BAD_IPV6);
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return base::err(BAD_IPV6);
        if (at(p) == ':') {
            if (compress) return base::err(BAD_IPV6);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return base::err(BAD_IPV6);
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return base::err(BAD_IPV6);
            int numbers_seen = 0;
            while (p < in.size()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return base::err(BAD_IPV6);
                    }
                }
                if (!is_digit(at(p))) return base::err(BAD_IPV6);
                while (is_digit(at(p))) {
                    const unsigned n = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = n;
                    } else if (*ipv4_piece == 0) {
                        return base::err(BAD_IPV6);
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + n;
                    }
                    if (*ipv4_piece > 255) return base::err(BAD_IPV6);
                    ++p;
                }
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return base::err(BAD_IPV6);
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (p >= in.size()) return base::err(BAD_IPV6);
        } else if (p < in.size()) {
            return base::err(BAD_IPV6);
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(*compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return base::err(BAD_IPV6);
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    static constexpr char HEX[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (best_start == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const unsigned v = address[static_cast<std::size_t>(i)];
        std::string piece;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (v >> shift) & 0xF;
            if (!piece.empty() || digit != 0 || shift == 0) piece += HEX[digit];
        }
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// ---- hosts ----

bool is_forbidden_host_char(char c) {
    return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool is_forbidden_domain_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

bool needs_idna(std::string_view domain) {
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    for (auto label : split_dots(domain)) {
        if (label.size() >= 4 && base::utf8::ascii_lower(label.substr(0, 4)) == "xn--") return true;
    }
    return false;
}

base::Result<std::string> domain_to_ascii(const std::string& domain) {
    // An ASCII name without punycode labels maps to itself in lower case.
    if (!needs_idna(domain)) return base::utf8::ascii_lower(domain);
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || out == nullptr) {
        std::free(out);
        return base::err(BAD_IDN);
    }
    std::string ascii(out);
    idn2_free(out);
    if (ascii.empty()) return base::err(BAD_IDN);
    return ascii;
}

base::Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return base::err(BAD_IPV6);
        auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
        if (!pieces) return base::err(pieces.error());
        return serialize_ipv6(*pieces);
    }
    if (!special) {
        for (char c : input) {
            if (is_forbidden_host_char(c)) return base::err(BAD_DOMAIN_CHAR);
        }
        return percent_encode(input, EncodeSet::C0);
    }
    const std::string domain = base::utf8::decode_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    for (char c : *ascii) {
        if (is_forbidden_domain_char(c)) return base::err(BAD_DOMAIN_CHAR);
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view s, bool normalized_only) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool is_single_dot(std::string_view s) { return s == "." || base::utf8::ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
    const std::string lower = base::utf8::ascii_lower(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

struct Parsed {
    std::string scheme;
    std::string username, password;
    std::optional<std::string> host;
    std::string port;
    bool opaque_path = false;
    std::string opaque;
    std::vector<std::string> path;
    std::optional<std::string> query, fragment;
};

void shorten_path(Parsed& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) return;
    if (!url.path.empty()) url.path.pop_back();
}

// The path state over `text` (which ends before any "?" or "#"): segments
// split at "/" (and "\" for special schemes), dot segments resolved.
void parse_path(Parsed& url, std::string_view text) {
    const bool special = is_special(url.scheme);
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < text.size() && text[end] != '/' && !(special && text[end] == '\\')) ++end;
        const bool last = end >= text.size();
        const std::string segment = percent_encode(text.substr(start, end - start), EncodeSet::Path);
        if (is_double_dot(segment)) {
            shorten_path(url);
            if (last) url.path.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) url.path.emplace_back();
        } else {
            std::string kept = segment;
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(kept, false)) kept[1] = ':';
            url.path.push_back(std::move(kept));
        }
        if (last) break;
        start = end + 1;
    }
}

// What follows the host: path, query and fragment.
void parse_tail(Parsed& url, std::string_view rest, bool path_may_be_empty) {
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        const bool special = is_special(url.scheme);
        url.query = percent_encode(rest.substr(question + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        rest = rest.substr(0, question);
    }
    if (rest.empty() && path_may_be_empty) return;
    if (!rest.empty() && (rest[0] == '/' || (is_special(url.scheme) && rest[0] == '\\'))) rest.remove_prefix(1);
    parse_path(url, rest);
}

void parse_opaque_tail(Parsed& url, std::string_view rest) {
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = percent_encode(rest.substr(question + 1), EncodeSet::Query);
        rest = rest.substr(0, question);
    }
    url.opaque_path = true;
    url.opaque = percent_encode(rest, EncodeSet::C0);
}

std::size_t authority_end(std::string_view rest, bool special) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) return i;
    }
    return rest.size();
}

base::Status parse_port(Parsed& url, std::string_view digits) {
    if (digits.empty()) return {};
    std::uint32_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return base::err(BAD_PORT);
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return base::err(BAD_PORT);
    }
    const std::string text = std::to_string(value);
    if (text != default_port(url.scheme)) url.port = text;
    return {};
}

// The authority state and the host state: userinfo, host and port.
base::Status parse_authority(Parsed& url, std::string_view authority) {
    const bool special = is_special(url.scheme);
    const std::size_t at = authority.rfind('@');
    bool credentials = false;
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
        authority = authority.substr(at + 1);
        credentials = true;
    }
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty()) {
        if (special || colon != std::string_view::npos || credentials) return base::err(EMPTY_HOST);
        url.host = "";
        return {};
    }
    auto host = parse_host(host_text, special);
    if (!host) return base::err(host.error());
    url.host = std::move(*host);
    if (colon != std::string_view::npos) return parse_port(url, authority.substr(colon + 1));
    return {};
}

base::Status parse_file(Parsed& url, std::string_view rest) {
    auto is_slash = [](char c) { return c == '/' || c == '\\'; };
    url.host = "";
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        const std::size_t end = authority_end(rest, true);
        const std::string_view buffer = rest.substr(0, end);
        if (is_windows_drive_letter(buffer, false)) {
            // "file://C:/x" names a drive, not a host.
            parse_tail(url, rest, false);
            return {};
        }
        if (!buffer.empty()) {
            auto host = parse_host(buffer, true);
            if (!host) return base::err(host.error());
            if (*host != "localhost") url.host = std::move(*host);
        }
        parse_tail(url, rest.substr(end), false);
        return {};
    }
    // One slash or none: the path state starts with what follows.
    if (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    parse_tail(url, rest, false);
    return {};
}

std::string serialize_path(const Parsed& url) {
    if (url.opaque_path) return url.opaque;
    std::string out;
    for (const auto& segment : url.path) out += "/" + segment;
    return out;
}

Url to_url(const Parsed& p) {
    Url url;
    url.protocol = p.scheme + ":";
    url.username = p.username;
    url.password = p.password;
    url.hostname = p.host.value_or("");
    url.port = p.port;
    url.pathname = serialize_path(p);
    url.search = p.query && !p.query->empty() ? "?" + *p.query : "";
    url.hash = p.fragment && !p.fragment->empty() ? "#" + *p.fragment : "";

    url.href = url.protocol;
    if (p.host) {
        url.href += "//";
        if (!p.username.empty() || !p.password.empty()) {
            url.href += p.username;
            if (!p.password.empty()) url.href += ":" + p.password;
            url.href += "@";
        }
        url.href += *p.host;
        if (!p.port.empty()) url.href += ":" + p.port;
    } else if (!p.opaque_path && p.path.size() > 1 && p.path[0].empty()) {
        // Without this a path starting "//" would read back as a host.
        url.href += "/.";
    }
    url.href += url.pathname;
    if (p.query) url.href += "?" + *p.query;
    if (p.fragment) url.href += "#" + *p.fragment;
    return url;
}

std::string_view trim_controls_and_spaces(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    return text;
}

}  // namespace

base::Result<Url> parse(std::string_view input) {
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) return base::err(TOO_LONG);
    std::string text;
    for (char c : trim_controls_and_spaces(input)) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    text = base::utf8::decode_lossy(text);

    if (text.empty() || !is_alpha(text[0])) return base::err(NO_BASE);
    std::size_t i = 1;
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                               text[i] == '.')) {
        ++i;
    }
    if (i >= text.size() || text[i] != ':') return base::err(NO_BASE);

    Parsed url;
    url.scheme = base::utf8::ascii_lower(std::string_view(text).substr(0, i));
    std::string_view rest = std::string_view(text).substr(i + 1);
    const bool special = is_special(url.scheme);

    if (url.scheme == "file") {
        if (auto st = parse_file(url, rest); !st) return base::err(st.error());
        return to_url(url);
    }
    if (special) {
        while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
        const std::size_t end = authority_end(rest, true);
        if (auto st = parse_authority(url, rest.substr(0, end)); !st) return base::err(st.error());
        parse_tail(url, rest.substr(end), false);
        return to_url(url);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = authority_end(rest, false);
        if (auto st = parse_authority(url, rest.substr(0, end)); !st) return base::err(st.error());
        parse_tail(url, rest.substr(end), true);
        return to_url(url);
    }
    if (rest.starts_with("/")) {
        parse_tail(url, rest, false);
        return to_url(url);
    }
    parse_opaque_tail(url, rest);
    return to_url(url);
}

}  // namespace platform::whatwg
