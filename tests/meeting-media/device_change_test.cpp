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
    // The tone as loud as before the switch (within 10 dB), and clear of
    // other sound: a silent second fails both.
    ASSERT_GT(switched_by, 2u * 48000);
    const std::vector<std::int16_t> before(samples.begin() + static_cast<std::ptrdiff_t>(switched_by - 2 * 48000),
                                           samples.begin() + static_cast<std::ptrdiff_t>(switched_by - 48000));
    const double level_before = power_at(before, 1000.0);
    ASSERT_GT(level_before, 10.0 * power_at(before, 700.0)) << "no system tone before the switch";
    for (std::size_t at = switched_by; at + 48000 <= samples.size(); at += 48000) {
        const std::vector<std::int16_t> second(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                               samples.begin() + static_cast<std::ptrdiff_t>(at + 48000));
        EXPECT_GE(power_at(second, 1000.0), 0.1 * level_before)
            << "the system tone is missing in the second from frame " << at << " (switched by frame " << switched_by
            << ")";
        EXPECT_GE(power_at(second, 1000.0), 10.0 * power_at(second, 700.0))
            << "no clear system tone in the second from frame " << at << " (switched by frame " << switched_by << ")";
    }
}

// Polls every 200 ms until `until`, from request `id` on; the replies with
// the moment each came.
std::vector<std::pair<Clock::time_point, json>> poll_until(RecordingRun& run, std::uint64_t& id,
                                                           Clock::time_point until) {
    std::vector<std::pair<Clock::time_point, json>> replies;
    std::string failure;
    const auto ceiling = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 120s;
    (void)test_support::wait_until(
        [&] {
            if (Clock::now() >= until) return true;
            run.poll(id);
            auto reply = run.wait_reply([id](const json& r) { return r["id"] == id; }, 30s);
            if (!reply) {
                failure = "no reply to poll " + std::to_string(id) + ": " + run.err_text();
                return true;
            }
            replies.emplace_back(Clock::now(), *reply);
            ++id;
            return false;
        },
        ceiling, 200ms);
    if (!failure.empty()) throw std::runtime_error(failure);
    return replies;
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

TEST(DeviceChange, MicrophoneAwaySevenSecondsKeepsTheLivePreview) {
    TwoTonePulse pulse;
    // Listeners on these monitors would follow the returning microphone.
    const DeviceClient output(pulse.server(), "--playback", "tovrane_test_sink");
    const DeviceClient microphone_feed(pulse.server(), "--playback", "tovrane_mic_feed");
    TempDir tmp;
    const auto dir = tmp / "rec";
    RecordingRun run({"--record", dir.string(), "--system"}, {{"PULSE_SERVER", pulse.server()}});
    ASSERT_TRUE(run.wait_err("native_startup_stage system_first_buffer", 30s)) << run.err_text();
    ASSERT_TRUE(run.wait_err("native_startup_stage first_frames", 30s)) << run.err_text();
    std::uint64_t id = 10;
    auto replies = poll_until(run, id, run.started() + 4s);
    const auto unplugged = Clock::now();
    ASSERT_TRUE(pulse.pactl({"unload-module", "module-remap-source"}));
    // Away longer than the live preview's queue holds.
    auto away = poll_until(run, id, unplugged + 7s);
    replies.insert(replies.end(), away.begin(), away.end());
    ASSERT_TRUE(
        pulse.pactl({"load-module", "module-remap-source", "source_name=testmic", "master=tovrane_mic_feed.monitor"}));
    const auto plugged = Clock::now();
    ASSERT_TRUE(pulse.pactl({"set-default-source", "testmic"}));
    auto back = poll_until(run, id, plugged + 3s);
    replies.insert(replies.end(), back.begin(), back.end());
    for (const auto& [at, reply] : replies) {
        EXPECT_TRUE(reply["live_failure"].is_null()) << reply.dump().substr(0, 300);
    }
    // Live audio comes again within 2 s of the return.
    std::optional<Clock::time_point> resumed;
    for (const auto& [at, reply] : back) {
        if (!reply["audio"].empty()) {
            resumed = at;
            break;
        }
    }
    std::string seen;
    for (const auto& [at, reply] : back) {
        seen += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - plugged).count()) + " ms: " +
                std::to_string(reply["audio"].size()) + " packets, " + reply["captured_frames"].dump() + " frames\n";
    }
    ASSERT_TRUE(resumed) << "no live audio after the microphone came back:\n" << seen;
    EXPECT_LE(*resumed - plugged, 2s + 300ms);
    run.stop(id);
    ASSERT_EQ(run.wait(30s), 0) << run.err_text();
    const json final_reply = run.replies().back();
    EXPECT_TRUE(final_reply["live_failure"].is_null()) << final_reply.dump().substr(0, 300);
    const double away_ms = std::chrono::duration<double, std::milli>(plugged - unplugged).count();
    EXPECT_GE(final_reply["gap_count"].get<std::uint64_t>(), 1u) << final_reply.dump().substr(0, 300);
    EXPECT_NEAR(final_reply["total_lost_ms"].get<double>(), away_ms, away_ms * 0.2) << final_reply.dump().substr(0, 300);
}

TEST(DeviceChange, AnonymousMemoryStopsGrowingAfterWarmUp) {
    TwoTonePulse pulse;
    TempDir tmp;
    RecordingRun run({"--record", (tmp / "rec").string(), "--system"}, {{"PULSE_SERVER", pulse.server()}});
    ASSERT_TRUE(run.wait_err("native_startup_stage first_frames", 30s)) << run.err_text();
    // Anonymous memory is what a leak grows. While the recording warms up
    // it rises in a few steps (more of the sound server's blocks and the
    // graph's buffers in flight on a busy machine), each one kept; a leak
    // rises all the time instead. So the least figure of each 10 s block
    // from 20 s on may rise from one block to the next a few times, not in
    // every block. Polled as the desktop program polls, every 200 ms.
    constexpr int kBlocks = 7;
    constexpr long kRiseKib = 64;
    std::vector<long> least(kBlocks, -1);
    std::uint64_t id = 1;
    const auto from = run.started() + 20s;
    bool answered = true;
    (void)test_support::wait_until(
        [&] {
            run.poll(id);
            answered = run.wait_reply([id](const json& r) { return r["id"] == id; }, 30s).has_value();
            ++id;
            const auto now = Clock::now();
            if (answered && now >= from) {
                const auto block = static_cast<std::size_t>((now - from) / 10s);
                const long anon = status_kib(run.pid(), "RssAnon:");
                if (anon > 0 && block < least.size() && (least[block] < 0 || anon < least[block])) least[block] = anon;
            }
            return !answered || now >= from + kBlocks * 10s;
        },
        20s + kBlocks * 10s + 120s, 200ms);
    ASSERT_TRUE(answered) << run.err_text();
    run.stop(id);
    ASSERT_EQ(run.wait(30s), 0) << run.err_text();
    int rises = 0;
    std::string figures;
    for (std::size_t i = 0; i < least.size(); ++i) {
        ASSERT_GT(least[i], 0) << "no figure in block " << i;
        figures += std::to_string(least[i]) + " ";
        if (i > 0 && least[i] > least[i - 1] + kRiseKib) ++rises;
    }
    std::cerr << "least anonymous KiB per 10 s block from 20 s: " << figures << "\n";
    EXPECT_LE(rises, 2) << figures;
}

}  // namespace
}  // namespace media_test
