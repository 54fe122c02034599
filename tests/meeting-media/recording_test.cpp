// Recording runs of the real media program on a real PulseAudio daemon: the
// one scripts/test starts (its "testmic" plays a 440 Hz sine in real time),
// or a daemon of the test's own where the case changes devices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/meeting-media/recording_run.h"
#include "tests/meeting-media/support.h"
#include "tests/support/recording_pulse_daemon.h"
#include "tests/support/wait.h"

namespace media_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using test_support::DeviceClient;
using test_support::TwoTonePulse;

// Order matters as well as content: the list is compared with the keys of an ordered_json, which
// keeps them as the program wrote them.
const std::vector<std::string> kReplyKeys = {
    "id",           "version",        "phase",          "captured_frames",   "levels",
    "quality_warnings", "first_warning", "live_failure", "gap_count",        "total_lost_ms",
    "longest_gap_ms", "owner_loop_stalls", "longest_owner_loop_gap_ms", "longest_fragment_seal_ms", "reason",
    "audio"};

// Returns the stage names in order of arrival with the prefix cut off. Repeated stages stay in the
// list, so callers can check both sequence and count.
std::vector<std::string> stage_lines(const RecordingRun& run) {
    std::vector<std::string> stages;
    const std::string prefix = "native_startup_stage ";
    for (const auto& line : run.err_lines()) {
        if (line.text.rfind(prefix, 0) == 0) stages.push_back(line.text.substr(prefix.size()));
    }
    return stages;
}

// Seconds of live audio in the replies so far, from the first packet's
// start to the last one's end.
double live_seconds_in(const std::vector<TimedLine>& lines) {
    std::optional<std::uint64_t> first;
    std::uint64_t end = 0;
    for (const auto& line : lines) {
        const auto reply = json::parse(line.text, nullptr, false);
        // A line cut short or a reply without audio adds nothing, which lets this run on output
        // that is still growing.
        if (!reply.is_object() || !reply.contains("audio")) continue;
        for (const auto& packet : reply["audio"]) {
            const std::uint64_t pts = packet["pts_ns"];
            if (!first) first = pts;
            // Two units of pcm make one sample, and a sample lasts 62500 ns at 16000 per second. A
            // packet of size 640 holds 320 samples and so ends 20 ms after its pts_ns.
            end = pts + packet["pcm"].size() / 2 * 62500;
        }
    }
    // This is a span, not a sum: a gap between two packets counts as time too.
    return first ? static_cast<double>(end - *first) / 1e9 : 0.0;
}

