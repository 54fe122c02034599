/*
 * Checks what opening a folder does to fragments left open, and what inspection then reports.
 * Opening takes the lock, refuses a discarded folder, and seals, repairs, deletes or leaves each
 * open fragment according to its bytes; inspection then validates the sealed files and derives the
 * length from the track offsets. The tests build headers whose sizes disagree with the content,
 * open the folder, and compare the files and the inspection with what was expected. An undecidable
 * fragment is left and counted, while a clash with a sealed file fails the opening.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "tovrane-meeting-media/archive.h"

namespace media {
namespace {

using namespace media_test;

// The two sizes are 36 apart, as in a finished 44-byte header: the RIFF size counts everything
// after its first eight bytes, which is 36 header bytes plus the data.
constexpr std::uint32_t kPlaceholderRiff = 2147418148u;
constexpr std::uint32_t kPlaceholderData = 2147418112u;

// Builds a header without samples, so the sizes can claim audio that is not there.
std::string header_only(std::uint32_t riff, std::uint32_t data, std::uint16_t channels = 1) {
    WavFixture f;
    f.riff_size = riff;
    f.data_size = data;
    f.channels = channels;
    return wav_bytes(f);
}

// Real samples under a header that still has the placeholder sizes, as in a recording that was
// interrupted.
std::string unfinished(std::size_t samples, std::uint16_t channels = 1) {
    WavFixture f;
    f.samples = constant(samples, 9);
    f.riff_size = kPlaceholderRiff;
    f.data_size = kPlaceholderData;
    f.channels = channels;
    return wav_bytes(f);
}

TEST(ArchiveRecovery, HandlesEachOpenFragmentByItsSizeAndHeader) {
    struct Case {
        const char* name;
        std::string bytes;
        enum { Deleted, Left, Sealed } outcome;
    };
    const std::string m = "microphone-part-00000000.wav";
    // A fragment is deleted when it surely holds no audio: zero bytes, or a lone 44-byte mono
    // header with placeholder sizes or a data size of 0. With fewer than 44 bytes the header is
    // incomplete, and a data size of 2 claims a sample the file does not have, so those stay. A
    // stereo header or an odd length under placeholder sizes is not repaired either.
    const Case cases[] = {
        {"0 bytes", "", Case::Deleted},
        {"1 byte", "R", Case::Left},
        {"30 bytes", std::string(30, 'x'), Case::Left},
        {"43 bytes", header_only(kPlaceholderRiff, kPlaceholderData).substr(0, 43), Case::Left},
        {"44 bytes, placeholder sizes", header_only(kPlaceholderRiff, kPlaceholderData), Case::Deleted},
        {"44 bytes, empty finished", header_only(36, 0), Case::Deleted},
        {"44 bytes, other sizes", header_only(36, 2), Case::Left},
        {"44 bytes, stereo placeholder", header_only(kPlaceholderRiff, kPlaceholderData, 2), Case::Left},
        {"unfinished, odd length", unfinished(48000) + "x", Case::Left},
        {"unfinished, stereo", unfinished(48000, 2), Case::Left},
        {"garbage", std::string(100, 'x'), Case::Left},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "tracks.json", R"({"offsets":[0],"relative_drift_ppm":null})");
        write_file(dir / (m + ".open"), c.bytes);
        auto owner = open_archive(dir.path());
        // A fragment that cannot be handled does not stop the opening; it remains in place and
        // shows up in the count of unsealed fragments.
        ASSERT_TRUE(owner) << c.name << ": " << owner.error().report();
        EXPECT_EQ(fs::exists(dir / (m + ".open")), c.outcome == Case::Left) << c.name;
        EXPECT_FALSE(fs::exists(dir / m)) << c.name;
        auto inspection = inspect_archive(*owner);
        ASSERT_TRUE(inspection) << c.name;
        EXPECT_EQ(inspection->unsealed_fragments, c.outcome == Case::Left ? 1u : 0u) << c.name;
        EXPECT_EQ(inspection->frames, 0u) << c.name;
    }
}

TEST(ArchiveRecovery, RepairsAnUnfinishedHeaderAndSeals) {
    TempDir dir;
    const std::string before = unfinished(48000);
    write_file(dir / "part-00000000.wav.open", before);
    {
        // The inner scope ends the ownership, which frees the lock for the second opening further
        // down.
        auto owner = open_archive(dir.path());
        ASSERT_TRUE(owner) << owner.error().report();
    }
    ASSERT_FALSE(fs::exists(dir / "part-00000000.wav.open"));
    const std::string after = read_file(dir / "part-00000000.wav");
    WavFixture finished;
    finished.samples = constant(48000, 9);
    // For 48000 samples the repaired header must say 96000 data bytes and a RIFF size of 96036.
    // Comparing the whole file, then the part from byte 44, shows that the header changed and the
    // samples did not.
    EXPECT_EQ(after, wav_bytes(finished));
    EXPECT_EQ(after.substr(44), before.substr(44));
    // No temporary file from the repair may remain beside the sealed fragment.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"owner.lock", "part-00000000.wav"}));

    // A second opening finds nothing more to do.
    ASSERT_TRUE(open_archive(dir.path()));
    EXPECT_EQ(read_file(dir / "part-00000000.wav"), after);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"owner.lock", "part-00000000.wav"}));
}

// What a full disk leaves: the muxer wrote its finished header for every
// byte it handed over, but the file holds fewer.
TEST(ArchiveRecovery, RepairsAFragmentCutShortByAFullDisk) {
    struct Case {
        const char* name;
        std::string tail;  // after 48000 whole samples
        std::uint32_t claimed_data;
        bool sealed;
    };
    // The 48000 samples take 96000 bytes. A claim of 192000 or 96002 is more than the file holds
    // and is cut down to the whole samples present; the odd tail leaves 96001 bytes, of which the
    // last is dropped. In the final case 96004 bytes stand behind a claim of 96000, and cutting or
    // extending would be a guess, so the fragment stays open.
    const Case cases[] = {
        {"even cut", "", 192000, true},
        {"odd cut drops half a sample", "x", 192000, true},
        {"header one sample past the end", "", 96002, true},
        {"header promises less than held", std::string(4, 'y'), 96000, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        WavFixture f;
        f.samples = constant(48000, 7);
        f.data_size = c.claimed_data;
        f.riff_size = c.claimed_data + 36;
        write_file(dir / "part-00000000.wav.open", wav_bytes(f) + c.tail);
        auto owner = open_archive(dir.path());
        ASSERT_TRUE(owner) << c.name << ": " << owner.error().report();
        auto inspection = inspect_archive(*owner);
        ASSERT_TRUE(inspection) << c.name << ": " << inspection.error().report();
        if (c.sealed) {
            EXPECT_EQ(inspection->unsealed_fragments, 0u) << c.name;
            EXPECT_EQ(inspection->frames, 48000u) << c.name;
            // The expected file is built anew with matching sizes, so both the header and the
            // removal of the odd byte are covered.
            WavFixture sealed;
            sealed.samples = constant(48000, 7);
            EXPECT_EQ(read_file(dir / "part-00000000.wav"), wav_bytes(sealed)) << c.name;
        } else {
            EXPECT_EQ(inspection->unsealed_fragments, 1u) << c.name;
            EXPECT_TRUE(fs::exists(dir / "part-00000000.wav.open")) << c.name;
        }
    }
}

TEST(ArchiveRecovery, SealsAFinishedFragmentAsItIs) {
    TempDir dir;
    WavFixture f;
    f.samples = constant(4800, -5);
    // The extra chunk makes the file longer than header and data together. That is valid in a
    // finished file, so it must be sealed byte for byte and not be treated as a damaged length.
    f.trailing_list = true;
    write_file(dir / "part-00000000.wav.open", wav_bytes(f));
    ASSERT_TRUE(open_archive(dir.path()));
    EXPECT_EQ(read_file(dir / "part-00000000.wav"), wav_bytes(f));
}

TEST(ArchiveRecovery, RefusesARepairThatWouldOverwriteASealedTwin) {
    TempDir dir;
    write_wav(dir / "part-00000000.wav", constant(10, 1));
    // The twin is noticed before the header is rewritten: the open file still has its placeholder
    // sizes afterwards. Unlike a fragment that is merely left, this makes the whole opening fail.
    write_file(dir / "part-00000000.wav.open", unfinished(10));
    auto owner = open_archive(dir.path());
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().report(), "Refusing to overwrite a sealed fragment");
    EXPECT_EQ(read_file(dir / "part-00000000.wav.open"), unfinished(10));
    // The failed opening let go of the lock.
    EXPECT_TRUE(acquire_archive_owner(dir.path()));
}

TEST(ArchiveOpening, CreatesRefusesAndHonoursTheDiscardMarker) {
    TempDir dir;
    auto created = create_archive(dir / "rec");
    ASSERT_TRUE(created) << created.error().report();
    EXPECT_EQ(entries(dir / "rec"), std::vector<std::string>{"owner.lock"});

    TempDir other;
    // The first owner is still alive here, but the error is that of the existing directory and not
    // of a held lock. Parent directories are not created, hence ENOENT for the next path.
    auto again = create_archive(dir / "rec");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().report(), "File exists (os error 17)");
    auto orphan = create_archive(dir / "no" / "rec");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().os_code(), ENOENT);

    write_wav(other / "part-00000000.wav", constant(10, 1));
    // An empty file is enough as a marker, and it counts even though audio is still in the folder.
    write_file(other / "discarded", "");
    auto discarded = open_archive(other.path());
    ASSERT_FALSE(discarded);
    EXPECT_EQ(discarded.error().report(), "Recording was discarded");
}

struct Layout {
    const char* name;
    const char* tracks_json;  // nullptr: none
    std::vector<std::pair<std::string, std::size_t>> sealed;  // file, frames
    std::optional<std::uint64_t> frames;                      // nothing: refused with `error`
    const char* error;
};

TEST(ArchiveInspection, AlignsTracksByTheirStartOffsets) {
    const std::string m = "microphone-part-", s = "system-part-";
    // The length is the latest end of any track, offset included. The late microphone gives 4800 +
    // 96000 = 100800; the two tracks end at 96000 and at 24000 + 48000 = 72000, so 96000 wins. The
    // overflow row uses the largest 64-bit value, to which a single frame can no longer be added.
    // With one offset the system file is ignored, whatever its length.
    const Layout layouts[] = {
        {"single track without metadata", nullptr, {{"part-00000000.wav", 48000}, {"part-00000001.wav", 48000}},
         96000, nullptr},
        {"late microphone", R"({"offsets":[4800,null]})", {{m + "00000000.wav", 48000}, {m + "00000001.wav", 48000}},
         100800, nullptr},
        {"audio without offset", R"({"offsets":[null,0]})", {{m + "00000000.wav", 48000}}, std::nullopt,
         "Missing track start offset"},
        {"two tracks", R"({"offsets":[0,24000]})",
         {{m + "00000000.wav", 48000}, {m + "00000001.wav", 48000}, {s + "00000000.wav", 48000}}, 96000, nullptr},
        {"system never started", R"({"offsets":[0,null]})", {{m + "00000000.wav", 100}}, 100, nullptr},
        {"one offset ignores system", R"({"offsets":[0]})", {{m + "00000000.wav", 100}, {s + "00000000.wav", 500}},
         100, nullptr},
        {"three offsets", R"({"offsets":[0,0,0]})", {}, std::nullopt, "Invalid archive tracks"},
        {"no metadata, prefixed files", nullptr, {{s + "00000000.wav", 10}}, std::nullopt,
         "Missing archive track metadata"},
        {"gap", R"({"offsets":[0]})", {{m + "00000001.wav", 10}}, std::nullopt,
         "Missing or invalid sealed fragment; refusing to compress the timeline"},
        {"overflow", R"({"offsets":[18446744073709551615]})", {{m + "00000000.wav", 1}}, std::nullopt,
         "Archive duration overflow"},
    };
    for (const auto& layout : layouts) {
        TempDir dir;
        if (layout.tracks_json) write_file(dir / "tracks.json", layout.tracks_json);
        for (const auto& [file, frames] : layout.sealed) write_wav(dir / file, constant(frames, 1));
        auto owner = open_archive(dir.path());
        // Opening succeeds for every layout, as track metadata and gaps are judged by the
        // inspection.
        ASSERT_TRUE(owner) << layout.name;
        auto inspection = inspect_archive(*owner);
        if (!layout.frames) {
            ASSERT_FALSE(inspection) << layout.name;
            EXPECT_EQ(inspection.error().report(), layout.error) << layout.name;
            continue;
        }
        ASSERT_TRUE(inspection) << layout.name << ": " << inspection.error().report();
        EXPECT_EQ(inspection->frames, *layout.frames) << layout.name;
        EXPECT_TRUE(inspection->partial) << layout.name;
    }
}

TEST(ArchiveInspection, PartialUntilTheTerminalRecordExists) {
    TempDir dir;
    write_wav(dir / "part-00000000.wav", constant(10, 1));
    // One owner serves three inspections, each of which looks at the folder afresh. A directory
    // named terminal.json does not count as the record; a regular file does.
    auto owner = open_archive(dir.path());
    ASSERT_TRUE(owner);
    EXPECT_TRUE(inspect_archive(*owner)->partial);
    fs::create_directory(dir / "terminal.json");
    EXPECT_TRUE(inspect_archive(*owner)->partial);
    fs::remove(dir / "terminal.json");
    write_file(dir / "terminal.json", "{}");
    EXPECT_FALSE(inspect_archive(*owner)->partial);
}

TEST(ArchiveInspection, ValidatesEverySealedFragment) {
    // A data chunk that claims more audio than its finalized file holds.
    WavFixture overlong;
    // Ten samples are 20 bytes, so a data size of 22 promises one sample more than the file holds.
    overlong.samples = constant(10, 1);
    overlong.data_size = 22;
    const std::pair<std::string, std::string> cases[] = {
        {header_only(kPlaceholderRiff, kPlaceholderData), "Fragment length is not finalized"},
        {wav_bytes(overlong), "Malformed WAV file: unexpected end of file in the data chunk"},
    };
    for (const auto& [bad, error] : cases) {
        TempDir dir;
        write_wav(dir / "part-00000000.wav", constant(10, 1));
        write_file(dir / "part-00000001.wav", bad);
        auto owner = open_archive(dir.path());
        // Sealed files are not validated on opening, so the damage first shows in the inspection.
        // The sound fragment before it does not hide it.
        ASSERT_TRUE(owner);
        auto inspection = inspect_archive(*owner);
        ASSERT_FALSE(inspection);
        EXPECT_EQ(inspection.error().report(), error);
        // Direct validation gives the same text, so the inspection passes the reason on without
        // adding to it.
        EXPECT_EQ(validate_closed_fragment(dir / "part-00000001.wav").error().report(), error);
    }
}

}  // namespace
}  // namespace media
