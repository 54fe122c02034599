/*
 * Turns RGBA pixels into a complete PNG held in one string, and recognises PNGs of that pixel
 * layout by their header. encode_png first checks that the pixel buffer matches the width and
 * height, because the row code reads by those alone. It then filters the rows, compresses them as
 * one zlib stream and wraps that in a single IDAT chunk between IHDR and IEND. One set of filter
 * buffers is reused from row to row.
 */
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/desktop/screen_capture.h"

namespace platform::capture {
namespace {

constexpr std::string_view SIGNATURE = "\x89PNG\r\n\x1a\n";
constexpr std::size_t PIXEL_BYTES = 4;
constexpr std::uint32_t MAX_DIMENSION = 0x7fffffff;
constexpr std::size_t MAX_CHUNK_DATA = 0x7fffffff;

// The values are PNG's filter type bytes and also index RowFilter's buffers, so their order is
// fixed.
enum Filter : std::uint8_t { NONE, SUB, UP, AVERAGE, PAETH, FILTER_COUNT };

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void put_be32(std::string& out, std::uint32_t value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

// Continues from the CRC so far, so a chunk's type and data can be fed in turn without joining
// them; 0 starts a new one.
std::uint32_t crc_of(std::uint32_t crc, std::string_view bytes) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

// Appends one chunk: its length, type, data and the CRC of type and data.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    out.append(type);
    out.append(data);
    put_be32(out, crc_of(crc_of(0, type), data));
}

// Picks whichever of left (a), above (b) and upper left (c) lies nearest to a + b - c, ties going
// to a, then b. For 10, 20 and 12 the distances are 8, 2 and 6, so the result is 20.
std::uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// The bytes read as signed values, summed by magnitude: the measure by
// which libpng picks a row's filter.
std::uint64_t filter_cost(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t sum = 0;
    // 0xFF counts as 1 and 0x80 as 128; the magnitude is taken in int, where 128 fits.
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<unsigned>(std::abs(static_cast<std::int8_t>(bytes[i])));
    return sum;
}

// Every filter of one row, and the cheapest of them. The row itself is
// the unfiltered choice; the other four are made in buffers that stay in
// the cache.
class RowFilter {
public:
    explicit RowFilter(std::size_t row_bytes)
        : len_(row_bytes), buffers_(std::make_unique_for_overwrite<std::uint8_t[]>(FILTER_COUNT * row_bytes)) {}

    // Writes the filtered row, its filter type byte first (row bytes + 1),
    // to `dst`. `prev` is the row above, zeros for the first.
    void apply(const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* dst) {
        const std::size_t n = len_;
        const std::size_t head = std::min(PIXEL_BYTES, n);
        std::uint8_t* sub = out(SUB);
        std::uint8_t* up = out(UP);
        std::uint8_t* avg = out(AVERAGE);
        std::uint8_t* pae = out(PAETH);
        // The first pixel has no left neighbour, so left and upper left count as 0: the average is
        // half the byte above, and Paeth comes down to the byte above.
        for (std::size_t i = 0; i < head; ++i) {
            sub[i] = row[i];
            avg[i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1));
            pae[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
        }
        for (std::size_t i = head; i < n; ++i) sub[i] = static_cast<std::uint8_t>(row[i] - row[i - PIXEL_BYTES]);
        for (std::size_t i = 0; i < n; ++i) up[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
        for (std::size_t i = head; i < n; ++i) {
            // The sum is an int, so 255 + 255 halves to 255 without losing the carry; the
            // difference wraps modulo 256, which a decoder's addition undoes.
            avg[i] = static_cast<std::uint8_t>(row[i] - ((row[i - PIXEL_BYTES] + prev[i]) >> 1));
        }
        for (std::size_t i = head; i < n; ++i) {
            pae[i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - PIXEL_BYTES], prev[i], prev[i - PIXEL_BYTES]));
        }
        std::uint8_t best = NONE;
        std::uint64_t best_cost = filter_cost(row, n);
        for (std::uint8_t f = SUB; f < FILTER_COUNT; ++f) {
            const std::uint64_t cost = filter_cost(out(f), n);
            // A tie keeps the lower filter number, so a row of zeros stays NONE.
            if (cost < best_cost) best = f, best_cost = cost;
        }
        dst[0] = best;
        std::memcpy(dst + 1, best == NONE ? row : out(best), n);
    }

private:
    std::uint8_t* out(std::uint8_t filter) { return buffers_.get() + filter * len_; }

