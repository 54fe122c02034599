// Recordings whose devices change underneath them, on a PulseAudio daemon of
// the test's own: the default output switched, the microphone unplugged and
// plugged back, and a long run whose memory must stay flat.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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
using test_support::DeviceClient;
using test_support::TwoTonePulse;

constexpr std::size_t kHop = 240;      // 5 ms
constexpr std::size_t kWindow = 960;   // 20 ms

// Where a tone first falls silent for at least 200 ms, at or after frame
// `from`: the start of the first 20 ms window that lies in the silence.
std::optional<std::size_t> silence_start(const std::vector<std::int16_t>& samples, double hz, std::size_t from) {
    std::vector<double> power;
    for (std::size_t at = from; at + kWindow <= samples.size(); at += kHop) {
        power.push_back(power_at({samples.begin() + static_cast<std::ptrdiff_t>(at),
                                  samples.begin() + static_cast<std::ptrdiff_t>(at + kWindow)},
                                 hz));
    }
    if (power.empty()) return std::nullopt;
    std::vector<double> sorted = power;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double quiet = sorted[sorted.size() / 2] * 0.01;
    const std::size_t run = 200 / 5;
    for (std::size_t i = 0; i + run <= power.size(); ++i) {
        if (std::all_of(power.begin() + static_cast<std::ptrdiff_t>(i),
                        power.begin() + static_cast<std::ptrdiff_t>(i + run), [&](double p) { return p < quiet; })) {
            return from + i * kHop;
        }
    }
    return std::nullopt;
}

std::uint64_t frames_now(RecordingRun& run, std::uint64_t id) {
    run.poll(id);
    auto reply = run.wait_reply([id](const json& r) { return r["id"] == id; }, 30s);
    if (!reply) throw std::runtime_error("no reply to poll " + std::to_string(id) + ": " + run.err_text());
    return (*reply)["captured_frames"];
}

// One "/proc/PID/status" figure in KiB ("VmRSS:", "RssAnon:", ...).
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}

// Microphone 440 Hz on "testmic"; the output "first_out" is the default and
// a 1 kHz tone plays to whatever output is the default.
struct FollowingTonePulse : test_support::RecordingPulseDaemon {
    FollowingTonePulse() : RecordingPulseDaemon({"module-null-sink sink_name=first_out"}) {
        pactl({"set-default-sink", "first_out"});
        add_test_microphone(440);
        pactl({"load-module", "module-sine", "frequency=1000"});
    }
};

TEST(DeviceChange, SystemCaptureFollowsTheDefaultOutput) {
    FollowingTonePulse pulse;
    pulse.pactl({"load-module", "module-null-sink", "sink_name=second_out"});
    ASSERT_TRUE(pulse.pactl({"set-default-sink", "first_out"}));
    const DeviceClient first_listener(pulse.server(), "--record", "first_out.monitor");
    const DeviceClient second_listener(pulse.server(), "--record", "second_out.monitor");
    TempDir tmp;
    const auto dir = tmp / "rec";
    RecordingRun run({"--record", dir.string(), "--system"}, {{"PULSE_SERVER", pulse.server()}});
    ASSERT_TRUE(run.wait_err("native_startup_stage first_frames", 30s)) << run.err_text();
    std::this_thread::sleep_until(run.started() + 4s);
    ASSERT_TRUE(pulse.pactl({"set-default-sink", "second_out"}));
    const std::uint64_t switched_by = frames_now(run, 1);
    // The tone now plays to an output the first one's monitor never hears.
    const std::string followed = "system capture followed the default output from first_out to second_out";
    std::optional<json> reply;
    std::uint64_t id = 2;
    // One poll every 200 ms until the warning and four more seconds are in.
    (void)test_support::wait_until(
        [&] {
            run.poll(id);
            reply = run.wait_reply([id](const json& r) { return r["id"] == id; }, 30s);
            ++id;
            return !reply || ((*reply)["first_warning"] == followed && (*reply)["captured_frames"] >= switched_by + 4 * 48000);
        },
        60s, 200ms);
    ASSERT_TRUE(reply) << run.err_text();
    EXPECT_EQ((*reply)["first_warning"], followed);
    run.stop(id + 1);
    ASSERT_EQ(run.wait(30s), 0) << run.err_text();
    EXPECT_EQ(run.replies().back()["first_warning"], followed);

    const auto exported = run_media({"--export", dir.string(), (tmp / "export.wav").string()});
    ASSERT_EQ(exported.code, 0) << exported.err;
    const auto samples = wav_samples(tmp / "export.wav");
    ASSERT_GT(samples.size(), switched_by + 4 * 48000);
    for (std::size_t at = switched_by; at + 48000 <= samples.size(); at += 48000) {
        const std::vector<std::int16_t> second(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                               samples.begin() + static_cast<std::ptrdiff_t>(at + 48000));
        EXPECT_GE(power_at(second, 1000.0), 10.0 * power_at(second, 700.0))
            << "no system tone in the second from frame " << at << " (switched by frame " << switched_by << ")";
    }
}

