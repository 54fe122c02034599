/*
 * Builds WAV files byte by byte, reads them back, measures tones in them and runs the media
 * program for the tests. The WAV helpers share one layout, a 44-byte header followed by 16-bit
 * little-endian samples, so a change to the header must be made in the writing and the reading
 * helper alike. Both ways of running the program prepare a command and pass it to one collector,
 * which returns output, errors and exit code together. Failures to set up a file, directory or
 * process are thrown as exceptions.
 */
#include "support.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process/process.h"

namespace media_test {
namespace {

// Appends the lowest `bytes` bytes of the value, least significant first: 16 in 4 bytes becomes 10
// 00 00 00. Higher bits are dropped.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Takes over the descriptor and closes it on return. A read error ends the text just as the end of
// the stream does.
std::string read_fd(platform::UniqueFd fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tovrane-media-test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so the path has to be taken
    // from the string afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all reports a failed removal without throwing, which a destructor
    // must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The audio is written as two bytes a sample whatever `bits` says, so a header can disagree with
// its data on purpose. Three samples and a trailing list give a data size of 6 and a RIFF size of
// 36 + 6 + 12 = 54.
std::string wav_bytes(const WavFixture& f) {
    const std::uint32_t block = f.channels * (f.bits / 8u);
    const auto data_len = static_cast<std::uint32_t>(f.samples.size() * 2);
    const std::uint32_t list_len = f.trailing_list ? 12 : 0;
    std::string out = "RIFF";
    put(out, f.riff_size.value_or(36 + data_len + list_len), 4);
    out += "WAVEfmt ";
    put(out, 16, 4);
    put(out, f.format_tag, 2);
    put(out, f.channels, 2);
    put(out, f.sample_rate, 4);
    put(out, f.sample_rate * block, 4);
    put(out, block, 2);
    put(out, f.bits, 2);
    out += "data";
    put(out, f.data_size.value_or(data_len), 4);
    for (auto s : f.samples) put(out, static_cast<std::uint16_t>(s), 2);
    if (f.trailing_list) {
        out += "LIST";
        put(out, 4, 4);
        out += "INFO";
    }
    return out;
}

std::vector<std::int16_t> constant(std::size_t count, std::int16_t value) {
    return std::vector<std::int16_t>(count, value);
}

void write_wav(const fs::path& file, const std::vector<std::int16_t>& samples) {
    WavFixture f;
    f.samples = samples;
    write_file(file, wav_bytes(f));
}

void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::int16_t> wav_samples(const fs::path& file) {
    const std::string bytes = read_file(file);
    std::vector<std::int16_t> samples;
    // Starts after a fixed header without looking for chunks, so anything behind the audio would
    // come out as samples too. An odd last byte is ignored.
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(bytes[i]);
        const auto hi = static_cast<unsigned char>(bytes[i + 1]);
        samples.push_back(static_cast<std::int16_t>(lo | (hi << 8)));
    }
    return samples;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // The directory iterator gives no fixed order; callers compare whole lists and join fragments
    // by name.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

ProgramRun collect(platform::Command cmd) {
    cmd
        .standard_input(platform::Stdio::null())
        .standard_output(platform::Stdio::piped())
        .standard_error(platform::Stdio::piped());
    auto child = platform::spawn(std::move(cmd));
    if (!child) throw std::runtime_error(child.error());
    ProgramRun run;
    // Both streams are drained at once so neither pipe can fill up.
    std::thread err_reader([&run, fd = child->take_stderr()]() mutable { run.err = read_fd(std::move(fd)); });
    run.out = read_fd(child->take_stdout());
    // The thread writes into the local result, so it must end before that result is returned.
    err_reader.join();
    auto status = child->wait();
    if (!status) throw std::runtime_error(status.error());
    run.code = status->code_or_signal();
    return run;
}

}  // namespace

ProgramRun run_media(const std::vector<std::string>& args) {
    platform::Command cmd(std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-meeting-media");
    cmd.args(args);
    return collect(std::move(cmd));
}

ProgramRun run_media_within(int seconds, const std::vector<std::string>& args) {
    // KILL cannot be caught, so even a hung program ends.
    platform::Command cmd("timeout");
    cmd.args({"-s", "KILL", std::to_string(seconds), std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-meeting-media"})
        .args(args);
    return collect(std::move(cmd));
}

// Runs a two-term recurrence tuned to the frequency and takes the power from its last two states.
// The result is not divided by the length, so compare windows of equal size. In 4800 samples 440
// Hz makes 44 whole cycles and 880 Hz 88, which keeps one tone out of the other's reading.
double power_at(const std::vector<std::int16_t>& samples, double hz) {
    const double w = 2.0 * M_PI * hz / 48000.0;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (auto x : samples) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

}  // namespace media_test