// Follows one two-track recording from the start-up stages through the live replies to the files
// on disk and the exported sound.
TEST(Recording, MicrophoneAndSystemAudioEndToEnd) {
    TwoTonePulse pulse;
    TempDir tmp;
    const auto dir = tmp / "recording";

    RecordingRun run({"--record", dir.string(), "--system"}, {{"PULSE_SERVER", pulse.server()}});
    // Polls until the replies carry more than 3 s of live audio, however
    // long the program takes to start on a busy machine.
    std::uint64_t id = 1;
    (void)test_support::wait_until(
        [&] {
            // Slightly above the 3.0 s asserted later, so rounding at the edges cannot fail that
            // check.
            if (live_seconds_in(run.out_lines()) > 3.2) return true;
            run.poll(id++);
            return false;
        },
        90s, 200ms);
    // The id was already advanced past the last poll, so the final reply can be told from every
    // poll's reply by it.
    run.stop(id);
    ASSERT_EQ(run.wait(60s), 0) << run.err_text();

    const auto stages = stage_lines(run);
    const std::vector<std::string> fixed = {"worker_started",   "archive_created",   "gst_init_done",
                                            "factories_built",  "graph_built",       "microphone_playing",
                                            "devices_activated", "pipeline_playing", "first_frames"};
    // The two first_buffer stages are left out of the sequence because their place relative to the
    // others is not fixed. They are only counted below.
    std::vector<std::string> seen_fixed;
    for (const auto& s : stages) {
        if (std::find(fixed.begin(), fixed.end(), s) != fixed.end()) seen_fixed.push_back(s);
    }
    EXPECT_EQ(seen_fixed, fixed) << run.err_text();
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "microphone_first_buffer"), 1);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "system_first_buffer"), 1);

    const auto lines = run.out_lines();
    ASSERT_GE(lines.size(), 3u);
    int announcements = 0;
    std::uint64_t expected_pts = 0, first_pts = 0, pcm_bytes = 0;
    bool any_audio = false;
    // After the loop this holds the final reply, which the checks on the stop and on terminal.json
    // use.
    ordered_json last;
    for (const auto& line : lines) {
        last = ordered_json::parse(line.text);
        std::vector<std::string> keys;
        for (auto it = last.begin(); it != last.end(); ++it) keys.push_back(it.key());
        ASSERT_EQ(keys, kReplyKeys) << line.text.substr(0, 300);
        EXPECT_TRUE(last["live_failure"].is_null()) << line.text.substr(0, 300);
        // Id 0 belongs to the announcement that the program sends unasked. The polls start at 1,
        // so the two cannot be confused.
        if (last["id"] == 0) {
            ++announcements;
            EXPECT_EQ(last["phase"], "recording");
        }
        for (const auto& packet : last["audio"]) {
            const std::uint64_t pts = packet["pts_ns"];
            // expected_pts is the end of the packet before, carried across replies. A later start
            // is a gap and passes; an earlier one would repeat sound.
            ASSERT_GE(pts, expected_pts) << "live packets overlap";
            if (!any_audio) first_pts = pts;
            any_audio = true;
            const std::size_t bytes = packet["pcm"].size();
            EXPECT_EQ(bytes % 2, 0u);
            pcm_bytes += bytes;
            expected_pts = pts + bytes / 2 * 62500;
        }
    }
    EXPECT_EQ(announcements, 1);
    ASSERT_TRUE(any_audio);
    const double live_seconds = static_cast<double>(expected_pts - first_pts) / 1e9;
    EXPECT_GT(live_seconds, 3.0);
    // 16000 samples of two bytes make 32000 bytes per second. Missing audio would lower the
    // quotient, since gaps lengthen the span without adding bytes.
    EXPECT_NEAR(static_cast<double>(pcm_bytes) / live_seconds, 32000.0, 1000.0);

    EXPECT_EQ(last["id"], id);
    EXPECT_EQ(last["phase"], "stopped");
    EXPECT_EQ(last["reason"], "requested");
    const std::uint64_t frames = last["captured_frames"];

    // terminal.json must equal the final reply without its id and audio, byte for byte. That works
    // only because ordered_json dumps the remaining keys in their original order.
    ordered_json terminal_expected = last;
    terminal_expected.erase("id");
    terminal_expected.erase("audio");
    EXPECT_EQ(read_file(dir / "terminal.json"), terminal_expected.dump());

    const json tracks = json::parse(read_file(dir / "tracks.json"));
    ASSERT_EQ(tracks["offsets"].size(), 2u);
    EXPECT_TRUE(tracks["offsets"][0].is_number_unsigned());
    EXPECT_TRUE(tracks["offsets"][1].is_number_unsigned());

    const auto inspected = run_media({"--inspect", dir.string()});
    ASSERT_EQ(inspected.code, 0) << inspected.err;
    const json inspection = json::parse(inspected.out);
    EXPECT_EQ(inspection["frames"], frames);
    EXPECT_EQ(inspection["unsealedFragments"], 0);

    // Exporting a cleanly stopped recording must not be marked partial, unlike in the case with
    // the killed program below.
    const auto exported = run_media({"--export", dir.string(), (tmp / "export.wav").string()});
    ASSERT_EQ(exported.code, 0) << exported.err;
    EXPECT_EQ(json::parse(exported.out)["partial"], false);
    const std::string wav = read_file(tmp / "export.wav");
    // A plain PCM WAV header takes 44 bytes, so a longer file holds at least some samples.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(wav[22]), 1);  // mono
    // The sample rate is stored with its lowest byte first: 48000 is 0xBB80, so the bytes read
    // 0x80, 0xBB, 0x00.
    EXPECT_EQ(static_cast<unsigned char>(wav[24]) | (static_cast<unsigned char>(wav[25]) << 8) |
                  (static_cast<unsigned char>(wav[26]) << 16),
              48000);
    const auto samples = wav_samples(tmp / "export.wav");
    // Neither source plays 700 Hz, so its power serves as the background level. Finding both 440
    // and 1000 Hz well above it shows that both tracks reached the mixed file.
    const double off_tone = power_at(samples, 700.0);
    EXPECT_GE(power_at(samples, 440.0), 10.0 * off_tone);
    EXPECT_GE(power_at(samples, 1000.0), 10.0 * off_tone);
}

