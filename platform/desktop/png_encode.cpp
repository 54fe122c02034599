#include "platform/desktop/screen_capture.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "platform/process/thread.h"

namespace platform::capture {
namespace {

constexpr std::string_view SIGNATURE = "\x89PNG\r\n\x1a\n";
constexpr std::size_t PIXEL_BYTES = 4;
constexpr std::uint32_t MAX_DIMENSION = 0x7fffffff;
constexpr std::size_t MAX_CHUNK_DATA = 0x7fffffff;
// zlib's header for a 32 KiB window at the default level.
constexpr std::array<unsigned char, 2> ZLIB_HEADER = {0x78, 0x9c};
constexpr std::size_t WINDOW_BYTES = std::size_t{1} << MAX_WBITS;
// A band smaller than this costs more to hand to a thread than it saves.
constexpr std::size_t MIN_BAND_BYTES = 256 * 1024;

enum Filter : std::uint8_t { NONE, SUB, UP, AVERAGE, PAETH, FILTER_COUNT };

void put_be32(std::string& out, std::uint32_t value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

std::uint32_t crc_of(std::uint32_t crc, std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    out.append(type);
    out.append(data);
    put_be32(out, crc_of(crc_of(0, type), data));
}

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
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<unsigned>(std::abs(static_cast<std::int8_t>(bytes[i])));
    return sum;
}

// Every filter of one row into its own buffer, and the cheapest of them.
class RowFilter {
public:
    explicit RowFilter(std::size_t row_bytes) : len_(row_bytes), buffers_(FILTER_COUNT * (row_bytes + 1)) {
        for (std::uint8_t f = 0; f < FILTER_COUNT; ++f) buffers_[f * (len_ + 1)] = f;
    }

    // The filtered row, its filter type byte first (row bytes + 1), valid
    // until the next call. `prev` is the row above, zeros for the first.
    const std::uint8_t* apply(const std::uint8_t* row, const std::uint8_t* prev) {
        const std::size_t n = len_;
        const std::size_t head = std::min(PIXEL_BYTES, n);
        std::uint8_t* none = out(NONE);
        std::uint8_t* sub = out(SUB);
        std::uint8_t* up = out(UP);
        std::uint8_t* avg = out(AVERAGE);
        std::uint8_t* pae = out(PAETH);
        std::memcpy(none, row, n);
        for (std::size_t i = 0; i < head; ++i) {
            sub[i] = row[i];
            avg[i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1));
            pae[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
        }
        for (std::size_t i = head; i < n; ++i) sub[i] = static_cast<std::uint8_t>(row[i] - row[i - PIXEL_BYTES]);
        for (std::size_t i = 0; i < n; ++i) up[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
        for (std::size_t i = head; i < n; ++i) {
            avg[i] = static_cast<std::uint8_t>(row[i] - ((row[i - PIXEL_BYTES] + prev[i]) >> 1));
        }
        for (std::size_t i = head; i < n; ++i) {
            pae[i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - PIXEL_BYTES], prev[i], prev[i - PIXEL_BYTES]));
        }
        std::uint8_t best = NONE;
        std::uint64_t best_cost = filter_cost(none, n);
        for (std::uint8_t f = SUB; f < FILTER_COUNT; ++f) {
            const std::uint64_t cost = filter_cost(out(f), n);
            if (cost < best_cost) best = f, best_cost = cost;
        }
        return out(best) - 1;
    }

private:
    std::uint8_t* out(std::uint8_t filter) { return buffers_.data() + filter * (len_ + 1) + 1; }

