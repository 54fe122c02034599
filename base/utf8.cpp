/*
 * Checks, decodes, measures and trims UTF-8 in byte strings. valid_sequence is the strict judge
 * behind is_valid, validate, decode_lossy and the trimming functions, which can therefore take
 * arbitrary bytes. The counting and cutting functions look at lead bytes or bit patterns alone and
 * depend on the text already being valid. Returned string_views point into the caller's buffer, so
 * that buffer must outlive them.
 */
#include "base/utf8.h"

namespace base::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of a valid sequence starting at s[i], or 0 when the bytes there do
// not start one; `consumed` tells how many bytes form the maximal invalid
// prefix in that case (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    consumed = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // Bounds for the second byte, narrowed below for four lead bytes: after E0 and F0 they shut
    // out overlong forms, after ED the surrogates, after F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char t = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        // Only accepted bytes count, so the byte that fails is examined afresh. For E2 82 41,
        // consumed is 2 and decode_lossy writes one U+FFFD, then keeps the 'A'.
        consumed = k + 1;
    }
    return need + 1;
}

// len must come from valid_sequence, as nothing is checked here. C3 A9 gives (3 << 6) | 0x29,
// which is U+00E9.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    switch (len) {
        case 1: return b(i);
        case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
        case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        default:
            return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                   (b(i + 3) & 0x3F);
    }
}

// Trusts c to be a lead byte; a continuation byte would count as 2.
std::size_t lead_length(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    return 2;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    std::size_t i = 0, consumed = 0;
    while (i < bytes.size()) {
        const std::size_t n = valid_sequence(bytes, i, consumed);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

Status validate(std::string_view bytes) {
    std::size_t i = 0, consumed = 0;
    while (i < bytes.size()) {
        const std::size_t n = valid_sequence(bytes, i, consumed);
        if (n == 0) {
            const unsigned char lead = static_cast<unsigned char>(bytes[i]);
            const bool lead_ok = lead >= 0xC2 && lead <= 0xF4;
            // A truncated sequence has a possible lead byte and stays well-formed up to the last
            // byte: E2 82 alone is incomplete, E2 82 41 is invalid. Testing the lead keeps a stray
            // final 80, whose consumed is 1, out of the incomplete case.
            if (lead_ok && i + consumed == bytes.size()) {
                return err("incomplete utf-8 byte sequence from index " + std::to_string(i));
            }
            return err("invalid utf-8 sequence of " + std::to_string(consumed) + " bytes from index " +
                       std::to_string(i));
        }
        i += n;
    }
    return {};
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, consumed = 0;
    while (i < bytes.size()) {
        const std::size_t n = valid_sequence(bytes, i, consumed);
        if (n == 0) {
            out += kReplacement;
            i += consumed;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
    std::size_t i = 0, n = 0;
    while (i < text.size() && n < max_scalars) {
        i += lead_length(static_cast<unsigned char>(text[i]));
        ++n;
    }
    return text.substr(0, i < text.size() ? i : text.size());
}

std::string_view tail_scalars(std::string_view text, std::size_t max_scalars) {
    std::size_t n = count_scalars(text);
    if (n <= max_scalars) return text;
    // Skips from the front: "aéb" with a limit of 2 has one scalar to drop, so i stops at 1.
    std::size_t skip = n - max_scalars, i = 0;
    while (skip > 0 && i < text.size()) {
        i += lead_length(static_cast<unsigned char>(text[i]));
        --skip;
    }
    return text.substr(i);
}

bool is_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0, consumed = 0;
    while (i < text.size()) {
        const std::size_t n = valid_sequence(text, i, consumed);
        if (n == 0 || !is_whitespace(decode_at(text, i, n))) break;
        i += n;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes, the most one sequence can have, to
        // reach its lead byte.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) {
            --start;
        }
        std::size_t consumed = 0;
        const std::size_t n = valid_sequence(text, start, consumed);
        // The sequence must finish exactly at end: for 20 80 the step back reaches the space, n is
        // 1 but the span is 2, so both bytes stay.
        if (n != end - start || !is_whitespace(decode_at(text, start, n))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// c must be a scalar value; the length is chosen by size alone. U+20AC takes three bytes, E0|2,
// 80|2 and 80|2C, giving E2 82 AC.
void append_scalar(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace base::utf8