// Kills the program without warning and checks how much of the recording can still be read.
TEST(Recording, KilledRecordingLosesAtMostTheOpenFragment) {
    TempDir tmp;
    const auto dir = tmp / "recording";
    std::uint64_t last_frames = 0;
    {
        RecordingRun run({"--record", dir.string()});
        std::uint64_t id = 1;
        bool answered = true;
        (void)test_support::wait_until(
            [&] {
                // Each round waits for the reply to its own id, so last_frames is a count the
                // program had really reported before the kill.
                run.poll(id);
                auto reply = run.wait_reply([id](const json& r) { return r["id"] == id; }, 30s);
                ++id;
                answered = reply.has_value();
                if (answered) last_frames = (*reply)["captured_frames"];
                // A missing reply also ends the loop; the assertion on answered then reports it
                // instead of polling on for the whole 100 s.
                return !answered || last_frames >= 192000;
            },
            100s, 200ms);
        ASSERT_TRUE(answered) << run.err_text();
        // 192000 frames are 4 s at 48000 per second. This also keeps the unsigned subtraction of
        // 96000 below from wrapping.
        ASSERT_GE(last_frames, 192000u);
        run.kill();
        // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137, which
        // rules out an ordinary exit before the kill.
        ASSERT_EQ(run.wait(30s), 128 + SIGKILL);
    }
    const auto inspected = run_media({"--inspect", dir.string()});
    ASSERT_EQ(inspected.code, 0) << inspected.err;
    const json inspection = json::parse(inspected.out);
    EXPECT_EQ(inspection["unsealedFragments"], 0);
    // At most 2 s may be missing from what was last reported: after a reply of 200000 frames, at
    // least 104000 must be readable.
    EXPECT_GE(inspection["frames"].get<std::uint64_t>(), last_frames - 96000);
    const auto exported = run_media({"--export", dir.string(), (tmp / "export.wav").string()});
    ASSERT_EQ(exported.code, 0) << exported.err;
    // The export still succeeds, but says that the recording never came to a regular end.
    EXPECT_EQ(json::parse(exported.out)["partial"], true);
}

// A recording directory must be new, so that a run can never mix with or overwrite files already
// there.
TEST(Recording, ExistingDirectoryIsRefusedUntouched) {
    TempDir tmp;
    const auto dir = tmp / "taken";
    std::filesystem::create_directory(dir);
    write_file(dir / "keep.txt", "mine");
    RecordingRun run({"--record", dir.string()});
    ASSERT_EQ(run.wait(30s), 1);
    // The refusal comes before the announcement, so a reader of standard output sees no reply at
    // all.
    EXPECT_TRUE(run.out_lines().empty());
    EXPECT_NE(run.err_text().find("Meeting media worker: File exists (os error 17)"), std::string::npos)
        << run.err_text();
    // The exact list also shows that no terminal.json or other file was added to the refused
    // directory.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"keep.txt"});
}

struct LineCase {
    std::string name;
    std::string bytes;  // sent after the first frames, then the input closes
    std::string reason;
    // The id of the last reply: that of the accepted stop request, or 0 when something else ended
    // the recording, even if the offending line carried an id.
    std::uint64_t final_id;
    int code;
};

// One recording per case, all at once; each sends its bytes once the
// recording announced itself.
TEST(Recording, RequestLinesDecideHowTheRecordingStops) {
    // A single malformed line ends the recording with code 1. Field order, spaces and CRLF are
    // tolerated, but a stop without a line feed is not, although its JSON is complete. Plain end
    // of input is a regular end with code 0.
    const std::vector<LineCase> cases = {
        {"word", "hello\n", "invalid_protocol", 0, 1},
        {"empty line", "\n", "invalid_protocol", 0, 1},
        {"version 2", "{\"version\":2,\"id\":5,\"command\":\"poll\"}\n", "invalid_protocol", 0, 1},
        {"id 0", "{\"version\":1,\"id\":0,\"command\":\"poll\"}\n", "invalid_protocol", 0, 1},
        {"extra field", "{\"version\":1,\"id\":5,\"command\":\"poll\",\"x\":1}\n", "invalid_protocol", 0, 1},
        {"repeated field", "{\"version\":1,\"id\":5,\"id\":6,\"command\":\"poll\"}\n", "invalid_protocol", 0, 1},
        {"array form", "[1,5,\"poll\"]\n", "invalid_protocol", 0, 1},
        {"unknown command", "{\"version\":1,\"id\":5,\"command\":\"pause\"}\n", "invalid_protocol", 0, 1},
        {"unterminated stop", "{\"version\":1,\"id\":7,\"command\":\"stop\"}", "invalid_protocol", 0, 1},
        {"stop with CRLF", " {\"command\":\"stop\", \"id\":7, \"version\":1}\r\n", "requested", 7, 0},
        {"end of input", "", "owner_disconnected", 0, 0},
    };
    TempDir tmp;
    std::vector<std::future<void>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // launch::async gives each case its own thread; deferred tasks would run one by one in
        // get(). The index is copied because the loop goes on changing it, while cases and tmp
        // outlive the tasks.
        runs.push_back(std::async(std::launch::async, [&, i] {
            const LineCase& c = cases[i];
            // Traces belong to the thread that sets them, so the case name has to be set in here
            // to appear in its failures.
            SCOPED_TRACE(c.name);
            const auto dir = tmp / ("rec" + std::to_string(i));
            RecordingRun run({"--record", dir.string()});
            auto announced = run.wait_reply([](const json& r) { return r["id"] == 0; }, 30s);
            ASSERT_TRUE(announced) << run.err_text();
            EXPECT_EQ((*announced)["phase"], "recording");
            // Sent raw because the cases decide for themselves whether and how a line ends.
            run.send_raw(c.bytes);
            // Closing is the whole event for the "end of input" case, and it is what exposes the
            // unterminated stop as incomplete.
            run.close_input();
            ASSERT_EQ(run.wait(30s), c.code) << run.err_text();
            // Safe to take the last line as final, since wait has joined the reader and no further
            // reply can arrive.
            const json final_reply = run.replies().back();
            EXPECT_EQ(final_reply["phase"], "stopped") << run.err_text();
            EXPECT_EQ(final_reply["reason"], c.reason);
            EXPECT_EQ(final_reply["id"], c.final_id);
            EXPECT_EQ(json::parse(read_file(dir / "terminal.json"))["reason"], c.reason);
            if (c.code != 0) {
                EXPECT_NE(run.err_text().find("Meeting media worker: Recording stopped: " + c.reason),
                          std::string::npos);
            }
        }));
    }
    // Waits for each case and rethrows here what it threw, such as a JSON parse error.
    for (auto& r : runs) r.get();
}

