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

#include "platform/files/files.h"
#include "tovrane-meeting-media/error.h"

namespace media {

enum class SampleFormat { Int, Float };

struct WavLayout {
    SampleFormat format = SampleFormat::Int;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
};

// Reads the header through an 8 KiB buffer; large sample reads go straight
// into the caller's memory.
class WavReader {
public:
    static Result<WavReader> open(const std::string& path);
    // Parses the header from the file's current position.
    static Result<WavReader> from_file(platform::File file);

    const WavLayout& layout() const { return layout_; }
    // Samples in the data chunk, counting every channel.
    std::uint64_t sample_count() const { return sample_count_; }

    // Up to `max` of the next 16-bit integer samples into `out`; 0 once the
    // data chunk is used up. Only for 16-bit integer audio.
    Result<std::size_t> read_samples(std::int16_t* out, std::size_t max);
    // Reads every remaining sample of any format, proving the data chunk is
    // all there.
    Status read_remaining_samples();
    // What reading every remaining sample would prove, judged from the
    // length of a file this reader started at the beginning of: the data
    // chunk ends within it.
    Status check_data_within(std::uint64_t file_size) const;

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
    std::uint64_t offset_ = 0;  // bytes handed out since the reader started
    WavLayout layout_;
    std::uint64_t sample_count_ = 0;
    std::uint64_t samples_left_ = 0;
};

// Writes 48 kHz mono 16-bit integer PCM: the 44-byte header with open
// sizes first, the sizes once the audio is done. Small writes gather in an
// 8 KiB buffer, large ones go to the file as they are.
class WavWriter {
public:
    // Starts at the beginning of `file`, which the caller keeps open.
    static Result<WavWriter> start(platform::File& file);

    Status write_samples(const std::int16_t* samples, std::size_t count);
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