    std::size_t len_;
    std::vector<std::uint8_t> buffers_;
};

// A raw deflate stream at the default level with libpng's strategy for
// filtered rows; ended however the band ends.
struct Deflater {
    z_stream z{};
    bool open = false;
    Deflater() { open = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_FILTERED) == Z_OK; }
    ~Deflater() {
        if (open) deflateEnd(&z);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

// Consecutive rows compressed on their own; `data` grows as deflate fills it.
struct Band {
    std::uint32_t first = 0;
    std::uint32_t rows = 0;
    bool last = false;
    std::string data;        // band 0 starts with the zlib header
    std::size_t used = 0;    // bytes of `data` written so far
    uLong adler = 1;         // of the filtered rows, for the stream's trailer
    std::size_t length = 0;  // filtered bytes the band holds
    std::uint32_t crc = 0;   // of `data`
    std::string error;
};

// Runs deflate until it has taken all input and, for a flush, written
// everything out; the output grows by doubling.
bool pump(Deflater& d, Band& band, int flush) {
    for (;;) {
        if (band.used == band.data.size()) band.data.resize(std::max<std::size_t>(band.data.size() * 2, 4096));
        const std::size_t room = std::min<std::size_t>(band.data.size() - band.used, UINT_MAX);
        d.z.next_out = reinterpret_cast<Bytef*>(band.data.data() + band.used);
        d.z.avail_out = static_cast<uInt>(room);
        const int rc = deflate(&d.z, flush);
        band.used += room - d.z.avail_out;
        if (rc == Z_STREAM_ERROR) return false;
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (d.z.avail_in == 0 && d.z.avail_out != 0)) return true;
    }
}

// The decoder's window at a band's start holds the rows of the band before
// (the bands join into one stream); given them, as pigz does, the band may
// refer back to them and compresses as well as one stream would. They are
// filtered again here, which gives the same bytes the other band wrote.
template <class FilteredRow>
bool preset_history(Deflater& d, std::uint32_t first, std::size_t row_bytes, const FilteredRow& filtered_row) {
    const std::size_t line = row_bytes + 1;
    const std::uint32_t back = static_cast<std::uint32_t>(std::min<std::size_t>(first, (WINDOW_BYTES + line - 1) / line));
    std::vector<std::uint8_t> history;
    history.reserve(back * line);
    for (std::uint32_t y = first - back; y < first; ++y) {
        const std::uint8_t* filtered = filtered_row(y);
        history.insert(history.end(), filtered, filtered + line);
    }
    const std::size_t keep = std::min(history.size(), WINDOW_BYTES);
    return deflateSetDictionary(&d.z, history.data() + history.size() - keep, static_cast<uInt>(keep)) == Z_OK;
}

void encode_band(const RgbaImage& image, Band& band) noexcept {
    try {
        const std::size_t row_bytes = std::size_t{image.width} * PIXEL_BYTES;
        Deflater d;
        if (!d.open) {
            band.error = "zlib could not start";
            return;
        }
        band.data.resize(row_bytes * band.rows / 4 + 64);
        if (band.first == 0) {
            std::memcpy(band.data.data(), ZLIB_HEADER.data(), ZLIB_HEADER.size());
            band.used = ZLIB_HEADER.size();
        }
        const std::vector<std::uint8_t> zeros(row_bytes);  // the row above the first
        RowFilter filter(row_bytes);
        const auto filtered_row = [&](std::uint32_t y) {
            const std::uint8_t* row = image.pixels.data() + std::size_t{y} * row_bytes;
            return filter.apply(row, y == 0 ? zeros.data() : row - row_bytes);
        };
        if (band.first > 0 && !preset_history(d, band.first, row_bytes, filtered_row)) {
            band.error = "deflate failed";
            return;
        }
        for (std::uint32_t y = band.first; y < band.first + band.rows; ++y) {
            const std::uint8_t* filtered = filtered_row(y);
            band.adler = adler32_z(band.adler, filtered, row_bytes + 1);
            band.length += row_bytes + 1;
            d.z.next_in = const_cast<Bytef*>(filtered);
            d.z.avail_in = static_cast<uInt>(row_bytes + 1);
            if (!pump(d, band, Z_NO_FLUSH)) {
                band.error = "deflate failed";
                return;
            }
        }
        if (!pump(d, band, band.last ? Z_FINISH : Z_FULL_FLUSH)) {
            band.error = "deflate failed";
            return;
        }
        band.data.resize(band.used);
        band.crc = crc_of(0, band.data);
    } catch (const std::exception& e) {
        band.error = e.what();
    }
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

std::vector<Band> split_rows(const RgbaImage& image, unsigned bands) {
    const std::size_t raw = std::size_t{image.width} * PIXEL_BYTES * image.height;
    if (bands == 0) bands = static_cast<unsigned>(std::min<std::size_t>(usable_cores(), raw / MIN_BAND_BYTES + 1));
    bands = std::clamp(bands, 1u, image.height);
    std::vector<Band> out(bands);
    std::uint32_t next = 0;
    for (unsigned i = 0; i < bands; ++i) {
        out[i].first = next;
        out[i].rows = image.height / bands + (i < image.height % bands ? 1 : 0);
        next += out[i].rows;
    }
    out.back().last = true;
    return out;
}

// Band 0 runs on the calling thread; a band whose thread cannot start runs
// there too.
void encode_bands(const RgbaImage& image, std::vector<Band>& bands) {
    std::vector<std::pair<JoinHandle, Band*>> threads;
    std::vector<Band*> here{&bands[0]};
    for (std::size_t i = 1; i < bands.size(); ++i) {
        Band* band = &bands[i];
        auto thread = spawn_thread({"png deflate"}, [&image, band] { encode_band(image, *band); });
        if (thread) {
            threads.emplace_back(std::move(*thread), band);
        } else {
            here.push_back(band);
        }
    }
    for (Band* band : here) encode_band(image, *band);
    for (auto& [thread, band] : threads) {
        if (!thread.join() && band->error.empty()) band->error = "a compression thread failed";
    }
}

base::Result<std::string> assemble(const RgbaImage& image, std::vector<Band>& bands) {
    uLong adler = bands[0].adler;
    std::size_t total = SIGNATURE.size() + 25 + 12;
    for (std::size_t i = 1; i < bands.size(); ++i) {
        adler = adler32_combine(adler, bands[i].adler, static_cast<z_off_t>(bands[i].length));
    }
    for (const Band& band : bands) {
        if (band.data.size() + 4 > MAX_CHUNK_DATA) return base::err(std::string("the image is too large"));
        total += band.data.size() + 12;
    }
    total += 4;

    std::string header;
    put_be32(header, image.width);
    put_be32(header, image.height);
    header += std::string_view("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, filters, no interlace

    std::string out;
    out.reserve(total);
    out.append(SIGNATURE);
    put_chunk(out, "IHDR", header);
    const std::uint32_t idat_crc = crc_of(0, "IDAT");
    for (Band& band : bands) {
        std::string trailer;
        if (band.last) put_be32(trailer, static_cast<std::uint32_t>(adler));
        put_be32(out, static_cast<std::uint32_t>(band.data.size() + trailer.size()));
        out.append("IDAT");
        out.append(band.data);
        out.append(trailer);
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32_combine(idat_crc, band.crc, static_cast<z_off_t>(band.data.size())));
        put_be32(out, crc_of(crc, trailer));
        std::string().swap(band.data);  // each band's memory goes as soon as it is copied
    }
    put_chunk(out, "IEND", "");
    return out;
}

}  // namespace

base::Result<std::string> encode_png(const RgbaImage& image, unsigned bands) {
    const std::string failed = "PNG encoding failed: ";
    if (image.width == 0 || image.height == 0) return base::err(failed + "the image is empty");
    if (image.width > MAX_DIMENSION || image.height > MAX_DIMENSION) return base::err(failed + "the image is too large");
    if (image.pixels.size() != std::size_t{image.width} * PIXEL_BYTES * image.height) {
        return base::err(failed + "the pixels do not match the image's size");
    }
    std::vector<Band> parts = split_rows(image, bands);
    encode_bands(image, parts);
    for (const Band& band : parts) {
        if (!band.error.empty()) return base::err(failed + band.error);
    }
    auto png = assemble(image, parts);
    if (!png) return base::err(failed + png.error());
    return png;
}

}  // namespace platform::capture