    std::size_t len_;
    std::unique_ptr<std::uint8_t[]> buffers_;
};

// Every row filtered, one after the other, each with its filter type byte
// first: the bytes the zlib stream carries.
std::unique_ptr<std::uint8_t[]> filter_rows(const RgbaImage& image, std::size_t& length) {
    const std::size_t row_bytes = std::size_t{image.width} * PIXEL_BYTES;
    const std::size_t line = row_bytes + 1;
    length = line * image.height;
    auto filtered = std::make_unique_for_overwrite<std::uint8_t[]>(length);
    const auto zeros = std::make_unique<std::uint8_t[]>(row_bytes);  // the row above the first
    RowFilter filter(row_bytes);
    const std::uint8_t* pixels = image.pixels.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = pixels + std::size_t{y} * row_bytes;
        // Prediction works from the raw row above, never its filtered form, so the source pixels
        // must stay unchanged here.
        filter.apply(row, y == 0 ? zeros.get() : row - row_bytes, filtered.get() + y * line);
    }
    return filtered;
}

}  // namespace

base::Result<std::string> encode_png(const RgbaImage& image) {
    const std::string failed = "PNG encoding failed: ";
    if (image.width == 0 || image.height == 0) return base::err(failed + "the image is empty");
    if (image.width > MAX_DIMENSION || image.height > MAX_DIMENSION) return base::err(failed + "the image is too large");
    if (image.pixels.size() != std::size_t{image.width} * PIXEL_BYTES * image.height) {
        return base::err(failed + "the pixels do not match the image's size");
    }
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(PNG_DEFLATE_LEVEL));
    if (!compressor) return base::err(failed + "the compressor could not start");

    std::size_t length = 0;
    auto filtered = filter_rows(image, length);
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), length);
    auto stream = std::make_unique_for_overwrite<char[]>(bound);
    const std::size_t stream_size = libdeflate_zlib_compress(compressor.get(), filtered.get(), length, stream.get(), bound);
    // The filtered rows are slightly larger than the image itself, so they are released before the
    // output string is allocated.
    filtered.reset();
    if (stream_size == 0) return base::err(failed + "deflate failed");
    // PNG allows no chunk longer than 2^31 - 1 bytes, and the whole stream goes into one.
    if (stream_size > MAX_CHUNK_DATA) return base::err(failed + "the image is too large");

    std::string header;
    put_be32(header, image.width);
    put_be32(header, image.height);
    // The explicit length keeps the zero bytes; a view made from the bare literal would end after
    // the second byte.
    header += std::string_view("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, filters, no interlace

    std::string out;
    // A chunk takes 12 bytes besides its data: 4 of length, 4 of type and 4 of CRC. The last 12
    // are the empty IEND.
    out.reserve(SIGNATURE.size() + (12 + header.size()) + (12 + stream_size) + 12);
    out.append(SIGNATURE);
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", std::string_view(stream.get(), stream_size));
    put_chunk(out, "IEND", "");
    return out;
}

// Judges by the first 33 bytes alone; the pixel data and later chunks are not looked at.
bool is_rgba8_png(std::string_view png) {
    // The signature, then IHDR first: width, height, depth, colour type,
    // compression, filter method, interlace.
    if (png.size() < SIGNATURE.size() + 25 || png.substr(0, SIGNATURE.size()) != SIGNATURE) return false;
    const std::string_view ihdr = png.substr(SIGNATURE.size(), 25);
    if (ihdr.substr(0, 8) != std::string_view("\0\0\0\x0dIHDR", 8)) return false;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(ihdr[i]); };
    const std::uint32_t crc = std::uint32_t{byte(21)} << 24 | std::uint32_t{byte(22)} << 16 |
                              std::uint32_t{byte(23)} << 8 | byte(24);
    // Offsets count from IHDR's length field: type at 4, width at 8, height at 12, the five format
    // bytes at 16 to 20, the CRC at 21. The CRC covers the 17 bytes of type and data, not the
    // length.
    return byte(16) == 8 && byte(17) == 6 && byte(18) == 0 && byte(19) == 0 && byte(20) == 0 &&
           crc_of(0, ihdr.substr(4, 17)) == crc;
}

}  // namespace platform::capture