// Switching off live audio must affect only the replies: the capture keeps counting frames and the
// run still ends with code 0.
TEST(Recording, DisabledLiveAudioLeavesTheRecordingRunning) {
    TempDir tmp;
    RecordingRun run({"--record", (tmp / "rec").string()});
    ASSERT_TRUE(run.wait_reply([](const json& r) { return r["id"] == 0; }, 30s)) << run.err_text();
    run.poll(1);
    auto with_audio = run.wait_reply([](const json& r) { return r["id"] == 1; }, 30s);
    ASSERT_TRUE(with_audio);
    run.send("{\"version\":1,\"id\":2,\"command\":\"disable_live\"}");
    auto disabled = run.wait_reply([](const json& r) { return r["id"] == 2; }, 30s);
    ASSERT_TRUE(disabled);
    // The reply to the request itself must already be without audio, not just those that follow.
    EXPECT_TRUE((*disabled)["audio"].empty());
    EXPECT_EQ((*disabled)["live_failure"], "subscriber_disabled");
    // The recording goes on: later polls count more frames, without audio.
    const std::uint64_t frames_when_disabled = (*disabled)["captured_frames"];
    std::uint64_t id = 3;
    std::optional<json> later;
    (void)test_support::wait_until(
        [&] {
            run.poll(id);
            later = run.wait_reply([id](const json& r) { return r["id"] == id; }, 30s);
            ++id;
            // Without a reply the loop ends at once, and the assertion after it reports the empty
            // optional.
            if (!later) return true;
            EXPECT_TRUE((*later)["audio"].empty());
            EXPECT_EQ((*later)["phase"], "recording");
            return (*later)["captured_frames"].get<std::uint64_t>() > frames_when_disabled;
        },
        30s, 300ms);
    ASSERT_TRUE(later);
    EXPECT_GT((*later)["captured_frames"].get<std::uint64_t>(), frames_when_disabled);
    run.stop(id);
    ASSERT_EQ(run.wait(30s), 0) << run.err_text();
    // The live failure stays on record until the final reply although the recording itself
    // succeeded.
    EXPECT_EQ(run.replies().back()["live_failure"], "subscriber_disabled");
}

// A daemon without any sink whose microphone is the test microphone of a
// second daemon: the system device can then be missing while the
// microphone plays in real time.
struct SinklessPulse {
    // Both daemons start with an empty module list, which is why the system track finds no device
    // until a test loads a sink.
    SinklessPulse() : feed({}), pulse({}) {
        feed.add_test_microphone(440);
        pulse.add_tunnel_microphone(feed.serve_openly());
    }
    // Declared first, so it is built before the daemon that tunnels to it and destroyed after it.
    // Swapping the two members would take the microphone away from a running tunnel.
    test_support::RecordingPulseDaemon feed;
    test_support::RecordingPulseDaemon pulse;
};

