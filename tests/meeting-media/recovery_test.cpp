// A real GStreamer WAV writer, set up as the capture graph sets up its
// fragment sink, killed without warning in the middle of a fragment.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/process/process.h"
#include "support.h"
#include "tovrane-meeting-media/command_line.h"
#include "tests/support/wait.h"

namespace media {
namespace {

using namespace media_test;

// Rebuilds a 32-bit little-endian number, as WAV headers store them, by starting from the highest
// byte: 10 00 00 00 gives 16. The cast to unsigned char keeps a byte of 0x80 or more from being
// sign-extended over the rest. The index is not checked, so the caller must have at + 3 inside the
// string.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// Hands back a child that is still running; the test must kill it and wait for it. A failed spawn
// throws, because an ASSERT cannot be used in a function that returns a value.
platform::Child start_fragment_writer(const fs::path& dir) {
    platform::Command cmd("gst-launch-1.0");
    // A live source delivers audio at the pace of the clock, 480 samples or 10 ms a buffer. A
    // fragment of 2000000000 ns therefore takes about two seconds to fill, which leaves time to
    // catch the second one half written.
    cmd.args({"-q", "audiotestsrc", "is-live=true", "samplesperbuffer=480", "!",
              "audio/x-raw,format=S16LE,rate=48000,channels=1", "!", "queue", "max-size-time=2000000000",
              "max-size-bytes=0", "max-size-buffers=0", "!", "archive.audio_0", "splitmuxsink", "name=archive",
              "muxer=wavenc", "async-finalize=false", "max-size-time=2000000000",
              "muxer-pad-map=\"x-pad-map,audio_0=(string)sink\"",
              "location=" + fragment_location_pattern(dir, 0)})
        .standard_input(platform::Stdio::null())
        .standard_output(platform::Stdio::null())
        .standard_error(platform::Stdio::null());
    auto child = platform::spawn(std::move(cmd));
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

TEST(ArchiveRecoveryAfterKill, TheNextInspectionRepairsAndSealsTheCutFragment) {
    TempDir base;
    // "%" in the directory proves the location pattern escapes it.
    const fs::path dir = base / "rec-100%";
    fs::create_directory(dir);
    write_file(dir / "tracks.json", R"({"offsets":[0],"relative_drift_ppm":null})");
    const fs::path first = dir / "microphone-part-00000000.wav.open";
    const fs::path cut = dir / "microphone-part-00000001.wav.open";

    auto writer = start_fragment_writer(dir);
    bool writer_running = true;
    // More than 44 bytes means that audio follows the header in the second fragment. The wait also
    // stops when the writer ends, so that a broken pipeline does not use up the 60 seconds.
    const bool reached = test_support::wait_until(
        [&] {
            std::error_code ec;
            if (fs::exists(cut) && fs::file_size(cut, ec) > 44 && !ec) return true;
            auto ended = writer.try_wait();
            writer_running = ended && !ended->has_value();
            return !writer_running;
        },
        std::chrono::seconds(60));
    // Checked before the other result, since an early end of the writer satisfies the wait too.
    ASSERT_TRUE(writer_running) << "gst-launch-1.0 ended early";
    ASSERT_TRUE(reached) << "the writer never reached its second fragment";
    ASSERT_TRUE(writer.kill());
    // Waiting for the killed process makes sure that nothing writes to the fragments while they
    // are read below.
    ASSERT_TRUE(writer.wait());

    const std::string closed = read_file(first);
    const std::string unfinished = read_file(cut);
    // The two placeholders differ by 36, the header bytes that the RIFF size counts on top of the
    // audio.
    ASSERT_EQ(u32_at(unfinished, 4), 2147418148u) << "the cut fragment should still carry placeholder sizes";
    ASSERT_EQ(u32_at(unfinished, 40), 2147418112u);
    // A frame is two bytes here. The closed fragment's header tells its audio length, while the
    // cut one has just its file length to go by: 9644 bytes would be 4800 frames.
    const std::uint64_t frames = u32_at(closed, 40) / 2 + (unfinished.size() - 44) / 2;

    const ProgramRun inspect = run_media({"--inspect", dir.string()});
    ASSERT_EQ(inspect.code, 0) << inspect.err;
    EXPECT_EQ(inspect.out, inspection_summary_line({frames, 0, true}) + "\n");

    EXPECT_EQ(entries(dir), (std::vector<std::string>{"microphone-part-00000000.wav", "microphone-part-00000001.wav",
                                                      "owner.lock", "tracks.json"}));
    // The finished fragment loses its ".open" ending but keeps every byte.
    EXPECT_EQ(read_file(dir / "microphone-part-00000000.wav"), closed);
    const std::string repaired = read_file(dir / "microphone-part-00000001.wav");
    ASSERT_EQ(repaired.size(), unfinished.size());
    // The RIFF size leaves out its own first 8 bytes, the data size the whole 44-byte header.
    EXPECT_EQ(u32_at(repaired, 4), unfinished.size() - 8);
    EXPECT_EQ(u32_at(repaired, 40), unfinished.size() - 44);
    EXPECT_EQ(repaired.substr(44), unfinished.substr(44));
    // Bytes 8 to 39 lie between the two size fields, so a repair must leave them as they were.
    EXPECT_EQ(repaired.substr(8, 32), unfinished.substr(8, 32));

    const ProgramRun exported = run_media({"--export", dir.string(), (base / "out.wav").string()});
    ASSERT_EQ(exported.code, 0) << exported.err;
    EXPECT_EQ(exported.out, fmt::format("{{\"frames\":{},\"partial\":true,\"unsealed_fragments\":0,\"version\":1}}\n",
                                        frames));
    EXPECT_EQ(fs::file_size(base / "out.wav"), 44 + 2 * frames);
}

}  // namespace
}  // namespace media
