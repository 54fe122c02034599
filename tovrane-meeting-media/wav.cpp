/*
 * Reads and writes WAV audio through one small byte buffer on each side. Reading starts with a
 * walk over the RIFF chunks that settles the sample layout and stops at the first byte of audio;
 * from then on a count of samples left bounds what is read, measured or drained. Writing queues a
 * 44-byte header with zero sizes, appends 16-bit samples behind it, and puts the real sizes in at
 * the end. A file is therefore complete only after the finishing step has succeeded.
 */
#include "tovrane-meeting-media/wav.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace media {
namespace {

constexpr std::size_t kBufferSize = 8192;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would run into the sign bit.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

Error malformed(const std::string& what) { return Error("Malformed WAV file: " + what); }

// Samples move between files and memory as they lie: WAV is little-endian.
static_assert(std::endian::native == std::endian::little);

}  // namespace

// Describes 48 kHz mono 16-bit PCM, so a frame is 2 bytes and a second 48000 * 2 = 96000. The
// caller supplies both sizes: `riff_size` counts what follows its own field, which is the data
// plus 36.
std::vector<unsigned char> archive_wav_header(std::uint32_t riff_size, std::uint32_t data_size) {
    std::vector<unsigned char> h(44);
    std::memcpy(&h[0], "RIFF", 4);
    put32(&h[4], riff_size);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put32(&h[16], 16);
    put16(&h[20], kFormatPcm);
    put16(&h[22], 1);
    put32(&h[24], 48000);
    put32(&h[28], 96000);
    put16(&h[32], 2);
    put16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put32(&h[40], data_size);
    return h;
}

WavReader::WavReader(platform::File file) : file_(std::move(file)), buffer_(kBufferSize) {}

Result<WavReader> WavReader::open(const std::string& path) {
    auto file = platform::File::open_read_regular(path);
    if (!file) return Error::from(file.error());
    return from_file(std::move(*file));
}

// The header is parsed before the reader is handed out, so a reader obtained here has a checked
// layout and stands at its first sample.
Result<WavReader> WavReader::from_file(platform::File file) {
    WavReader reader(std::move(file));
    if (auto st = reader.parse_header(); !st) return std::move(st).error();
    return reader;
}

// Delivers all `size` bytes or fails; `what` names the place in the error. Buffered bytes go first
// to keep file order: with 100 buffered and 10000 wanted, 100 are copied and the other 9900 are
// read straight into `out`. `offset_` counts bytes handed to callers, not bytes fetched from the
// file.
Status WavReader::read_exact(void* out, std::size_t size, const char* what) {
    auto* dst = static_cast<unsigned char*>(out);
    while (size > 0) {
        std::size_t n = 0;
        if (pos_ < end_) {
            n = std::min(size, end_ - pos_);
            std::memcpy(dst, buffer_.data() + pos_, n);
            pos_ += n;
        } else {
            // A read as large as the buffer skips it: audio is copied once.
            const bool direct = size >= buffer_.size();
            const auto got = direct ? file_.read(dst, size) : file_.read(buffer_.data(), buffer_.size());
            if (!got) return Error::from(got.error());
            n = *got;
            if (n == 0) return malformed(fmt::format("unexpected end of file in {}", what));
            // A refill delivers nothing yet, so it goes round again to copy from the buffer and
            // leaves `offset_` alone.
            if (!direct) {
                pos_ = 0;
                end_ = n;
                continue;
            }
        }
        dst += n;
        size -= n;
        offset_ += n;
    }
    return {};
}

// Reads the bytes instead of seeking, which keeps the buffer and `offset_` in step and reports a
// file that ends inside the skipped part.
Status WavReader::skip(std::uint64_t count) {
    unsigned char scratch[kBufferSize];
    while (count > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch));
        if (auto st = read_exact(scratch, n, "skipped data"); !st) return st;
        count -= n;
    }
    return {};
}

Status WavReader::parse_header() {
    unsigned char riff[12];
    if (auto st = read_exact(riff, sizeof riff, "the RIFF header"); !st) return st;
    if (std::memcmp(riff, "RIFF", 4) != 0) return malformed("no RIFF tag");
    if (std::memcmp(riff + 8, "WAVE", 4) != 0) return malformed("no WAVE tag");
    bool have_format = false;
    for (;;) {
        unsigned char chunk[8];
        if (auto st = read_exact(chunk, sizeof chunk, "a chunk header"); !st) return st;
        const std::uint32_t length = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (auto st = parse_format_chunk(length); !st) return st;
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The division below needs a sample size, which the fmt chunk has by then proved to be
            // a non-zero multiple of 8.
            if (!have_format) return malformed("data chunk before the fmt chunk");
            // Counts samples over all channels, not frames, and drops a partial one: 2001 bytes of
            // 16-bit audio give 1000. Sizes still at zero give an empty recording.
            sample_count_ = length / (layout_.bits_per_sample / 8u);
            samples_left_ = sample_count_;
            return {};
        } else {
            // RIFF pads chunks to an even length.
            if (auto st = skip(std::uint64_t{length} + (length & 1u)); !st) return st;
        }
    }
}

