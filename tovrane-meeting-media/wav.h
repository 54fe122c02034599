// WAV reading and writing for the recording archive. The archive's rules
// depend on exact header bytes (finalized sizes, placeholder sizes of an
// unfinished write, chunks that follow the audio), so the parser is ours:
// it walks the RIFF chunks, takes the format from "fmt " and the audio
// length from "data" alone, and skips every other chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tovrane-meeting-media/error.h"

namespace media {

enum class SampleFormat { Int, Float };

struct WavLayout {
    SampleFormat format = SampleFormat::Int;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
};

// Reads through an 8 KiB buffer.
class WavReader {
public:
    static Result<WavReader> open(const std::string& path);
    // Parses the header from the file's current position.
    static Result<WavReader> from_file(platform::File file);

    const WavLayout& layout() const { return layout_; }
    // Samples in the data chunk, counting every channel.
    std::uint64_t sample_count() const { return sample_count_; }

    // The next 16-bit integer sample, or nothing once the data chunk is
    // used up. Only for 16-bit integer audio.
    Result<std::optional<std::int16_t>> next_sample();
    // Reads every remaining sample of any format, proving the data chunk is
    // all there.
    Status read_remaining_samples();

private:
    explicit WavReader(platform::File file);
    Status parse_header();
    Status parse_format_chunk(std::uint32_t length);
    Status skip(std::uint64_t count);
    // Exactly `size` bytes or an error; `what` names the part being read.
    Status read_exact(void* out, std::size_t size, const char* what);

    platform::File file_;
    std::vector<unsigned char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    WavLayout layout_;
    std::uint64_t sample_count_ = 0;
    std::uint64_t samples_left_ = 0;
};

// Writes 48 kHz mono 16-bit integer PCM through an 8 KiB buffer: the
// 44-byte header with open sizes first, the sizes once the audio is done.
class WavWriter {
public:
    // Starts at the beginning of `file`, which the caller keeps open.
    static Result<WavWriter> start(platform::File& file);

    Status write_sample(std::int16_t sample);
    // Flushes the buffer and writes the true sizes into the header.
    Status finish();

private:
    explicit WavWriter(platform::File& file);
    Status flush_buffer();

    platform::File* file_;
    std::vector<unsigned char> buffer_;
    std::uint64_t data_bytes_ = 0;
};

// The canonical 44-byte header of 48 kHz mono 16-bit PCM with the given
// size fields.
std::vector<unsigned char> archive_wav_header(std::uint32_t riff_size, std::uint32_t data_size);

}  // namespace media