// Counts files by name only, so a track with five fragments has passed four boundaries.
std::size_t fragments_of(const std::filesystem::path& dir, const std::string& track) {
    std::size_t count = 0;
    for (const auto& name : entries(dir)) {
        if (name.rfind(track + "-part-", 0) == 0) ++count;
    }
    return count;
}

TEST(Recording, SystemDeviceThatAppearsLaterRecordsLikeAnyTrack) {
    SinklessPulse devices;
    TempDir tmp;
    const auto dir = tmp / "rec";
    RecordingRun run({"--record", dir.string(), "--system"}, {{"PULSE_SERVER", devices.pulse.server()}});
    // The first system start must fail: the device appears only once the
    // microphone plays, and not before 1.5 s.
    ASSERT_TRUE(run.wait_err("native_startup_stage microphone_playing", 30s)) << run.err_text();
    // Takes the later of two moments. A microphone playing 0.4 s after the start gives 1.5 s; one
    // playing after 2 s gives 2.6 s, so a slow start still leaves 600 ms for a failed attempt.
    std::this_thread::sleep_until(std::max(run.started() + 1500ms, Clock::now() + 600ms));
    devices.pulse.pactl({"load-module", "module-null-sink", "sink_name=late_sink"});
    // The tone goes into the new sink, and the system track hears it through that sink's monitor.
    devices.pulse.pactl({"load-module", "module-sine", "sink=late_sink", "frequency=1000"});
    ASSERT_TRUE(run.wait_err("native_startup_stage system_first_buffer", 30s)) << run.err_text();
    ASSERT_TRUE(run.wait_err("native_startup_stage first_frames", 30s)) << run.err_text();
    // On until both tracks are past four fragment boundaries: long enough
    // to tell their pace apart.
    (void)test_support::wait_until([&] { return fragments_of(dir, "microphone") >= 5 && fragments_of(dir, "system") >= 5; }, 60s, 100ms);
    run.poll(1);
    auto reply = run.wait_reply([](const json& r) { return r["id"] == 1; }, 30s);
    ASSERT_TRUE(reply) << run.err_text();
    const std::string warning = (*reply)["first_warning"];
    const std::string prefix = "system capture start recovered after ";
    // The prefix must stand at the very start, because the number of attempts is read from right
    // behind it.
    ASSERT_EQ(warning.rfind(prefix, 0), 0u) << warning;
    // stoi stops at the first character after the digits. A count below 2 would mean that the
    // device was there on the first attempt and the retry was never tried.
    EXPECT_GE(std::stoi(warning.substr(prefix.size())), 2);
    run.stop(2);
    ASSERT_EQ(run.wait(30s), 0) << run.err_text();

    // GLib logs misuse of its objects as CRITICAL without ending the process, so the exit code
    // alone would not show it.
    EXPECT_EQ(run.err_text().find("CRITICAL"), std::string::npos) << run.err_text();
    const json terminal = json::parse(read_file(dir / "terminal.json"));
    EXPECT_EQ(terminal["reason"], "requested");
    // The late start is the track's offset: no gap, no drift.
    EXPECT_EQ(terminal["gap_count"], 0) << terminal.dump();
    const json tracks = json::parse(read_file(dir / "tracks.json"));
    ASSERT_TRUE(tracks["relative_drift_ppm"].is_number()) << tracks.dump();
    // 1000 ppm is one part in a thousand, or 1 ms per second between the tracks. A late start
    // counted as drift over so short a recording would be far larger.
    EXPECT_NEAR(tracks["relative_drift_ppm"].get<double>(), 0.0, 1000.0) << tracks.dump();
    // Past two fragment boundaries on both tracks, and every fragment sealed.
    EXPECT_GE(fragments_of(dir, "microphone"), 3u) << ::testing::PrintToString(entries(dir));
    EXPECT_GE(fragments_of(dir, "system"), 3u) << ::testing::PrintToString(entries(dir));
    const auto exported = run_media({"--export", dir.string(), (tmp / "export.wav").string()});
    ASSERT_EQ(exported.code, 0) << exported.err;
    EXPECT_EQ(json::parse(exported.out)["partial"], false);
    const auto samples = wav_samples(tmp / "export.wav");
    const double off_tone = power_at(samples, 700.0);
    EXPECT_GE(power_at(samples, 440.0), 10.0 * off_tone);
    EXPECT_GE(power_at(samples, 1000.0), 10.0 * off_tone);
    // The late track still runs at the end: its last second holds its tone.
    ASSERT_GT(samples.size(), 48000u);
    // The whole-file check above would also pass if the system track had died halfway, so the last
    // 48000 samples, one second, are measured alone.
    const std::vector<std::int16_t> last(samples.end() - 48000, samples.end());
    EXPECT_GE(power_at(last, 1000.0), 10.0 * power_at(last, 700.0));
}

