// End to end against the build's media program, recording from the test
// PulseAudio daemon through the harness.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "src/recording/bookkeeping.h"
#include "meeting-media-host/utility/runner.h"
#include "platform/process/process.h"
#include "tests/meeting-media-host/support.h"
#include "tests/support/recording_pulse_daemon.h"

namespace media_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Json;
using media_host_test::wait_until;
using media_host_test::HarnessRun;
using media_host_test::media_program_path;
using media_host_test::TempDir;

// The harness prints JSON lines: "ready" first, then "poll" lines, and "final" at the end. One
// pass over them checks the live timeline and adds up the audio; the last line then answers for
// how the recording ended and what its status files say.
TEST(MediaHostRecord, FiveSecondRecording) {
    TempDir tmp;
    const std::string dir = tmp / "rec";
    HarnessRun run({"record", dir, "5"});
    const auto lines = run.all_lines(30s);
    // Asserted, because front() and back() below need a line to be there. The message tests for an
    // empty list first for the same reason.
    ASSERT_GE(lines.size(), 3u) << (lines.empty() ? "no output" : lines.front().dump());
    ASSERT_TRUE(lines.front().contains("ready")) << lines.front().dump();
    EXPECT_TRUE(lines.front()["ready"]["ready"].get<bool>());

    std::uint64_t audio_bytes = 0;
    // Empty until a line with packets has been seen, so the first packet may start at any time.
    std::optional<std::uint64_t> previous_end;
    std::size_t polls = 0;
    for (const auto& line : lines) {
        // "poll" and "final" carry the same packet summary, and the last packets may come with
        // either, so both are counted. Other lines, such as "ready", are passed over.
        const Json* p = line.contains("poll") ? &line["poll"] : line.contains("final") ? &line["final"] : nullptr;
        if (!p) continue;
        polls += line.contains("poll");
        EXPECT_TRUE(line["snapshot"]["failure"].is_null()) << line.dump();
        audio_bytes += (*p)["pcm_bytes"].get<std::uint64_t>();
        // A summary without packets has null for both timestamps, and reading null as a number
        // would throw.
        if ((*p)["count"].get<std::uint64_t>() == 0) continue;
        const auto first = (*p)["first_pts_ns"].get<std::uint64_t>();
        // A later start is accepted, as a gap between two polls is no error here; only an earlier
        // one is refused.
        if (previous_end) {
            EXPECT_GE(first, *previous_end) << "live packets never overlap";
        }
        previous_end = (*p)["end_pts_ns"].get<std::uint64_t>();
    }
    // Twenty polls in a five second recording is one every 250 ms on average.
    EXPECT_GE(polls, 20u);
    // One second is 16,000 samples of 2 bytes, 32,000 bytes. Two of the five seconds are enough,
    // which leaves room for a slow start.
    EXPECT_GE(audio_bytes, 2u * 32'000u) << "at least two seconds of 16 kHz audio";

    const Json& fin = lines.back();
    ASSERT_TRUE(fin.contains("final")) << fin.dump();
    const Json& s = fin["snapshot"];
    EXPECT_TRUE(s["failure"].is_null()) << s["failure"].dump();
    EXPECT_TRUE(s["exited"].get<bool>());
    EXPECT_EQ(s["stop_reason"], "requested");
    EXPECT_EQ(s["status_files"]["terminal"]["reason"], "requested") << s["status_files"].dump();
    // One track, starting at offset 0: the run was not given "--system".
    EXPECT_EQ(s["status_files"]["tracks"]["offsets"], Json::array({0}));
    EXPECT_EQ(run.child().wait()->code_or_signal(), 0);
}

// The killed child is the harness, which hosts the media program. The 60 seconds asked for keep
// the recording from ending by itself soon after the first fragment.
TEST(MediaHostRecord, KilledHostTakesTheRecordingAlongAndLeavesAnInspectableArchive) {
    TempDir tmp;
    const std::string dir = tmp / "rec";
    HarnessRun run({"record", dir, "60"});
    auto ready = run.next_line(30s);
    ASSERT_TRUE(ready && ready->contains("ready")) << (ready ? ready->dump() : "no line");
    const auto pid = static_cast<pid_t>((*ready)["ready"]["pid"].get<std::uint32_t>());
    // At least one sealed fragment, however slowly a busy machine records.
    EXPECT_TRUE(wait_until(
        [&] {
            // The directory may not be there yet; with an error code the iterator is then simply
            // at its end, and the wait tries again.
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
                const std::string name = e.path().filename().string();
                if (name.find("part-") != std::string::npos && name.ends_with(".wav")) return true;
            }
            return false;
        },
        60s));
    ASSERT_TRUE(run.child().kill());
    (void)run.child().wait();
    // The file check below only means something once the process is gone, since until then it
    // could still write the file.
    EXPECT_TRUE(wait_until([&] { return !platform::pid_alive(pid); }, 30s));
    EXPECT_FALSE(fs::exists(dir + "/terminal.json")) << "killed, not stopped by the end of its input";

    platform::Command inspect(media_program_path());
    inspect.arg("--inspect").arg(dir);
    const MediaUtilityResult r = run_media_utility(std::move(inspect), 30s, false);
    ASSERT_TRUE(r.ok()) << r.error;
    // The record already holds an error code, so the last check shows that the summary adds to the
    // record and leaves that code alone.
    Json record = {{"recordingId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}, {"errorCode", "app_restarted"}};
    tovrane::apply_inspection_summary(record, tovrane::InspectionOutcome{tovrane::InspectionOutput{r.output}});
    EXPECT_EQ(record["hasAudio"], true) << r.output;
    EXPECT_GT(record["durationSeconds"].get<double>(), 0.0) << r.output;
    EXPECT_EQ(record["errorCode"], "app_restarted");
}

// Both sources stop delivering: the recording ends as a source stall, the
// failure the page is told, never as the worker's exit, however busy the
// machine and whatever became of the worker's last reply.
TEST(MediaHostRecord, BothSourcesStalledEndAsASourceStall) {
    test_support::TwoTonePulse pulse;
    TempDir tmp;
    const std::string dir = tmp / "rec";
    HarnessRun run({"record", dir, "60", "--system"}, {{"PULSE_SERVER", pulse.server()}});
    auto ready = run.next_line(30s);
    ASSERT_TRUE(ready && ready->contains("ready")) << (ready ? ready->dump() : "no line");
    // A second of running first, so that the stall meets a recording under way and not its
    // start-up.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(pulse.pactl_together({{"suspend-source", "testmic", "1"}, {"suspend-sink", "tovrane_test_sink", "1"}}));
    std::optional<Json> failure;
    // A failure may be printed before the end, but the snapshot that says "exited" has the last
    // word and replaces it. No line within 60 seconds also ends the loop, with whatever was seen
    // by then.
    while (auto line = run.next_line(60s)) {
        if (line->contains("failure") && (*line)["failure"].is_object()) failure = (*line)["failure"];
        if (line->contains("snapshot") && (*line)["snapshot"]["exited"].get<bool>()) {
            failure = (*line)["snapshot"]["failure"];
            break;
        }
    }
    // An exited snapshot without a failure leaves a JSON null in the optional, so having a value
    // is not enough.
    ASSERT_TRUE(failure && failure->is_object()) << "the recording did not end";
    EXPECT_EQ((*failure)["kind"], "source_stall") << failure->dump();
}

}  // namespace
}  // namespace media_host
