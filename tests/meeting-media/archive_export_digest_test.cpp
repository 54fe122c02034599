// Exported bytes pinned by digest: deterministic archives of every shape the
// mixer meets (offsets on either track, gaps, fragments of odd lengths and
// with extra chunks, timelines that end inside an evidence window, clamping
// sums) must keep exporting to exactly the same WAV file and evidence.
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "platform/security/digest.h"
#include "support.h"
#include "tovrane-meeting-media/archive.h"

namespace media {
namespace {

using namespace media_test;

enum class Extra { None, TrailingList, LeadingChunk };

struct Fragment {
    std::size_t frames;
    Extra extra = Extra::None;
};

struct Shape {
    const char* name;
    const char* tracks_json;  // nullptr: an older single-track archive
    std::vector<Fragment> mic;
    std::vector<Fragment> sys;
    const char* wav_sha256;
    const char* evidence_sha256;  // "none" when no evidence is left
};

// Noise whose loudness steps every 3000 samples through the whole range,
// with stretches of digital silence, so levels vary window by window and
// loud stretches of both tracks clamp.
std::vector<std::int16_t> samples(std::mt19937& rng, std::size_t count, std::size_t& position) {
    std::vector<std::int16_t> out(count);
    for (auto& s : out) {
        const auto step = static_cast<int>((position++ / 3000) % 17);
        const auto noise = static_cast<std::int16_t>(rng() >> 16);
        s = step == 16 ? std::int16_t{0} : static_cast<std::int16_t>(noise >> step);
    }
    return out;
}

// A finished fragment; a chunk before the audio moves where it starts.
std::string fragment_bytes(const std::vector<std::int16_t>& audio, Extra extra) {
    WavFixture f;
    f.samples = audio;
    f.trailing_list = extra == Extra::TrailingList;
    std::string bytes = wav_bytes(f);
    if (extra == Extra::LeadingChunk) {
        const std::string chunk = std::string("JUNK") + std::string("\x06\0\0\0", 4) + "abcdef";
        bytes.insert(36, chunk);
        const auto riff = static_cast<std::uint32_t>(bytes.size() - 8);
        for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>(riff >> (8 * i));
    }
    return bytes;
}

void write_track(const fs::path& dir, const std::string& prefix, const std::vector<Fragment>& fragments,
                 unsigned seed) {
    std::mt19937 rng(seed);
    std::size_t position = 0;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "part-%08zu.wav", i);
        write_file(dir / (prefix + name), fragment_bytes(samples(rng, fragments[i].frames, position), fragments[i].extra));
    }
}

std::string sha256_of(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "none";
    auto digest = platform::sha256_hex_of_fd(fd);
    ::close(fd);
    return digest ? *digest : "unreadable";
}

TEST(ArchiveExportDigest, EveryShapeExportsToTheSameBytes) {
    const Shape shapes[] = {
        {"single track without metadata", nullptr, {{96000}, {96000}, {37}}, {},
         "8a4bc4ae4412bbde17ad49bc0658735dcc038ac5acbffe5349b2c0f582cdd014", "none"},
        {"system late, evidence, last window short",
         R"({"offsets":[0,24000],"relative_drift_ppm":10.0})",
         {{96000}, {96000, Extra::TrailingList}, {96000}, {12345}},
         {{96000}, {96000}, {50001}},
         "6f01911c1aed3aa51bb6ca42dc07787f38bce4a8077cbde8cd67b6ae239e6793",
         "6e54a8a4ae3986f5d42f33656a9ffa39d21124ce5735990443d9297a2968d28d"},
        {"microphone late with odd fragments",
         R"({"offsets":[14417,0],"relative_drift_ppm":-3.5})",
         {{1}, {96000}, {4799}},
         {{96000, Extra::LeadingChunk}, {96000}},
         "9f244a3267b426ff756b730d342837c4fb3f845b23ef1bbbee6e47dfd6460944",
         "8a05aa3102393fa3b08d62869d51e4361b96b59bb944f503c6986ce51a3ae9f1"},
        {"silence between the tracks",
         R"({"offsets":[0,150000],"relative_drift_ppm":0})",
         {{96000}},
         {{4801}},
         "9285a181663fb33535d073900bcfbaffb836de8d083e56d6a117bd9831688c67",
         "dc68d70e08170a772268d6cd9254c090dbf5facbc8f9e3a067ec7d8413a63c47"},
        {"shorter than one window",
         R"({"offsets":[0,100],"relative_drift_ppm":1})",
         {{1000}},
         {{2000}},
         "18faafee28c96a6b21605ee68f7e117a22fa8d28aa5a31f9f00f14fde079aba0",
         "b166eea73413205d87987500f28239fa6600c6c292742df2db7d386853a96449"},
        {"system track without offset or audio", R"({"offsets":[0,null]})", {{96000}, {3}}, {},
         "e8ae066f0b50ecddd9b8035d7a6ffecb54b361aec17f24276758c94139d8674c", "none"},
        {"one offset for two prefixes", R"({"offsets":[7],"relative_drift_ppm":10})", {{50000}}, {},
         "7778ec2c899e0b4703dd8edb233dab21b5e956a036547dfdf73f36232c6a57a2", "none"},
        {"drift too large for evidence", R"({"offsets":[0,0],"relative_drift_ppm":1000000})", {{96000}}, {{96000}},
         "d2cdc3e29fa41ba3345e5e55a29fc66fc8bd7550802909f72273efc6ef0437cc", "none"},
    };
    unsigned seed = 1;
    for (const auto& shape : shapes) {
        TempDir dir, out;
        if (shape.tracks_json) write_file(dir / "tracks.json", shape.tracks_json);
        write_track(dir.path(), shape.tracks_json ? "microphone-" : "", shape.mic, seed++);
        write_track(dir.path(), "system-", shape.sys, seed++);
        // Stale evidence: an export either replaces it or removes it.
        write_file(dir / "capture-evidence.bin", "stale");

        auto owner = open_archive(dir.path());
        ASSERT_TRUE(owner) << shape.name << ": " << owner.error().report();
        auto exported = export_archive(*owner, out / "export.wav");
        ASSERT_TRUE(exported) << shape.name << ": " << exported.error().report();
        EXPECT_EQ(sha256_of(out / "export.wav"), shape.wav_sha256) << shape.name;
        EXPECT_EQ(sha256_of(dir / "capture-evidence.bin"), shape.evidence_sha256) << shape.name;
    }
}

}  // namespace
}  // namespace media
