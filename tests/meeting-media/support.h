// Fixtures for the media program's tests: scratch directories, WAV files
// with exactly the header bytes a case needs, and runs of the real program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace media_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct WavFixture {
    std::uint16_t format_tag = 1;
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 48000;
    std::uint16_t bits = 16;
    std::vector<std::int16_t> samples;
    // Size fields as written; by default the true sizes.
    std::optional<std::uint32_t> riff_size;
    std::optional<std::uint32_t> data_size;
    // A "LIST" chunk after the audio, as GStreamer's WAV muxer writes one.
    bool trailing_list = false;
};

std::string wav_bytes(const WavFixture& fixture);
std::vector<std::int16_t> constant(std::size_t count, std::int16_t value);

// 480 samples of archive audio, altered by `change` first.
template <class Change>
std::string small_wav(Change change) {
    WavFixture f;
    f.samples = constant(480, 1);
    change(f);
    return wav_bytes(f);
}
// 48 kHz mono 16-bit with true sizes.
void write_wav(const fs::path& file, const std::vector<std::int16_t>& samples);

void write_file(const fs::path& file, const std::string& bytes);
std::string read_file(const fs::path& file);
std::vector<std::int16_t> wav_samples(const fs::path& file);  // after a 44-byte header
// Entry names of `dir`, sorted.
std::vector<std::string> entries(const fs::path& dir);

// Power of one frequency over 48 kHz samples (Goertzel).
double power_at(const std::vector<std::int16_t>& samples, double hz);

struct ProgramRun {
    std::string out;
    std::string err;
    int code = -1;
};

// Runs build/bin/tovrane-meeting-media with `args`.
ProgramRun run_media(const std::vector<std::string>& args);
// The same, killed (code 137) when it has not ended after `seconds`.
ProgramRun run_media_within(int seconds, const std::vector<std::string>& args);

}  // namespace media_test