Status WavReader::parse_format_chunk(std::uint32_t length) {
    if (length < 16) return malformed("fmt chunk is too short");
    unsigned char f[16];
    if (auto st = read_exact(f, sizeof f, "the fmt chunk"); !st) return st;
    std::uint64_t consumed = 16;
    std::uint16_t tag = le16(f);
    if (tag == kFormatExtensible) {
        if (length < 40) return malformed("extensible fmt chunk is too short");
        unsigned char ext[24];
        if (auto st = read_exact(ext, sizeof ext, "the fmt chunk"); !st) return st;
        consumed += sizeof ext;
        tag = le16(ext + 8);  // the sub-format GUID begins with the format tag
    }
    if (tag == kFormatPcm) {
        layout_.format = SampleFormat::Int;
    } else if (tag == kFormatFloat) {
        layout_.format = SampleFormat::Float;
    } else {
        return Error(fmt::format("Unsupported WAV format tag {}", tag));
    }
    layout_.channels = le16(f + 2);
    layout_.sample_rate = le32(f + 4);
    const std::uint16_t block_align = le16(f + 12);
    layout_.bits_per_sample = le16(f + 14);
    if (layout_.channels == 0) return malformed("no channels");
    if (layout_.bits_per_sample == 0 || layout_.bits_per_sample % 8 != 0 || layout_.bits_per_sample > 64) {
        return Error(fmt::format("Unsupported WAV sample size of {} bits", layout_.bits_per_sample));
    }
    // One frame must be exactly the channels' samples without padding: 2 channels of 24 bits need
    // 6.
    if (block_align != layout_.channels * (layout_.bits_per_sample / 8)) {
        return malformed(fmt::format("block alignment {} does not fit {} channels of {} bits", block_align,
                                     layout_.channels, layout_.bits_per_sample));
    }
    // Passes over whatever extends the chunk, plus its pad byte: a length of 18 leaves 2 bytes to
    // skip. The length checks above keep the subtraction from going below zero.
    return skip(std::uint64_t{length} - consumed + (length & 1u));
}

// Returns how many samples were read, counted over all channels; fewer than `max` means the data
// chunk has run out, and 0 that nothing is left. The samples left are reduced only after a full
// read.
Result<std::size_t> WavReader::read_samples(std::int16_t* out, std::size_t max) {
    if (layout_.format != SampleFormat::Int || layout_.bits_per_sample != 16) {
        return Error("WAV reader expects 16-bit integer samples");
    }
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(max, samples_left_));
    if (auto st = read_exact(out, count * sizeof(std::int16_t), "the data chunk"); !st) return std::move(st).error();
    samples_left_ -= count;
    return count;
}

// Drains the rest of the audio, so success shows that every byte the header promised can be read.
Status WavReader::read_remaining_samples() {
    const std::uint64_t bytes = samples_left_ * (layout_.bits_per_sample / 8u);
    unsigned char scratch[kBufferSize];
    for (std::uint64_t left = bytes; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof scratch));
        if (auto st = read_exact(scratch, n, "the data chunk"); !st) return st;
        left -= n;
    }
    samples_left_ = 0;
    return {};
}

Status WavReader::check_data_within(std::uint64_t file_size) const {
    const std::uint64_t bytes = samples_left_ * (layout_.bits_per_sample / 8u);
    // Tests the offset first so that the subtraction cannot wrap. At offset 44 with 1000 16-bit
    // samples left, the file must have at least 2044 bytes.
    if (offset_ > file_size || bytes > file_size - offset_) {
        return malformed("unexpected end of file in the data chunk");
    }
    return {};
}

// Keeps only a pointer, so `file` must outlive the writer.
WavWriter::WavWriter(platform::File& file) : file_(&file) { buffer_.reserve(kBufferSize); }

// The header waits in the buffer and reaches the file with the first flush. It must land at the
// very start of the file, because `finish` patches fixed positions.
Result<WavWriter> WavWriter::start(platform::File& file) {
    WavWriter writer(file);
    const auto header = archive_wav_header(0, 0);
    writer.buffer_.insert(writer.buffer_.end(), header.begin(), header.end());
    return writer;
}

Status WavWriter::flush_buffer() {
    if (buffer_.empty()) return {};
    const auto written = file_->write_all(buffer_.data(), buffer_.size());
    // Emptied even when the write failed, so a later flush does not send the same bytes again.
    buffer_.clear();
    return os_status(written);
}

Status WavWriter::write_samples(const std::int16_t* samples, std::size_t count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
    const std::size_t size = count * sizeof(std::int16_t);
    data_bytes_ += size;
    // With the 44 header bytes queued, 4000 samples (8000 bytes) still fit at 8044; 100 more would
    // make 8244, so the buffer is flushed and those 200 bytes are written directly. Flushing first
    // keeps the audio in order.
    if (buffer_.size() + size < kBufferSize) {
        buffer_.insert(buffer_.end(), bytes, bytes + size);
        return {};
    }
    if (auto st = flush_buffer(); !st) return st;
    return os_status(file_->write_all(bytes, size));
}

Status WavWriter::finish() {
    if (auto st = flush_buffer(); !st) return st;
    // The larger field holds the data size plus 36, so that sum has to fit 32 bits. On failure the
    // audio is already written but the sizes stay zero.
    if (data_bytes_ > std::numeric_limits<std::uint32_t>::max() - 36u) {
        return Error("WAV data exceeds the 32-bit size fields");
    }
    unsigned char size[4];
    // For 1000 data bytes, 1036 goes to byte 4 and 1000 to byte 40.
    put32(size, static_cast<std::uint32_t>(data_bytes_ + 36));
    if (auto st = os_status(file_->write_all_at(4, size, 4)); !st) return st;
    put32(size, static_cast<std::uint32_t>(data_bytes_));
    if (auto st = os_status(file_->write_all_at(40, size, 4)); !st) return st;
    return {};
}

}  // namespace media
