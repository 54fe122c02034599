/*
 * Checks the life of a single fragment by its name: the pattern for open files, the sealed name
 * derived from an open one, sealing or dropping it, and listing what is open or sealed. The name
 * rules come first, because sealing relies on them before it touches a file. The listing and
 * timeline cases use empty files, since names alone decide there, whereas sealing with keep also
 * reads the audio.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "tovrane-meeting-media/archive.h"

namespace media {
namespace {

using namespace media_test;

// The result is a printf-style pattern in which %08d takes the index, so a percent sign in the
// directory is doubled to stay literal. A trailing slash on the directory must not produce a
// second one.
TEST(FragmentNames, LocationPatternEscapesPercentInTheDirectory) {
    EXPECT_EQ(fragment_location_pattern("/rec/50%done", 0), "/rec/50%%done/microphone-part-%08d.wav.open");
    EXPECT_EQ(fragment_location_pattern("/rec/50%done/", 1), "/rec/50%%done/system-part-%08d.wav.open");
}

TEST(FragmentNames, SealedNameRulesInOrder) {
    TempDir dir;
    const auto d = dir.path();
    write_file(d / "microphone-part-00000004.wav", "taken");
    // Apart from the taken name, none of these files exist, so the path is what gets judged. The
    // row with the byte \xff also has a bad index but reports the name, which shows that the name
    // is checked before the index. The last row is well formed and fails just because its sealed
    // twin is there.
    const std::pair<fs::path, const char*> refused[] = {
        {d / "sub" / "microphone-part-00000003.wav.open", "Fragment is outside its archive"},
        {"microphone-part-00000003.wav.open", "Fragment is outside its archive"},
        {d / "microphone-part-0000003.wav.open", "Invalid fragment index"},
        {d / "microphone-part-0000000x.wav.open", "Invalid fragment index"},
        {d / "microphone-part-00000003.wav", "Not an open fragment"},
        {d / "microphone-00000003.wav.open", "Not an open fragment"},
        {d / std::string("part-0000000\xff.wav.open"), "Invalid fragment name"},
        {d / "microphone-part-00000004.wav.open", "Refusing to overwrite a sealed fragment"},
    };
    for (const auto& [fragment, text] : refused) {
        auto sealed = sealed_fragment_path(d, fragment);
        ASSERT_FALSE(sealed) << fragment;
        EXPECT_EQ(sealed.error().report(), text) << fragment;
    }
    // Separators and repeated prefixes do not matter.
    auto sealed = sealed_fragment_path(d.string() + "/", d.string() + "//microphone-microphone-part-00000003.wav.open");
    ASSERT_TRUE(sealed) << sealed.error().report();
    // The name is carried over as it stands, with nothing but .open removed; the doubled prefix is
    // not reduced.
    EXPECT_EQ(sealed->filename(), "microphone-microphone-part-00000003.wav");
    auto plain = sealed_fragment_path(d, d / "part-00000001.wav.open");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, d / "part-00000001.wav");
}

TEST(FragmentSealing, SealsValidatesAndNeverOverwrites) {
    TempDir dir;
    auto owner = acquire_archive_owner(dir.path());
    ASSERT_TRUE(owner);
    // The fixture's default sizes match its samples, so these bytes pass validation and can be
    // compared unchanged after sealing.
    const std::string audio = [] {
        WavFixture f;
        f.samples = constant(96, 3);
        return wav_bytes(f);
    }();
    write_file(dir / "microphone-part-00000003.wav.open", audio);
    // With keep set to true the audio is validated and then appears under its sealed name with the
    // same bytes, while the open name disappears.
    ASSERT_TRUE(seal_fragment(*owner, dir / "microphone-part-00000003.wav.open", true));
    EXPECT_EQ(read_file(dir / "microphone-part-00000003.wav"), audio);
    EXPECT_FALSE(fs::exists(dir / "microphone-part-00000003.wav.open"));

    // The bytes are identical to the sealed ones and it is still refused: the existence of the
    // sealed file counts, not its content. The open file stays, so no audio is lost.
    write_file(dir / "microphone-part-00000003.wav.open", audio);
    auto twice = seal_fragment(*owner, dir / "microphone-part-00000003.wav.open", true);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().report(), "Refusing to overwrite a sealed fragment");
    EXPECT_TRUE(fs::exists(dir / "microphone-part-00000003.wav.open"));

    // Invalid audio is left under its open name. The report puts the sealing step in front of the
    // reason given by the validation.
    write_file(dir / "system-part-00000000.wav.open", "not audio");
    auto invalid = seal_fragment(*owner, dir / "system-part-00000000.wav.open", true);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().report(), "Validating closed fragment: Fragment is not a RIFF WAV");
    EXPECT_TRUE(fs::exists(dir / "system-part-00000000.wav.open"));

    // Without keep the file goes, valid or not, once its name is sound.
    ASSERT_TRUE(seal_fragment(*owner, dir / "system-part-00000000.wav.open", false));
    EXPECT_FALSE(fs::exists(dir / "system-part-00000000.wav.open"));
    // This name lacks the part- piece, so it is refused before anything is deleted, even without
    // keep.
    write_file(dir / "system-0.wav.open", "x");
    EXPECT_FALSE(seal_fragment(*owner, dir / "system-0.wav.open", false));
    EXPECT_TRUE(fs::exists(dir / "system-0.wav.open"));

    // Dropping a fragment that does not exist is an error with the system's code, not a silent
    // success.
    auto gone = seal_fragment(*owner, dir / "system-part-00000001.wav.open", false);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().os_code(), ENOENT);
}

TEST(FragmentListing, ListsOpenFragmentsOfEveryTrack) {
    TempDir dir;
    for (const char* name : {"microphone-part-00000000.wav.open", "system-part-00000002.wav.open",
                             "part-00000001.wav.open", "microphone-part-00000001.wav", "other.wav.open",
                             "tracks.json"}) {
        write_file(dir / name, "");
    }
    auto open = list_open_fragments(dir.path());
    ASSERT_TRUE(open);
    std::vector<std::string> names;
    for (const auto& p : *open) names.push_back(p.filename().string());
    // Sorted here so that the test does not depend on the order in which the directory is read.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"microphone-part-00000000.wav.open", "part-00000001.wav.open",
                                               "system-part-00000002.wav.open"}));
}

TEST(SealedTimeline, RequiresAnUnbrokenRun) {
    struct Case {
        std::vector<std::string> files;
        std::optional<std::vector<std::string>> timeline;  // nothing: refused
    };
    const std::string m = "microphone-part-";
    // The run has to start at 0 and have no gaps. An open fragment is accepted after the last
    // sealed one, as with 0, 1, 2 sealed and 3 open, but not beside a sealed file of the same
    // index or in front of a later one. An empty folder is a valid, empty timeline.
    const Case cases[] = {
        {{m + "00000000.wav", m + "00000001.wav", m + "00000002.wav", m + "00000003.wav.open"},
         std::vector<std::string>{m + "00000000.wav", m + "00000001.wav", m + "00000002.wav"}},
        {{m + "00000000.wav", m + "00000002.wav"}, std::nullopt},
        {{m + "00000000.wav", m + "00000000.wav.open"}, std::nullopt},
        {{m + "00000000.wav.open", m + "00000001.wav"}, std::nullopt},
        {{m + "00000001.wav"}, std::nullopt},
        {{}, std::vector<std::string>{}},
        // Another track's and unprefixed fragments belong to other timelines.
        {{m + "00000000.wav", "system-part-00000005.wav", "part-00000001.wav.open"},
         std::vector<std::string>{m + "00000000.wav"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& f : c.files) write_file(dir / f, "");
        auto timeline = sealed_timeline(dir.path(), "microphone-");
        if (!c.timeline) {
            ASSERT_FALSE(timeline) << ::testing::PrintToString(c.files);
            EXPECT_EQ(timeline.error().report(),
                      "Missing or invalid sealed fragment; refusing to compress the timeline");
            continue;
        }
        ASSERT_TRUE(timeline) << ::testing::PrintToString(c.files);
        std::vector<std::string> names;
        for (const auto& p : *timeline) names.push_back(p.filename().string());
        // Compared without sorting, unlike the open fragments above, because the timeline must
        // come back in index order for the audio to be joined correctly.
        EXPECT_EQ(names, *c.timeline);
    }
    TempDir unprefixed;
    write_file(unprefixed / "part-00000000.wav", "");
    write_file(unprefixed / "part-00000001.wav.open", "");
    // An empty prefix selects the files that start directly with part-. The open fragment 1
    // follows sealed 0, so the timeline holds one file.
    auto timeline = sealed_timeline(unprefixed.path(), "");
    ASSERT_TRUE(timeline);
    EXPECT_EQ(timeline->size(), 1u);
}

}  // namespace
}  // namespace media
