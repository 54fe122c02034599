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
    bytes.insert(36, junk);
    write_file(dir / "a.wav", bytes);

    auto reader = WavReader::open((dir / "a.wav").string());
    ASSERT_TRUE(reader) << reader.error().report();
    EXPECT_EQ(reader->sample_count(), 3u);
    EXPECT_EQ(reader->layout().sample_rate, 48000u);
    std::vector<std::int16_t> read;
    for (;;) {
        auto s = reader->next_sample();
        ASSERT_TRUE(s);
        if (!*s) break;
        read.push_back(**s);
    }
    EXPECT_EQ(read, (std::vector<std::int16_t>{1, -2, 3}));
}

TEST(WavReader, RefusesMalformedFiles) {
    TempDir dir;
    WavFixture good;
    good.samples = {1, 2};
    const std::string bytes = wav_bytes(good);
    std::string no_wave = bytes;
    no_wave.replace(8, 4, "AVI ");
    std::string data_first = bytes.substr(0, 12) + bytes.substr(36);
    WavFixture long_data = good;
    long_data.data_size = 400;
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
    write_file(dir / "long.wav", wav_bytes(long_data));
    auto reader = WavReader::open((dir / "long.wav").string());
    ASSERT_TRUE(reader);
    auto rest = reader->read_remaining_samples();
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().report(), "Malformed WAV file: unexpected end of file in the data chunk");
}

TEST(WavWriter, WritesTheCanonicalHeaderWithTrueSizes) {
    TempDir dir;
    std::error_code ec;
    auto file = platform::File::create_new((dir / "out.wav").string(), ec);
    ASSERT_FALSE(ec);
    auto writer = WavWriter::start(file);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(writer->write_sample(static_cast<std::int16_t>(i - 2500)));
    ASSERT_TRUE(writer->finish());
    file.close();

    WavFixture expected;
    for (int i = 0; i < 5000; ++i) expected.samples.push_back(static_cast<std::int16_t>(i - 2500));
    EXPECT_EQ(read_file(dir / "out.wav"), wav_bytes(expected));
}

}  // namespace
}  // namespace media
