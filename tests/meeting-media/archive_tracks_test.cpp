/*
 * Checks the archive's track metadata and loudness evidence against exact text and bytes, so a
 * change of format or rounding shows up here. Metadata goes out through the writers and comes back
 * through load_tracks or parse_tracks, and two threads share one recorder to show that neither
 * offset gets lost. Evidence is filled frame by frame, its windows are closed by hand, and then
 * the levels or the written file are compared. Listing the temporary folders shows what a write
 * left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "support.h"
#include "tovrane-meeting-media/archive_tracks.h"

namespace media {
namespace {

using namespace media_test;

TEST(TrackMetadata, WritesCompactTextThatReadsBack) {
    TempDir dir;
    ASSERT_TRUE(write_initial_track_metadata(dir.path(), 2));
    EXPECT_EQ(read_file(dir / "tracks.json"), "{\"offsets\":[null,null],\"relative_drift_ppm\":null}");
    ASSERT_TRUE(write_track_metadata(dir.path(), {4800, std::nullopt}, 12.5));
    EXPECT_EQ(read_file(dir / "tracks.json"), "{\"offsets\":[4800,null],\"relative_drift_ppm\":12.5}");
    // JSON has no infinity, so a drift that is not finite is written as null to keep the file
    // readable.
    ASSERT_TRUE(write_track_metadata(dir.path(), {0}, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(read_file(dir / "tracks.json"), "{\"offsets\":[0],\"relative_drift_ppm\":null}");

    // The comparison below is exact, so the written number must carry enough digits to give back
    // the same double, for very small and very large values too.
    for (double drift : {1e-7, -0.1, 123456.789, 3e20}) {
        ASSERT_TRUE(write_track_metadata(dir.path(), {0, 1}, drift));
        auto tracks = load_tracks(dir.path());
        ASSERT_TRUE(tracks) << tracks.error().report();
        EXPECT_EQ(tracks->relative_drift_ppm, drift);
    }
    // After seven writes the folder holds one file, so a write replaces the old text and leaves no
    // helper file beside it.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"tracks.json"});
}

TEST(TrackMetadata, ReaderRules) {
    struct Case {
        const char* text;
        std::optional<Tracks> expected;  // nothing: refused
    };
    // The reader takes an object, or an array in field order. An object may have unknown keys and
    // may lack the drift, but a missing or repeated offsets key, or text after the value, is
    // refused. Offsets must fit 64 unsigned bits: 18446744073709551615 passes and one more does
    // not. Three offsets pass here because load_tracks is what limits the track count.
    const Case cases[] = {
        {R"({"offsets":[0,null],"relative_drift_ppm":-3})", Tracks{{0, std::nullopt}, -3.0}},
        {R"({"extra":{"a":[1]},"offsets":[7]})", Tracks{{7}, std::nullopt}},
        {R"([[1,2],0.5])", Tracks{{1, 2}, 0.5}},
        {R"({"offsets":[18446744073709551615]} )", Tracks{{18446744073709551615ull}, std::nullopt}},
        {R"({"offsets":[1,2,3]})", Tracks{{1, 2, 3}, std::nullopt}},
        {R"({"offsets":[1],"offsets":[2]})", std::nullopt},
        {R"({"relative_drift_ppm":1})", std::nullopt},
        {R"([[1]])", std::nullopt},
        {R"([[1],null,3])", std::nullopt},
        {R"({"offsets":[-1]})", std::nullopt},
        {R"({"offsets":[1.5]})", std::nullopt},
        {R"({"offsets":[18446744073709551616]})", std::nullopt},
        {R"({"offsets":[1],"relative_drift_ppm":"1"})", std::nullopt},
        {R"({"offsets":[1]} x)", std::nullopt},
        {R"("offsets")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto tracks = parse_tracks(c.text);
        if (!c.expected) {
            EXPECT_FALSE(tracks) << c.text;
            continue;
        }
        ASSERT_TRUE(tracks) << c.text << ": " << tracks.error().report();
        EXPECT_EQ(tracks->offsets, c.expected->offsets) << c.text;
        EXPECT_EQ(tracks->relative_drift_ppm, c.expected->relative_drift_ppm) << c.text;
    }
    auto short_array = parse_tracks("[[1]]");
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().report().find("invalid length 1, expected struct Tracks with 2 elements"),
              std::string::npos);
}

TEST(TrackMetadata, LoadingChecksTheTrackLayout) {
    TempDir none;
    // With neither metadata nor fragments the archive counts as one track that starts at 0 and has
    // an empty file name prefix.
    auto single = load_tracks(none.path());
    ASSERT_TRUE(single);
    EXPECT_EQ(single->offsets, (TrackOffsets{0}));
    EXPECT_EQ(track_prefixes(none.path()), std::vector<std::string>{""});

    TempDir three;
    write_file(three / "tracks.json", R"({"offsets":[1,2,3]})");
    auto refused = load_tracks(three.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().report(), "Invalid archive tracks");
    // Two prefixes come back even for metadata that load_tracks refuses, so they are no sign of a
    // valid archive.
    EXPECT_EQ(track_prefixes(three.path()), (std::vector<std::string>{"microphone-", "system-"}));

    TempDir orphan;
    // The name alone matters here, as the file is empty: a system fragment rules out the single
    // track default.
    write_file(orphan / "system-part-00000000.wav", "");
    auto missing = load_tracks(orphan.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().report(), "Missing archive track metadata");
}

TEST(TrackOffsetRecorder, SimultaneousReportsLeaveBothOffsets) {
    for (int round = 0; round < 20; ++round) {
        TempDir dir;
        auto recorder = new_track_offset_recorder(dir.path(), 2);
        // Whichever thread writes last must write both offsets. If changing the shared offsets and
        // writing the file were not one step, an older text such as [100,null] could replace the
        // finished one.
        std::thread mic([&] { EXPECT_TRUE(record_track_offset(*recorder, 0, 100)); });
        std::thread sys([&] { EXPECT_TRUE(record_track_offset(*recorder, 1, 200)); });
        mic.join();
        sys.join();
        EXPECT_EQ(read_file(dir / "tracks.json"), "{\"offsets\":[100,200],\"relative_drift_ppm\":null}");
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"tracks.json"});
    }
}

TEST(TrackOffsetRecorder, KeepsTheOffsetWhenTheWriteFails) {
    TempDir dir;
    // The folder does not exist yet, so the first write fails. Offset 5 must stay in the recorder,
    // because the next successful write, made for the other track, is what puts it on disk.
    auto recorder = new_track_offset_recorder(dir / "missing", 2);
    EXPECT_FALSE(record_track_offset(*recorder, 1, 5));
    fs::create_directory(dir / "missing");
    ASSERT_TRUE(record_track_offset(*recorder, 0, 1));
    EXPECT_EQ(read_file(dir / "missing" / "tracks.json"), "{\"offsets\":[1,5],\"relative_drift_ppm\":null}");
}

// Puts all samples into track 0 as one window and returns its level. The samples must not be
// empty, since size() - 1 would wrap around, and 4800 of them fill exactly one window.
std::int8_t window_level(const std::vector<std::int16_t>& samples) {
    auto evidence = new_capture_evidence(samples.size());
    EXPECT_TRUE(evidence);
    for (std::size_t f = 0; f < samples.size(); ++f) add_evidence_sample(*evidence, 0, f, samples[f]);
    close_evidence_window(*evidence, 0, samples.size() - 1);
    return evidence->levels[0];
}

std::vector<std::int16_t> alternating(std::int16_t a, std::int16_t b) {
    std::vector<std::int16_t> s;
    for (int i = 0; i < 4800; ++i) s.push_back(i % 2 ? b : a);
    return s;
}

// Levels are relative to 32768 and rounded towards minus infinity. An amplitude of 3277 gives
// about -19.9995 dB, so -20, while 3276 gives about -20.002 dB, so -21. Digital silence has no
// finite level and is stored as -127, which keeps it apart from -128 for a window without samples.
TEST(CaptureEvidence, LevelsAreRmsDecibelsRoundedDown) {
    EXPECT_EQ(window_level(constant(4800, 0)), -127);
    EXPECT_EQ(window_level(constant(4800, -32768)), 0);
    EXPECT_EQ(window_level(alternating(32767, -32768)), -1);
    EXPECT_EQ(window_level(alternating(3277, -3277)), -20);
    EXPECT_EQ(window_level(alternating(3276, -3276)), -21);
    EXPECT_EQ(window_level(alternating(1, -1)), -91);

    // One frame more than a window needs a second window, and two windows for two tracks make four
    // levels.
    auto evidence = new_capture_evidence(4801);
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->levels, std::vector<std::int8_t>(4, -128));
    close_evidence_window(*evidence, 1, 4799);  // no samples: stays -128
    EXPECT_EQ(evidence->levels[1], -128);
}

TEST(CaptureEvidence, GatheredOnlyForSmallDriftOnTwoTracks) {
    // The limit is on drift times duration: 100 ppm over 2500 s is 250 ms and still accepted,
    // while one second more is refused. Over 3600 s, -10 ppm comes to 36 ms and passes, but 100
    // ppm comes to 360 ms and does not.
    const std::uint64_t limit = 2500 * 48000;
    EXPECT_TRUE(evidence_wanted(2, 100.0, limit));
    EXPECT_FALSE(evidence_wanted(2, 100.0, limit + 48000));
    EXPECT_TRUE(evidence_wanted(2, -10.0, 172800000));
    EXPECT_FALSE(evidence_wanted(2, 100.0, 172800000));
    EXPECT_FALSE(evidence_wanted(1, 0.0, 48000));
    EXPECT_FALSE(evidence_wanted(2, std::nullopt, 48000));
    EXPECT_FALSE(evidence_wanted(2, std::numeric_limits<double>::quiet_NaN(), 48000));
}

TEST(CaptureEvidence, FileLayout) {
    TempDir dir;
    auto evidence = new_capture_evidence(4801);
    ASSERT_TRUE(evidence);
    // Track 1 gets just the last frame, so its first window stays empty. Windows close at frame
    // 4799, when the first is full, and at 4800, where the recording ends inside the second.
    for (std::uint64_t f = 0; f < 4801; ++f) {
        add_evidence_sample(*evidence, 0, f, 0);
        if (f >= 4800) add_evidence_sample(*evidence, 1, f, -32768);
        if (f == 4799 || f == 4800) {
            close_evidence_window(*evidence, 0, f);
            close_evidence_window(*evidence, 1, f);
        }
    }
    ASSERT_TRUE(write_capture_evidence(*evidence, dir.path()));
    const std::string bytes = read_file(dir / "capture-evidence.bin");
    // The header is 4 bytes of tag, two 4-byte numbers and five 8-byte numbers, 52 in all,
    // followed by one byte per level.
    ASSERT_EQ(bytes.size(), 52u + 4u);
    std::string expected = "MSE2";
    // Appends the lowest n bytes of v, least significant first, so the expected text does not
    // depend on the byte order of the machine.
    auto put = [&expected](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) expected += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(48000, 4);
    put(4800, 4);
    // After the total come the first frame and the end, one past the last frame, for each track: 0
    // to 4801, then 4800 to 4801.
    for (std::uint64_t v : {4801, 0, 4801, 4800, 4801}) put(v, 8);
    // Levels are ordered by window and then by track. The final 0 comes from a single full-scale
    // sample, so a short window is averaged over the samples it holds, not over 4800.
    for (int level : {-127, -128, -127, 0}) expected += static_cast<char>(level);
    EXPECT_EQ(bytes, expected);

    // A track that placed nothing: no file, success.
    TempDir empty;
    auto silent = new_capture_evidence(10);
    add_evidence_sample(*silent, 0, 0, 1);
    EXPECT_TRUE(write_capture_evidence(*silent, empty.path()));
    EXPECT_TRUE(entries(empty.path()).empty());
}

}  // namespace
}  // namespace media