TEST(DeviceChange, UnpluggedMicrophoneKeepsBothTracksOnOneTimeline) {
    TwoTonePulse pulse;
    // Listeners on these monitors would follow the returning microphone.
    const DeviceClient output(pulse.server(), "--playback", "tovrane_test_sink");
    const DeviceClient microphone_feed(pulse.server(), "--playback", "tovrane_mic_feed");
    TempDir tmp;
    const auto dir = tmp / "rec";
    RecordingRun run({"--record", dir.string(), "--system"}, {{"PULSE_SERVER", pulse.server()}});
    ASSERT_TRUE(run.wait_err("native_startup_stage system_first_buffer", 30s)) << run.err_text();
    ASSERT_TRUE(run.wait_err("native_startup_stage first_frames", 30s)) << run.err_text();
    std::this_thread::sleep_until(run.started() + 4s);
    const auto unplugged = Clock::now();
    ASSERT_TRUE(pulse.pactl({"unload-module", "module-remap-source"}));
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(
        pulse.pactl({"load-module", "module-remap-source", "source_name=testmic", "master=tovrane_mic_feed.monitor"}));
    const auto plugged = Clock::now();
    ASSERT_TRUE(pulse.pactl({"set-default-source", "testmic"}));
    std::this_thread::sleep_for(2s);
    const std::uint64_t marker_after = frames_now(run, 1);
    ASSERT_TRUE(pulse.mute_tones(true));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(pulse.mute_tones(false));
    std::this_thread::sleep_for(2s);
    run.stop(2);
    ASSERT_EQ(run.wait(30s), 0) << run.err_text();

    const json final_reply = run.replies().back();
    const double away_ms = std::chrono::duration<double, std::milli>(plugged - unplugged).count();
    EXPECT_GE(final_reply["gap_count"].get<std::uint64_t>(), 1u) << final_reply.dump();
    EXPECT_NEAR(final_reply["total_lost_ms"].get<double>(), away_ms, away_ms * 0.2) << final_reply.dump();
    const json tracks = json::parse(read_file(dir / "tracks.json"));
    ASSERT_TRUE(tracks["relative_drift_ppm"].is_number()) << tracks.dump();
    EXPECT_NEAR(tracks["relative_drift_ppm"].get<double>(), 0.0, 1000.0) << tracks.dump();

    const auto exported = run_media({"--export", dir.string(), (tmp / "export.wav").string()});
    ASSERT_EQ(exported.code, 0) << exported.err;
    const auto samples = wav_samples(tmp / "export.wav");
    const auto microphone = silence_start(samples, 440.0, marker_after);
    const auto system = silence_start(samples, 1000.0, marker_after);
    ASSERT_TRUE(microphone && system) << "the marker is missing from a track";
    const double apart_ms = std::abs(static_cast<double>(*microphone) - static_cast<double>(*system)) / 48.0;
    EXPECT_LE(apart_ms, 50.0) << "microphone marker at frame " << *microphone << ", system marker at " << *system;
}

TEST(DeviceChange, ResidentMemoryStaysFlatOverALongRecording) {
    TwoTonePulse pulse;
    TempDir tmp;
    RecordingRun run({"--record", (tmp / "rec").string(), "--system"}, {{"PULSE_SERVER", pulse.server()}});
    ASSERT_TRUE(run.wait_err("native_startup_stage first_frames", 30s)) << run.err_text();
    // Polled as the desktop program polls, every 200 ms.
    std::uint64_t id = 1;
    // Anonymous memory is what grows with recording time. The rest of the
    // resident size is library pages and the sound server's shared block
    // pool: a busy machine reaches more of both later in the run (more
    // blocks in flight), and both are bounded.
    long rss_15 = -1;
    long anon_15 = -1;
    // One poll every 200 ms for 75 s of recording.
    bool answered = true;
    (void)test_support::wait_until(
        [&] {
            run.poll(id);
            answered = run.wait_reply([id](const json& r) { return r["id"] == id; }, 30s).has_value();
            ++id;
            if (rss_15 < 0 && Clock::now() >= run.started() + 15s) {
                rss_15 = status_kib(run.pid(), "VmRSS:");
                anon_15 = status_kib(run.pid(), "RssAnon:");
            }
            return !answered || Clock::now() >= run.started() + 75s;
        },
        135s, 200ms);
    ASSERT_TRUE(answered) << run.err_text();
    const long rss_75 = status_kib(run.pid(), "VmRSS:");
    const long anon_75 = status_kib(run.pid(), "RssAnon:");
    run.stop(id);
    ASSERT_EQ(run.wait(30s), 0) << run.err_text();
    ASSERT_GT(rss_15, 0);
    ASSERT_GT(anon_15, 0);
    std::cerr << "resident " << rss_15 << " KiB at 15 s, " << rss_75 << " KiB at 75 s; anonymous "
              << anon_15 << " KiB at 15 s, " << anon_75 << " KiB at 75 s\n";
    EXPECT_LE(anon_75 - anon_15, 512);
}

}  // namespace
}  // namespace media_test
