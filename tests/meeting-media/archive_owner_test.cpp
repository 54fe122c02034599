/*
 * Checks that a folder has one owner at a time and that closed audio is accepted in a single
 * format. Ownership is followed through a move, an attempt by a second contender, a hand-over out
 * of an optional and the final release. Validation is tried on small files that each depart from a
 * valid one in a particular way, with the exact reason expected.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "tovrane-meeting-media/archive.h"

namespace media {
namespace {

using namespace media_test;

TEST(ArchiveOwnership, ASecondContenderFailsAtOnceUntilTheOwnerIsGone) {
    TempDir dir;
    std::optional<ArchiveOwner> first;
    {
        auto owner = acquire_archive_owner(dir.path());
        ASSERT_TRUE(owner) << owner.error().report();
        // The lock must survive this move and the end of the moved-from object at the closing
        // brace; otherwise the second contender below would succeed.
        first.emplace(std::move(*owner));
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"owner.lock"});

    // flock locks belong to the open file, so a second open in this same
    // process contends like another process would.
    auto second = acquire_archive_owner(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().report(), "Recording still has an owner: Resource temporarily unavailable (os error 11)");

    // Taking empties the optional, so a second take reports missing ownership instead of handing
    // out an owner without a lock.
    auto taken = take_archive_owner(first);
    ASSERT_TRUE(taken);
    auto empty = take_archive_owner(first);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().report(), "Archive ownership is missing");
    { auto released = std::move(*taken); }
    // The lock went with the inner object when its scope ended. The moved-from owner in taken is
    // still alive here and must not hold it any more.
    EXPECT_TRUE(acquire_archive_owner(dir.path()));
}

TEST(ArchiveOwnership, NeedsAnExistingDirectory) {
    TempDir dir;
    write_file(dir / "file", "x");
    for (const auto& target : {dir / "missing", dir / "file"}) {
        auto owner = acquire_archive_owner(target);
        ASSERT_FALSE(owner);
        EXPECT_EQ(owner.error().report(), "Recording directory does not exist");
    }
    // The failed attempts must not create the directory or leave a lock file behind.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file"});
}

TEST(ClosedFragmentValidation, AcceptsOnlyFinishedArchiveAudio) {
    TempDir dir;
    std::string not_riff = small_wav([](WavFixture&) {});
    not_riff.replace(0, 4, "RIFX");
    std::string data_past_end = small_wav([](WavFixture&) {});
    // Byte 40 is the lowest byte of the little-endian data size in a 44-byte header, so the claim
    // grows by at most 255 bytes while the rest of the file stays valid.
    data_past_end[40] = static_cast<char>(0xFF);  // data size beyond the file, RIFF size still true

    struct Case {
        const char* name;
        std::string bytes;
        const char* error;  // nullptr: valid
    };
    // A wrong rate, channel count or sample type and an empty data chunk share one error, while
    // unfinished sizes, a foreign signature, a truncated header and overlong data have their own.
    // A LIST chunk after the audio is accepted.
    const Case cases[] = {
        {"valid", small_wav([](WavFixture&) {}), nullptr},
        {"with LIST after the data", small_wav([](WavFixture& f) { f.trailing_list = true; }), nullptr},
        {"44.1 kHz", small_wav([](WavFixture& f) { f.sample_rate = 44100; }), "Invalid archive fragment"},
        {"stereo", small_wav([](WavFixture& f) { f.channels = 2; }), "Invalid archive fragment"},
        {"float", small_wav([](WavFixture& f) { f.format_tag = 3; f.bits = 32; f.samples = constant(480, 0); }),
         "Invalid archive fragment"},
        {"empty data", small_wav([](WavFixture& f) { f.samples.clear(); }), "Invalid archive fragment"},
        {"placeholder header",
         small_wav([](WavFixture& f) {
             f.riff_size = 2147418148u;
             f.data_size = 2147418112u;
         }),
         "Fragment length is not finalized"},
        {"not RIFF", not_riff, "Fragment is not a RIFF WAV"},
        {"3 bytes", "RIF", "failed to fill whole buffer"},
        {"data past the end", data_past_end, "Malformed WAV file: unexpected end of file in the data chunk"},
    };
    for (const auto& c : cases) {
        // Each case writes to the same path, so the file validated is the one for this row.
        write_file(dir / "f.wav", c.bytes);
        const auto st = validate_closed_fragment(dir / "f.wav");
        if (c.error) {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().report(), c.error) << c.name;
        } else {
            EXPECT_TRUE(st) << c.name << ": " << st.error().report();
        }
    }
    const auto missing = validate_closed_fragment(dir / "missing.wav");
    ASSERT_FALSE(missing);
    // A missing file reports the plain system error, with no wording about fragments.
    EXPECT_EQ(missing.error().report(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace media