TEST(Recording, SystemDeviceThatNeverAppearsEndsTheStart) {
    SinklessPulse devices;
    TempDir tmp;
    RecordingRun run({"--record", (tmp / "rec").string(), "--system"}, {{"PULSE_SERVER", devices.pulse.server()}});
    ASSERT_TRUE(run.wait_err("native_startup_stage microphone_playing", 30s)) << run.err_text();
    // Taken when the stage line is noticed, a little after the stage itself, so the lower bound
    // below stays somewhat under three seconds.
    const auto mic_playing = Clock::now();
    ASSERT_EQ(run.wait(30s), 1) << run.err_text();
    // About three seconds of attempts; a busy machine only adds to them.
    const auto took = Clock::now() - mic_playing;
    EXPECT_GE(took, 2800ms);
    EXPECT_LE(took, 10000ms);
    EXPECT_NE(run.err_text().find("Meeting media worker: Capture pipeline failed on track 1 at "), std::string::npos)
        << run.err_text();
    // The start never completed, so not even the announcement was written.
    EXPECT_TRUE(run.out_lines().empty());
}

TEST(Recording, SuspendedMicrophoneEndsAtTheStartUpDeadline) {
    test_support::RecordingPulseDaemon pulse({"module-null-sink sink_name=tovrane_test_sink"});
    pulse.add_test_microphone(440);
    // Suspended before the program starts: the source exists and can be opened, but delivers no
    // audio.
    pulse.pactl({"suspend-source", "testmic", "1"});
    TempDir tmp;
    RecordingRun run({"--record", (tmp / "rec").string()}, {{"PULSE_SERVER", pulse.server()}});
    // Waits well beyond the 20 s allowed below, so a late exit fails on its measured time rather
    // than as a missing exit.
    ASSERT_EQ(run.wait(40s), 70) << run.err_text();
    // The ten-second start-up deadline; a busy machine only adds to it.
    const auto took = Clock::now() - run.started();
    EXPECT_GE(took, 10s);
    EXPECT_LE(took, 20s);
    // The text stops before the elapsed time, which differs from run to run.
    EXPECT_NE(run.err_text().find("native_watchdog_exit code=70 reason=startup_deadline elapsed_ms="),
              std::string::npos)
        << run.err_text();
}

TEST(Recording, StalledMicrophoneEndsInASourceStall) {
    test_support::RecordingPulseDaemon pulse({"module-null-sink sink_name=tovrane_test_sink"});
    pulse.add_test_microphone(440);
    TempDir tmp;
    const auto dir = tmp / "rec";
    RecordingRun run({"--record", dir.string()}, {{"PULSE_SERVER", pulse.server()}});
    // Audio must be flowing before the source is suspended; otherwise the start-up deadline would
    // end the run with code 70 instead.
    ASSERT_TRUE(run.wait_reply([](const json& r) { return r["id"] == 0; }, 30s)) << run.err_text();
    std::this_thread::sleep_for(3s);
    pulse.pactl({"suspend-source", "testmic", "1"});
    const auto code = run.wait(30s);
    ASSERT_TRUE(code) << run.err_text();
    EXPECT_EQ(*code, 1) << run.err_text();
    EXPECT_NE(run.err_text().find("Meeting media worker: Recording stopped: source_stall"), std::string::npos)
        << run.err_text();
    // A stall is an orderly end despite code 1: the final reply, terminal.json and sealed
    // fragments must all be there.
    const json final_reply = run.replies().back();
    EXPECT_EQ(final_reply["phase"], "stopped");
    EXPECT_EQ(final_reply["reason"], "source_stall");
    EXPECT_EQ(json::parse(read_file(dir / "terminal.json"))["reason"], "source_stall");
    const auto inspected = run_media({"--inspect", dir.string()});
    ASSERT_EQ(inspected.code, 0) << inspected.err;
    EXPECT_EQ(json::parse(inspected.out)["unsealedFragments"], 0);
}

