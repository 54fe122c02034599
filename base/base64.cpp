/*
 * Turns bytes into padded base64 text and back. Encoding fills a preallocated string from three
 * bytes at a time. Decoding runs whole quads through a lookup table in a plain loop and hands the
 * last symbols, at most four, to decode_suffix, which judges padding, length and leftover bits.
 * Both decoding stages report offsets into the whole input, and the first error ends the decode
 * without partial output.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace base::base64 {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;
constexpr char PAD = '=';

// Inverts ALPHABET at compile time: 'A' maps to 0 and '/' to 63, and bytes outside the alphabet
// keep INVALID. PAD is among those, so a pad before the last quad is refused like a foreign byte.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = INVALID;
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto TABLE = make_table();

std::uint8_t value_of(char c) { return TABLE[static_cast<unsigned char>(c)]; }
// Goes through unsigned char so that a byte of 0x80 or above does not sign-extend where char is
// signed; encode shifts the result and the error texts print it.
unsigned byte_of(char c) { return static_cast<unsigned char>(c); }

Error invalid_symbol(std::size_t offset, char c) {
    return err(fmt::format("Invalid symbol {}, offset {}.", byte_of(c), offset));
}

// The last one to four symbols, where padding may stand.
Result<std::string> decode_suffix(std::string_view input, std::size_t start) {
    // Slots left unfilled stay zero, so the packing below needs no separate case for short input.
    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    char last_symbol = 0;
    for (std::size_t i = start; i < input.size(); ++i) {
        const char c = input[i];
        if (c == PAD) {
            // Padding may only follow two or three symbols of a quad.
            if (i - start < 2) return invalid_symbol(i, c);
            if (padding == 0) first_padding = i;
            ++padding;
            continue;
        }
        // A symbol after padding puts the blame on the first pad: "QQ=Q" is refused with byte 61
        // at offset 2.
        if (padding > 0) return invalid_symbol(first_padding, PAD);
        last_symbol = c;
        const std::uint8_t v = value_of(c);
        if (v == INVALID) return invalid_symbol(i, c);
        morsels[count++] = v;
    }
    // Empty input passes with a count of 0. Otherwise a lone symbol carries six bits, too few for
    // a byte: "AAAAA" reports length 5.
    if (!input.empty() && count < 2) return err(fmt::format("Invalid input length: {}", start + count));
    if ((padding + count) % 4 != 0) return err("Invalid padding");
    const std::size_t out_bytes = count * 6 / 8;
    // Left-aligns the bits so that the first output byte is the top one: "QQ==" packs 16 and 16
    // into 0x41000000, which yields "A".
    const std::uint32_t packed = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                                 (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    // Masks the bits below the output bytes. They must be zero, or several texts would decode to
    // the same bytes: "QR==" packs to 0x41100000, the mask is 0x00FFFFFF, and the set bit gets R
    // refused at offset 1.
    const std::uint32_t unused = out_bytes == 0 ? ~std::uint32_t{0} : (~std::uint32_t{0} >> (out_bytes * 8));
    if ((packed & unused) != 0) {
        return err(fmt::format("Invalid last symbol {}, offset {}.", byte_of(last_symbol), start + count - 1));
    }
    std::string out;
    for (std::size_t i = 0; i < out_bytes; ++i) out.push_back(static_cast<char>((packed >> (24 - 8 * i)) & 0xFF));
    return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
    // Written in place: live audio is encoded on the thread that serves the
    // pages, a quarter of a megabyte at a time.
    std::string out((bytes.size() + 2) / 3 * 4, PAD);
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (byte_of(bytes[i]) << 16) | (byte_of(bytes[i + 1]) << 8) | byte_of(bytes[i + 2]);
        *o++ = ALPHABET[(n >> 18) & 0x3F];
        *o++ = ALPHABET[(n >> 12) & 0x3F];
        *o++ = ALPHABET[(n >> 6) & 0x3F];
        *o++ = ALPHABET[n & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte fills two symbols and two bytes fill three; places not written keep the
    // PAD the string was built with.
    if (rest > 0) {
        std::uint32_t n = byte_of(bytes[i]) << 16;
        if (rest == 2) n |= byte_of(bytes[i + 1]) << 8;
        *o++ = ALPHABET[(n >> 18) & 0x3F];
        *o++ = ALPHABET[(n >> 12) & 0x3F];
        if (rest == 2) *o = ALPHABET[(n >> 6) & 0x3F];
    }
    return out;
}

Result<std::string> decode(std::string_view input) {
    const std::size_t rem = input.size() % 4;
    // A lone trailing symbol that is no symbol at all (a stray line feed) is
    // named as such rather than as a length fault.
    if (rem == 1) {
        const char last = input.back();
        if (last != PAD && value_of(last) == INVALID) return invalid_symbol(input.size() - 1, last);
    }
    // Every complete quad but the last decodes without padding.
    std::size_t body = input.size() - rem;
    // A full last quad is held back for decode_suffix because it may contain padding; with a
    // remainder, the short tail goes there instead.
    if (rem == 0 && body >= 4) body -= 4;
    std::string out;
    out.reserve(input.size() / 4 * 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t v = value_of(input[i + k]);
            if (v == INVALID) return invalid_symbol(i + k, input[i + k]);
            n = (n << 6) | v;
        }
        out.push_back(static_cast<char>(n >> 16));
        out.push_back(static_cast<char>((n >> 8) & 0xFF));
        out.push_back(static_cast<char>(n & 0xFF));
    }
    auto tail = decode_suffix(input, body);
    if (!tail) return tail;
    return out + *tail;
}

}  // namespace base::base64
