/*
 * Checks the WAV reader and writer against files whose bytes the fixtures lay out by hand. The
 * reader tests write a file, open it and pull samples until a count of zero, or expect an exact
 * error text from a damaged one. The writer test goes the other way and compares the finished file
 * with the fixture's bytes. Reader and writer are thus held to the same 44-byte header without
 * being tested against each other.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "tovrane-meeting-media/wav.h"

namespace media {
namespace {

using namespace media_test;

TEST(WavReader, TakesTheLengthFromTheDataChunkAndSkipsOtherChunks) {
    TempDir dir;
    WavFixture f;
    f.samples = {1, -2, 3};
    f.trailing_list = true;
    std::string bytes = wav_bytes(f);
    // An odd-sized chunk between "fmt " and "data" is padded to even length.
    const std::string junk = std::string("JUNK\x03\0\0\0", 8) + "abc" + std::string(1, '\0');
    // Offset 36 is where the "data" chunk begins, after 12 bytes of RIFF header and 24 of "fmt ".
    // The inserted chunk declares 3 bytes but takes up 4, so a reader that skips just the declared
    // length would land one byte early and miss "data".
    bytes.insert(36, junk);
    write_file(dir / "a.wav", bytes);

    auto reader = WavReader::open((dir / "a.wav").string());
    ASSERT_TRUE(reader) << reader.error().report();
    EXPECT_EQ(reader->sample_count(), 3u);
    EXPECT_EQ(reader->layout().sample_rate, 48000u);
    // There is room for 8 samples but the file has 3, so the returned count must be the true one.
    std::vector<std::int16_t> read(8, 0);
    auto got = reader->read_samples(read.data(), read.size());
    ASSERT_TRUE(got) << got.error().report();
    ASSERT_EQ(*got, 3u);
    read.resize(3);
    EXPECT_EQ(read, (std::vector<std::int16_t>{1, -2, 3}));
    // At the end of the audio a read succeeds with zero, and the LIST chunk behind it is not taken
    // for samples.
    auto after = reader->read_samples(read.data(), read.size());
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 0u);
}

// Reads larger than the header buffer go straight to the caller; the
// samples come out in order whatever the request sizes.
TEST(WavReader, ReadsLongAudioInAnySizeOfRequest) {
    TempDir dir;
    WavFixture f;
    // The values wrap into 16 bits: the first, -90000, becomes -24464. As 7 is odd, all 30000 are
    // distinct, so a skipped or repeated sample shows up.
    for (int i = 0; i < 30000; ++i) f.samples.push_back(static_cast<std::int16_t>(i * 7 - 90000));
    write_file(dir / "a.wav", wav_bytes(f));
    for (std::size_t request : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{20000}}) {
        auto reader = WavReader::open((dir / "a.wav").string());
        ASSERT_TRUE(reader);
        std::vector<std::int16_t> all, chunk(request);
        for (;;) {
            auto got = reader->read_samples(chunk.data(), chunk.size());
            ASSERT_TRUE(got) << got.error().report();
            // Zero marks the end; a count below the request is still audio to keep.
            if (*got == 0) break;
            all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
        }
        EXPECT_EQ(all, f.samples) << request;
    }
}

TEST(WavReader, RefusesMalformedFiles) {
    TempDir dir;
    WavFixture good;
    good.samples = {1, 2};
    const std::string bytes = wav_bytes(good);
    std::string no_wave = bytes;
    no_wave.replace(8, 4, "AVI ");
    // Leaves out bytes 12 to 35, the whole "fmt " chunk, so that "data" comes first.
    std::string data_first = bytes.substr(0, 12) + bytes.substr(36);
    WavFixture long_data = good;
    // Claims 400 bytes of audio where the fixture writes 4.
    long_data.data_size = 400;
    // The third case keeps 30 bytes, which breaks off after 10 of the 16 bytes in the "fmt " body.
    const std::pair<std::string, std::string> cases[] = {
        {no_wave, "Malformed WAV file: no WAVE tag"},
        {data_first, "Malformed WAV file: data chunk before the fmt chunk"},
        {bytes.substr(0, 30), "Malformed WAV file: unexpected end of file in the fmt chunk"},
    };
    for (const auto& [content, text] : cases) {
        write_file(dir / "bad.wav", content);
        auto reader = WavReader::open((dir / "bad.wav").string());
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().report(), text);
    }
    // A data chunk longer than the file: reading fails, and so does the
    // check from the file's length, with the same text; one byte more in
    // the file and both pass.
    for (std::size_t extra : {0, 1}) {
        // With its 4 real bytes the audio comes to 399 or 400 bytes, against the 400 declared.
        const std::string long_bytes = wav_bytes(long_data) + std::string(extra ? 396 : 395, '\0');
        write_file(dir / "long.wav", long_bytes);
        // Two readers are opened so that the length check cannot disturb the position from which
        // the other one reads.
        auto checked = WavReader::open((dir / "long.wav").string());
        auto read = WavReader::open((dir / "long.wav").string());
        ASSERT_TRUE(checked && read);
        auto within = checked->check_data_within(long_bytes.size());
        auto rest = read->read_remaining_samples();
        EXPECT_EQ(bool(within), extra == 1);
        EXPECT_EQ(bool(rest), extra == 1);
        if (!extra) {
            EXPECT_EQ(within.error().report(), "Malformed WAV file: unexpected end of file in the data chunk");
            EXPECT_EQ(rest.error().report(), "Malformed WAV file: unexpected end of file in the data chunk");
        }
    }
}

TEST(WavWriter, WritesTheCanonicalHeaderWithTrueSizes) {
    TempDir dir;
    auto file = platform::File::create_new((dir / "out.wav").string());
    ASSERT_TRUE(file);
    auto writer = WavWriter::start(*file);
    ASSERT_TRUE(writer);
    WavFixture expected;
    for (int i = 0; i < 5000; ++i) expected.samples.push_back(static_cast<std::int16_t>(i - 2500));
    // Small writes gather in the buffer, large ones pass it by; the bytes
    // land in order either way.
    const std::int16_t* next = expected.samples.data();
    // The counts add up to the 5000 samples, so the pointer ends exactly at the end of the audio.
    for (std::size_t count : {1, 3, 1000, 3996}) {
        ASSERT_TRUE(writer->write_samples(next, count));
        next += count;
    }
    // The true sizes are known once the last sample is written, so finishing comes after all
    // writes and before the file is closed and compared.
    ASSERT_TRUE(writer->finish());
    file->close();

    EXPECT_EQ(read_file(dir / "out.wav"), wav_bytes(expected));
}

}  // namespace
}  // namespace media