TEST(Recording, StopBeforeTheFirstBufferEndsCleanly) {
    test_support::RecordingPulseDaemon pulse({"module-null-sink sink_name=tovrane_test_sink"});
    pulse.add_test_microphone(440);
    // With the source suspended no buffer can arrive, which keeps the run waiting between
    // pipeline_playing and its first frames.
    pulse.pactl({"suspend-source", "testmic", "1"});
    TempDir tmp;
    const auto dir = tmp / "rec";
    RecordingRun run({"--record", dir.string()}, {{"PULSE_SERVER", pulse.server()}});
    ASSERT_TRUE(run.wait_err("native_startup_stage pipeline_playing", 30s)) << run.err_text();
    // Has to arrive before the ten-second start-up deadline, which would end the run with code 70.
    run.stop(3);
    ASSERT_EQ(run.wait(30s), 0) << run.err_text();
    EXPECT_EQ(run.err_text().find("CRITICAL"), std::string::npos) << run.err_text();
    // Checks the premise of the case: had a buffer come in before the stop, the remaining checks
    // would prove nothing about an empty recording.
    EXPECT_EQ(run.err_text().find("first_buffer"), std::string::npos) << "the stop came too late for this case";
    const json final_reply = run.replies().back();
    EXPECT_EQ(final_reply["id"], 3);
    EXPECT_EQ(final_reply["phase"], "stopped");
    // A track without audio is only a warning here, so the stop still counts as requested and the
    // code is 0.
    EXPECT_EQ(final_reply["first_warning"], "native_capture_track: microphone absent");
    EXPECT_TRUE(final_reply["live_failure"].is_null());
    EXPECT_EQ(json::parse(read_file(dir / "terminal.json"))["reason"], "requested");
}

TEST(Recording, SystemAudioStaysOnItsMonitorWhenTheMicrophoneReturns) {
    TwoTonePulse pulse;
    // Both sinks run as real devices do. Without a client of their own they
    // render 2 s ahead while the recorder's streams are away from their
    // monitors (the system stream for the few milliseconds the server keeps
    // it on the returning microphone), and a stream back on the monitor then
    // hears nothing until the next block.
    const DeviceClient output(pulse.server(), "--playback", "tovrane_test_sink");
    const DeviceClient microphone_feed(pulse.server(), "--playback", "tovrane_mic_feed");
    TempDir tmp;
    const auto dir = tmp / "rec";
    RecordingRun run({"--record", dir.string(), "--system"}, {{"PULSE_SERVER", pulse.server()}});
    ASSERT_TRUE(run.wait_err("native_startup_stage system_first_buffer", 30s)) << run.err_text();
    ASSERT_TRUE(run.wait_err("native_startup_stage first_frames", 30s)) << run.err_text();
    // Leaves a second of undisturbed recording before the devices change.
    std::this_thread::sleep_for(1s);
    // The default source goes away and comes back: the sound server moves
    // the streams that follow the default onto it.
    pulse.pactl({"unload-module", "module-remap-source"});
    std::this_thread::sleep_for(500ms);
    pulse.pactl({"load-module", "module-remap-source", "source_name=testmic", "master=tovrane_mic_feed.monitor"});
    run.poll(1);
    auto at_return = run.wait_reply([](const json& r) { return r["id"] == 1; }, 30s);
    ASSERT_TRUE(at_return) << run.err_text();
    // Read after the source was loaded again, so the return happened at or before this frame, and
    // everything after it belongs to the time with the microphone back.
    const std::uint64_t returned_at = (*at_return)["captured_frames"];
    // Polled until both changes are reported (the microphone track follows
    // its returned microphone, the system track is moved back) and 1.5 s
    // more audio has come in.
    const std::string moved = "system capture moved by the sound server from tovrane_test_sink.monitor to testmic";
    // Both names are the same because the new source takes the name of the one that was unloaded.
    const std::string followed = "microphone capture followed the default input from testmic to testmic";
    json later;
    int id = 2;
    bool answered = true;
    (void)test_support::wait_until(
        [&] {
            run.poll(id);
            auto reply = run.wait_reply([id](const json& r) { return r["id"] == id; }, 30s);
            answered = reply.has_value();
            if (!answered) return true;
            later = *reply;
            ++id;
            // Both conditions are needed: the two warnings may come before enough audio has
            // followed. 72000 frames are 1.5 s, so a return at 120000 polls on to 192000.
            return later["quality_warnings"].get<std::uint64_t>() >= 2 &&
                   later["captured_frames"].get<std::uint64_t>() >= returned_at + 72000;
        },
        60s, 200ms);
    ASSERT_TRUE(answered) << run.err_text();
    EXPECT_GE(later["quality_warnings"].get<std::uint64_t>(), 2u) << later.dump().substr(0, 400);
    // Which of the two changes is noticed first is left to timing, so either may be the first
    // warning.
    EXPECT_TRUE(later["first_warning"] == moved || later["first_warning"] == followed) << later["first_warning"];
    // The id was already advanced after the last answered poll; skipping one more is harmless, as
    // ids need only be unused here.
    run.stop(id + 1);
    ASSERT_EQ(run.wait(30s), 0) << run.err_text();

    const auto exported = run_media({"--export", dir.string(), (tmp / "export.wav").string()});
    ASSERT_EQ(exported.code, 0) << exported.err;
    const auto samples = wav_samples(tmp / "export.wav");
    // Half a second is left for the move back. With a return at frame 120000 the check starts at
    // 144000 and needs more than 192000 samples, enough for two windows.
    const std::size_t from = static_cast<std::size_t>(returned_at) + 24000;
    ASSERT_GT(samples.size(), from + 48000);
    // Every half second from half a second after the return holds the
    // system's tone.
    for (std::size_t at = from; at + 24000 <= samples.size(); at += 24000) {
        // Short windows, because a silence of half a second would vanish in the power of the whole
        // file. A remainder shorter than 24000 samples is not measured.
        const std::vector<std::int16_t> half(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                             samples.begin() + static_cast<std::ptrdiff_t>(at + 24000));
        EXPECT_GE(power_at(half, 1000.0), 10.0 * power_at(half, 700.0))
            << "no system tone in the half second from frame " << at << " (returned by frame " << returned_at << ")";
    }
}

