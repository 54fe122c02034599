/*
 * Checks how a recording folder is exported to a single WAV and how such a folder is emptied. The
 * export cases lay out fragments and tracks.json by hand, go through export_to, then compare
 * samples, the evidence file and folder listings, so a leftover temporary file fails a test just
 * as a wrong sample does. The discard cases look at what remains in the folder and at the refusal
 * text. Opening a folder takes its lock, so an owner must be gone before the same folder can be
 * exported or discarded again.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "tovrane-meeting-media/archive.h"

namespace media {
namespace {

using namespace media_test;

// Files of the first entry in the offsets array of tracks.json carry this prefix, those of the
// second entry the next one; the tests append the index and the extension.
const std::string kMic = "microphone-part-";
const std::string kSys = "system-part-";

// The owner is a local, so the lock taken by open_archive is held through the export and dropped
// on return. That lets a test call this twice on one folder. A failed opening comes back as the
// error of the export.
Result<ArchiveInspection> export_to(const fs::path& dir, const fs::path& destination) {
    auto owner = open_archive(dir);
    if (!owner) return std::move(owner).error();
    return export_archive(*owner, destination);
}

// Goes by the prefix alone, because the characters after it differ from one temporary file to the
// next.
bool has_temporary_file(const fs::path& dir) {
    for (const auto& name : entries(dir)) {
        if (name.starts_with(".tmp")) return true;
    }
    return false;
}

TEST(ArchiveExport, SingleTrackKeepsItsSamplesInOrder) {
    TempDir dir, out;
    std::vector<std::int16_t> first, second;
    for (int i = 0; i < 48000; ++i) {
        // The two ramps differ in sign and period, so swapped, repeated or dropped fragments would
        // show in the sample comparison below.
        first.push_back(static_cast<std::int16_t>(i % 3000));
        second.push_back(static_cast<std::int16_t>(-(i % 2000)));
    }
    write_wav(dir / "part-00000000.wav", first);
    write_wav(dir / "part-00000001.wav", second);
    auto exported = export_to(dir.path(), out / "out.wav");
    ASSERT_TRUE(exported) << exported.error().report();
    // Two fragments of 48000 frames give 96000. At two bytes a frame plus a 44-byte header that
    // makes 192044 bytes. The result is partial because the folder has no terminal.json.
    EXPECT_EQ(exported->frames, 96000u);
    EXPECT_TRUE(exported->partial);
    EXPECT_EQ(fs::file_size(out / "out.wav"), 192044u);
    auto all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(wav_samples(out / "out.wav"), all);
    EXPECT_TRUE(validate_closed_fragment(out / "out.wav"));
    EXPECT_FALSE(has_temporary_file(dir.path()));
}

TEST(ArchiveExport, MixesTracksAtTheirOffsetsAndGathersEvidence) {
    TempDir dir, out;
    // The second track starts 24000 frames late and lasts 48000, so the mix ends at frame 72000
    // although each file holds 48000. A numeric drift is given here, and the evidence file is
    // expected along with the mix.
    write_file(dir / "tracks.json", R"({"offsets":[0,24000],"relative_drift_ppm":10.0})");
    write_wav(dir / (kMic + "00000000.wav"), constant(48000, 1000));
    write_wav(dir / (kSys + "00000000.wav"), constant(48000, 2000));
    auto exported = export_to(dir.path(), out / "mix.wav");
    ASSERT_TRUE(exported) << exported.error().report();
    ASSERT_EQ(exported->frames, 72000u);
    // Three stretches of 24000 frames: the microphone alone at 1000, both tracks summed to 3000,
    // then the system track alone at 2000.
    auto expected = constant(24000, 1000);
    for (auto v : {3000, 2000}) {
        auto part = constant(24000, static_cast<std::int16_t>(v));
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(wav_samples(out / "mix.wav"), expected);

    const std::string evidence = read_file(dir / "capture-evidence.bin");
    // A 52-byte header is followed by two signed bytes per window, one for each track. 72000
    // frames in 15 windows means 4800 frames a window.
    ASSERT_EQ(evidence.size(), 52u + 2 * 15);
    EXPECT_EQ(evidence.substr(0, 4), "MSE2");
    // Reads a little-endian 64-bit value by starting at the highest byte and shifting down to the
    // lowest. The cast to unsigned char keeps bytes above 127 from being sign-extended into the
    // result.
    auto u64_at = [&evidence](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(evidence[at + i]);
        return v;
    };
    // The total length comes first, then start and end of each track on the shared timeline: 0 to
    // 48000 for the microphone, 24000 to 72000 for the system track.
    EXPECT_EQ(u64_at(12), 72000u);
    EXPECT_EQ(u64_at(20), 0u);
    EXPECT_EQ(u64_at(28), 48000u);
    EXPECT_EQ(u64_at(36), 24000u);
    EXPECT_EQ(u64_at(44), 72000u);
    // 20*log10(1000/32768) = -30.3 and 2000 gives -24.3; the system track
    // is absent before its offset and the microphone after its end.
    for (std::size_t w = 0; w < 15; ++w) {
        // Levels are rounded down, so -30.3 is stored as -31 and -24.3 as -25, while -128 marks an
        // absent track. Window 5 starts at frame 24000, where the system track sets in, and window
        // 10 at 48000, where the microphone has ended.
        const int mic = static_cast<std::int8_t>(evidence[52 + 2 * w]);
        const int sys = static_cast<std::int8_t>(evidence[53 + 2 * w]);
        EXPECT_EQ(mic, w < 10 ? -31 : -128) << w;
        EXPECT_EQ(sys, w < 5 ? -128 : -25) << w;
    }
}

TEST(ArchiveExport, ClampsTheSumAndLeavesOutMissingTracks) {
    TempDir dir, out;
    write_file(dir / "tracks.json", R"({"offsets":[0,0]})");
    // 30000 + 10000 would be 40000 and is held at 32767; the negative pair is held at -32768. The
    // third frame exists in the microphone file alone, so its 5 passes through unchanged.
    write_wav(dir / (kMic + "00000000.wav"), {30000, -30000, 5});
    write_wav(dir / (kSys + "00000000.wav"), {10000, -10000});
    auto exported = export_to(dir.path(), out / "a.wav");
    ASSERT_TRUE(exported) << exported.error().report();
    EXPECT_EQ(wav_samples(out / "a.wav"), (std::vector<std::int16_t>{32767, -32768, 5}));

    // A null offset stands for a track that never started. With no system file present either, the
    // export is the microphone audio as it is.
    TempDir lone;
    write_file(lone / "tracks.json", R"({"offsets":[0,null]})");
    write_wav(lone / (kMic + "00000000.wav"), {1, 2});
    ASSERT_TRUE(export_to(lone.path(), out / "b.wav"));
    EXPECT_EQ(wav_samples(out / "b.wav"), (std::vector<std::int16_t>{1, 2}));
}

TEST(ArchiveExport, EvidenceIsRemovedWhenNotGathered) {
    TempDir dir, out;
    // With a null drift no evidence is gathered, and the file left from before has to go, or it
    // would describe a different export.
    write_file(dir / "tracks.json", R"({"offsets":[0,0],"relative_drift_ppm":null})");
    write_wav(dir / (kMic + "00000000.wav"), {1});
    write_wav(dir / (kSys + "00000000.wav"), {1});
    write_file(dir / "capture-evidence.bin", "old");
    ASSERT_TRUE(export_to(dir.path(), out / "a.wav"));
    EXPECT_FALSE(fs::exists(dir / "capture-evidence.bin"));
}

TEST(ArchiveExport, RefusesWhatItCannotExportAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        const char* tracks_json;
        // Zero means that no microphone file is written at all, rather than an empty one.
        std::size_t mic_frames;
        const char* error;
    };
    // In the second case 2147481598 + 1 frames take 4294963198 bytes, which is still 4097 below
    // the 32-bit maximum, so the limit in force lies under what the size field itself could hold.
    // One real sample is enough to reach it, as the offset counts towards the length.
    const Case cases[] = {
        {"no audio", R"({"offsets":[0,0]})", 0, "No sealed recording audio is available"},
        {"beyond capacity", R"({"offsets":[2147481598]})", 1, "Recording exceeds classic WAV export capacity"},
    };
    for (const auto& c : cases) {
        TempDir dir, out;
        write_file(dir / "tracks.json", c.tracks_json);
        if (c.mic_frames) write_wav(dir / (kMic + "00000000.wav"), constant(c.mic_frames, 1));
        auto exported = export_to(dir.path(), out / "a.wav");
        ASSERT_FALSE(exported) << c.name;
        EXPECT_EQ(exported.error().report(), c.error) << c.name;
        EXPECT_FALSE(has_temporary_file(dir.path())) << c.name;
        EXPECT_TRUE(entries(out.path()).empty()) << c.name;
    }
}

TEST(ArchiveExport, SameDestinationTwiceButNeverOverOtherAudio) {
    TempDir dir, out;
    // Exporting again to the same path succeeds when the file there already holds the same bytes,
    // which makes a repeated export harmless.
    write_wav(dir / "part-00000000.wav", constant(100, 4));
    ASSERT_TRUE(export_to(dir.path(), out / "a.wav"));
    const std::string first = read_file(out / "a.wav");
    auto again = export_to(dir.path(), out / "a.wav");
    ASSERT_TRUE(again) << again.error().report();
    EXPECT_EQ(read_file(out / "a.wav"), first);

    // The same length as the export but other sample values, so comparing sizes alone would not
    // notice the clash. The refusal must leave the existing file as it was.
    write_wav(out / "other.wav", constant(100, 5));
    auto clash = export_to(dir.path(), out / "other.wav");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().report(), "Export destination contains different audio");
    EXPECT_EQ(wav_samples(out / "other.wav"), constant(100, 5));
    EXPECT_FALSE(has_temporary_file(dir.path()));

    // The destination folder is not created on demand. The failure comes when the temporary file
    // is to be put in place, and the temporary file must still be cleaned up.
    auto no_folder = export_to(dir.path(), out / "missing" / "a.wav");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().report(), "failed to persist temporary file: No such file or directory (os error 2)");
    EXPECT_FALSE(has_temporary_file(dir.path()));
}

TEST(FilesEqual, ComparesLengthThenBytes) {
    TempDir dir;
    write_file(dir / "a", std::string(200000, 'a'));
    write_file(dir / "b", std::string(200000, 'a'));
    // The same 200000 bytes in length with the difference in the last one, so a comparison that
    // stops early would call the files equal.
    write_file(dir / "c", std::string(199999, 'a') + "b");
    write_file(dir / "d", "short");
    EXPECT_TRUE(*files_equal(dir / "a", dir / "b"));
    EXPECT_FALSE(*files_equal(dir / "a", dir / "c"));
    EXPECT_FALSE(*files_equal(dir / "a", dir / "d"));
    // No dereference here: the result itself is tested, because a missing file is an error and not
    // an answer of "different".
    EXPECT_FALSE(files_equal(dir / "a", dir / "missing"));
}

TEST(ArchiveDiscard, DeletesEverythingButTheLockAndTheMarker) {
    TempDir dir;
    write_file(dir / "tracks.json", R"({"offsets":[0]})");
    write_file(dir / "terminal.json", "{}");
    write_wav(dir / (kMic + "00000000.wav"), {1});
    write_file(dir / (kMic + "00000001.wav.open"), "");
    write_file(dir / ".tmpAbC123", "stale");
    ASSERT_TRUE(discard_archive(dir.path()));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"discarded", "owner.lock"}));
    // Discarding twice is allowed and changes nothing more. The marker stays behind so that a
    // later opening is refused instead of finding an empty recording.
    ASSERT_TRUE(discard_archive(dir.path()));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"discarded", "owner.lock"}));
    auto reopened = open_archive(dir.path());
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().report(), "Recording was discarded");
}

// Discard empties whole folders: any entry the archive does not make
// itself means the folder is not a recording, and nothing is touched.
TEST(ArchiveDiscard, AFolderWithForeignEntriesIsLeftAsItIs) {
    // Mostly near misses of archive names: no digits, a letter among the digits, upper-case
    // extension, an unknown track, extra endings. The temporary names have three and seven
    // characters after .tmp, where the accepted ones in these tests have six.
    const std::vector<std::string> foreign = {"notes.txt", "photo.jpg", "part-1.wav.bak", "microphone-part-.wav",
                                              "system-part-00000000.WAV", ".tmpABC", ".tmpABCDEFG", "tracks.json.old",
                                              "camera-part-00000000.wav", "microphone-part-0000000x.wav"};
    for (const auto& name : foreign) {
        TempDir dir;
        write_file(dir / "tracks.json", R"({"offsets":[0]})");
        write_wav(dir / (kMic + "00000000.wav"), {1});
        write_file(dir / name, "mine");
        auto refused = discard_archive(dir.path());
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().report(), "Not a recording directory: " + dir.path().string());
        // Three entries are the ones written above, so the refusal has not left a lock file or a
        // marker either.
        EXPECT_EQ(entries(dir.path()).size(), 3u) << name;
        EXPECT_EQ(read_file(dir / name), "mine");
    }
    // Every name the archive gives, from either track or an older
    // single-track archive, is its own.
    TempDir own;
    // The index may be longer than eight digits, and .open may be repeated.
    for (const std::string name : {"tracks.json", "terminal.json", "capture-evidence.bin", "owner.lock",
                                   "microphone-part-00000000.wav", "system-part-00000001.wav.open",
                                   "part-00000002.wav.open.open", "microphone-part-123456789.wav", ".tmpQ1w2E3"}) {
        write_file(own / name, "x");
    }
    ASSERT_TRUE(discard_archive(own.path()));
    EXPECT_EQ(entries(own.path()), (std::vector<std::string>{"discarded", "owner.lock"}));
}

TEST(ArchiveDiscard, RefusesAMarkerThatIsNotAFileAndStopsAtSubdirectories) {
    TempDir dir;
    // A directory under the marker's name is refused before any deletion, so the audio next to it
    // survives.
    fs::create_directory(dir / "discarded");
    write_wav(dir / "part-00000000.wav", {1});
    auto refused = discard_archive(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().report(), "Invalid discard marker");
    EXPECT_TRUE(fs::exists(dir / "part-00000000.wav"));

    // A folder below is nothing the archive makes: nothing is touched.
    TempDir nested;
    write_wav(nested / (kMic + "00000000.wav"), {1});
    fs::create_directory(nested / "sub");
    auto stopped = discard_archive(nested.path());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().report(), "Not a recording directory: " + nested.path().string());
    EXPECT_EQ(entries(nested.path()), (std::vector<std::string>{kMic + "00000000.wav", "sub"}));

    // This folder still holds the bad marker, yet the error is about the owner: the lock is tried
    // before the marker is looked at. message() gives the outer text alone, without the system
    // error that report() appends.
    auto owner = acquire_archive_owner(dir.path());
    ASSERT_TRUE(owner);
    auto busy = discard_archive(dir.path());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "Recording still has an owner");
}

}  // namespace
}  // namespace media
