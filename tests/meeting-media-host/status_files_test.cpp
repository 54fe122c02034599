// "terminal.json" and "tracks.json" as the supervisor reads them after the
// media process ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "meeting-media-host/lib/status_files.h"
#include "tests/meeting-media-host/support.h"

namespace media_host {
namespace {

using media_host_test::TempDir;
using media_host_test::write_text;

// A complete and valid record. The refusal cases each change one thing in this text, so it has to
// stay valid for them to mean anything.
const std::string kTerminal =
    "{\"version\":1,\"phase\":\"stopped\",\"captured_frames\":96000,\"levels\":[0.5,0],\"quality_warnings\":1,"
    "\"first_warning\":null,\"live_failure\":\"live_drain_timeout\",\"gap_count\":2,\"total_lost_ms\":30,"
    "\"longest_gap_ms\":20,\"owner_loop_stalls\":1,\"longest_owner_loop_gap_ms\":400,\"longest_fragment_seal_ms\":12,"
    "\"reason\":\"requested\"}";

TEST(MediaHostStatusFiles, ParsesTheTerminalRecord) {
    auto t = parse_worker_terminal(kTerminal);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->phase, Phase::Stopped);
    EXPECT_EQ(t->captured_frames, 96000u);
    EXPECT_EQ(t->levels[0], 0.5);
    EXPECT_FALSE(t->first_warning);
    EXPECT_EQ(t->live_failure, "live_drain_timeout");
    EXPECT_EQ(t->longest_owner_loop_gap_ms, 400u);
    EXPECT_EQ(t->longest_fragment_seal_ms, 12u);
    EXPECT_EQ(t->reason, media_record::StopReason::Requested);

    // White space around the object is allowed, the counters and both optional texts may be
    // absent, and keys that belong to a reply, "audio" and "id", are skipped.
    auto without_counters = parse_worker_terminal(
        "\t{\"version\":1,\"phase\":\"stopped\",\"captured_frames\":1,\"levels\":[0,0],\"quality_warnings\":0,"
        "\"reason\":\"requested\",\"audio\":[],\"id\":4}\n");
    ASSERT_TRUE(without_counters) << without_counters.error();
    EXPECT_EQ(without_counters->gap_count, 0u);
    // The record may also be an array, with the values in this order: version, phase, frames,
    // levels, quality warnings, first warning, live failure, reason. The gap and stall counters
    // have no place in it. A reply line in array form is refused, so this holds for the file only.
    auto as_array = parse_worker_terminal("[1,\"stopped\",1,[0,0],0,null,null,\"requested\"]");
    ASSERT_TRUE(as_array) << as_array.error();
    EXPECT_EQ(as_array->reason, media_record::StopReason::Requested);
}

TEST(MediaHostStatusFiles, RefusesBrokenTerminalRecords) {
    // Takes one key out and writes the rest back unchanged, so that nothing else can be the cause
    // of a refusal.
    auto without = [](const std::string& key) {
        auto j = nlohmann::ordered_json::parse(kTerminal);
        j.erase(key);
        return j.dump();
    };
    // The new value is given as JSON text, so a string needs its own quotes inside the C++ ones.
    auto with = [](const std::string& key, const std::string& value) {
        auto j = nlohmann::ordered_json::parse(kTerminal);
        j[key] = nlohmann::ordered_json::parse(value);
        return j.dump();
    };
    // 65536 is the first version that does not fit 16 bits. "seven values" is the array form from
    // the test above without its reason.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no levels", without("levels")},
        {"no reason", without("reason")},
        {"null level", with("levels", "[0,null]")},
        {"three levels", with("levels", "[0,0,0]")},
        {"version above 16 bits", with("version", "65536")},
        {"negative counter", with("gap_count", "-1")},
        {"unknown phase", with("phase", "\"paused\"")},
        {"null reason", with("reason", "null")},
        {"second value", kTerminal + " {}"},
        {"trailing character", kTerminal + "x"},
        {"empty", ""},
        {"byte-order mark", "\xEF\xBB\xBF" + kTerminal},
        {"seven values", "[1,\"stopped\",1,[0,0],0,null,null]"},
    };
    for (const auto& [name, text] : cases) EXPECT_FALSE(parse_worker_terminal(text)) << name;
}

TEST(MediaHostStatusFiles, ParsesTrackMetadata) {
    // A null between two numbers stays in its place, as the position tells the track. The drift
    // may be left out.
    auto only_offsets = parse_track_metadata("{\"offsets\":[0,null,7]}");
    ASSERT_TRUE(only_offsets) << only_offsets.error();
    EXPECT_EQ(only_offsets->offsets, (std::vector<std::optional<std::uint64_t>>{0, std::nullopt, 7}));
    EXPECT_FALSE(only_offsets->relative_drift_ppm);
    auto drift = parse_track_metadata("{\"offsets\":[0,12],\"relative_drift_ppm\":-3.5}");
    ASSERT_TRUE(drift);
    EXPECT_EQ(drift->relative_drift_ppm, -3.5);
    // "offsets" is required even when the drift is there, and its numbers cannot be negative.
    EXPECT_FALSE(parse_track_metadata("{\"relative_drift_ppm\":1}"));
    EXPECT_FALSE(parse_track_metadata("{\"offsets\":[-1]}"));
}

TEST(MediaHostStatusFiles, ReadsFilesUnderTheirRules) {
    TempDir dir;
    const std::string d = dir.path().string();
    // Only one of the two files exists. Each has its own result, so the missing record does not
    // keep the tracks from being read.
    write_text(dir / "tracks.json", "{\"offsets\":[0]}");
    StatusFiles missing = read_status_files(d);
    EXPECT_EQ(missing.terminal_error, ArtifactReadError::Missing);
    ASSERT_TRUE(missing.tracks);

    std::string exact = kTerminal;
    // The limit is 16,384 bytes. Padding with spaces keeps the JSON valid, so in the next two
    // checks the size alone decides: exactly at the limit is read, one byte more is refused.
    exact.resize(16384, ' ');
    write_text(dir / "terminal.json", exact);
    EXPECT_TRUE(read_status_files(d).terminal);
    write_text(dir / "terminal.json", exact + " ");
    EXPECT_EQ(read_status_files(d).terminal_error, ArtifactReadError::Oversized);
    write_text(dir / "terminal.json", "{");
    EXPECT_EQ(read_status_files(d).terminal_error, ArtifactReadError::ParseError);

    // A directory under the file's name is there but cannot be read as a file, which is an I/O
    // error and not a missing file.
    std::filesystem::remove(dir / "tracks.json");
    std::filesystem::create_directory(dir / "tracks.json");
    EXPECT_EQ(read_status_files(d).tracks_error, ArtifactReadError::IoError);
}

TEST(MediaHostStatusFiles, FifoIsRefusedWithoutBlocking) {
    TempDir dir;
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The
    // supervisor would hang on such a file, so it must be refused, and the ten seconds only leave
    // room for a busy machine.
    ASSERT_EQ(::mkfifo((dir / "terminal.json").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_status_files(dir.path().string()).terminal_error, ArtifactReadError::IoError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(MediaHostStatusFiles, LinkToARegularFileIsReadThrough) {
    TempDir dir;
    write_text(dir / "real.json", kTerminal);
    // What the link leads to decides, not the link itself: its target is a regular file and is
    // read like one.
    std::filesystem::create_symlink(dir / "real.json", dir / "terminal.json");
    EXPECT_TRUE(read_status_files(dir.path().string()).terminal);
}

}  // namespace
}  // namespace media_host