TEST(RuntimeCheck, ReportsEveryFactoryAndLeavesNoScratch) {
    TempDir tmp;
    // Temporary files go to a directory of the test's own, so anything left behind shows up in the
    // final listing.
    RecordingRun run({"--check-runtime"}, {{"TMPDIR", tmp.path().string()}});
    ASSERT_EQ(run.wait(60s), 0) << run.err_text();
    const auto lines = run.out_lines();
    ASSERT_EQ(lines.size(), 1u);
    const ordered_json report = ordered_json::parse(lines[0].text);
    std::vector<std::string> keys;
    for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "platform", "architecture", "capture_started",
                                              "synthetic_archive_frames", "factories"}));
    EXPECT_EQ(report["platform"], "linux");
    // The check must not touch a device, which is also why it needs no sound daemon here.
    EXPECT_EQ(report["capture_started"], false);
    EXPECT_EQ(report["synthetic_archive_frames"], 4800);
    ASSERT_EQ(report["factories"].size(), 14u);
    // The capture source comes last of the fourteen, so its place confirms the order as well as
    // its presence.
    EXPECT_EQ(report["factories"][13]["factory"], "pulsesrc");
    for (const auto& f : report["factories"]) {
        // Each factory has to name a plugin file that is really on disk, not merely a registered
        // name.
        EXPECT_TRUE(std::filesystem::exists(f["filename"].get<std::string>())) << f.dump();
    }
    EXPECT_TRUE(entries(tmp.path()).empty());
}

// Offers the program every installed plugin but the PulseAudio one, and expects the missing
// factory to be named in the error.
TEST(RuntimeCheck, MissingCapturePluginIsNamed) {
    TempDir tmp;
    const auto plugins = tmp / "plugins";
    std::filesystem::create_directory(plugins);
    const std::filesystem::path system_plugins = "/usr/lib/x86_64-linux-gnu/gstreamer-1.0";
    for (const auto& entry : std::filesystem::directory_iterator(system_plugins)) {
        const auto name = entry.path().filename().string();
        // Links to the real files keep the other factories available, so pulsesrc is the only one
        // that can be reported missing.
        if (entry.path().extension() == ".so" && name != "libgstpulseaudio.so") {
            std::filesystem::create_symlink(entry.path(), plugins / name);
        }
    }
    const auto scratch = tmp / "scratch";
    std::filesystem::create_directory(scratch);
    // The system path replaces the default plugin directory. A registry file of its own keeps a
    // cached one from interfering and leaves the user's untouched, but all plugins must then be
    // scanned anew, hence the long wait below.
    RecordingRun run({"--check-runtime"}, {{"GST_PLUGIN_SYSTEM_PATH_1_0", plugins.string()},
                                           {"GST_REGISTRY_1_0", (tmp / "registry.bin").string()},
                                           {"TMPDIR", scratch.string()}});
    ASSERT_EQ(run.wait(120s), 1) << run.err_text();
    EXPECT_TRUE(run.out_lines().empty());
    EXPECT_NE(run.err_text().find("Meeting media worker: Missing media factory: pulsesrc"), std::string::npos)
        << run.err_text();
    // Scratch has its own directory because the links and the registry already occupy tmp; it must
    // be empty after a failed check too.
    EXPECT_TRUE(entries(scratch).empty());
}

}  // namespace
}  // namespace media_test
