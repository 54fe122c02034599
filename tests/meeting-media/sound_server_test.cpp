// Two-track recordings on both kinds of sound server the program meets:
// PipeWire with WirePlumber and its PulseAudio server, and PulseAudio
// itself. The output plays 880 Hz and the microphone hears 440 Hz; each
// track must hold only its own tone, in every 100 ms from its first, and in
// recordings that follow one another on the same remembered state.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/meeting-media/recording_run.h"
#include "tests/meeting-media/support.h"
#include "tests/support/wait.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/recording_pulse_daemon.h"

namespace media_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kMicrophoneHz = 440.0;
constexpr double kOutputHz = 880.0;
constexpr std::size_t kWindow = 4800;  // 100 ms

// One track's archived audio: its fragments in order.
std::vector<std::int16_t> track_samples(const fs::path& dir, const std::string& track) {
    std::vector<std::int16_t> samples;
    for (const auto& name : entries(dir)) {
        if (name.rfind(track + "-part-", 0) != 0) continue;
        const auto part = wav_samples(dir / name);
        samples.insert(samples.end(), part.begin(), part.end());
    }
    return samples;
}

std::size_t parts_of(const fs::path& dir, const std::string& track) {
    const auto names = entries(dir);
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [&](const std::string& name) {
        return name.rfind(track + "-part-", 0) == 0;
    }));
}

// Checks that no 100 ms window of `samples` holds the `foreign` tone beyond
// a hundredth of the track's usual power of its `own` tone, and that its
// own tone is there in most windows.
void expect_only_own_tone(const std::vector<std::int16_t>& samples, double own, double foreign,
                          const std::string& what) {
    ASSERT_GE(samples.size(), 20 * kWindow) << what << ": too short";
    std::vector<double> own_power;
    std::vector<double> foreign_power;
    for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
        const std::vector<std::int16_t> window(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                               samples.begin() + static_cast<std::ptrdiff_t>(at + kWindow));
        own_power.push_back(power_at(window, own));
        foreign_power.push_back(power_at(window, foreign));
    }
    std::vector<double> sorted = own_power;
    std::sort(sorted.begin(), sorted.end());
    const double usual = sorted[sorted.size() / 2];
    ASSERT_GT(usual, 0.0) << what << ": no tone of its own";
    std::size_t with_tone = 0;
    for (std::size_t i = 0; i < own_power.size(); ++i) {
        EXPECT_LT(foreign_power[i], usual * 0.01)
            << what << ": the other side's tone in the 100 ms from " << i * 100 << " ms";
        if (own_power[i] >= usual * 0.1) ++with_tone;
    }
    EXPECT_GE(with_tone * 10, own_power.size() * 8) << what << ": its own tone is missing in too many windows";
}

// One two-track recording of about 3 s on `server`; checks both tracks and
// every reply.
void record_and_check(const std::string& server, const fs::path& dir, const std::string& what) {
    RecordingRun run({"--record", dir.string(), "--system"}, {{"PULSE_SERVER", server}});
    ASSERT_TRUE(run.wait_err("native_startup_stage first_frames", 30s)) << run.err_text();
    std::uint64_t id = 1;
    bool answered = true;
    const auto until = Clock::now() + 3s;
    (void)test_support::wait_until(
        [&] {
            run.poll(id);
            answered = run.wait_reply([id](const json& r) { return r["id"] == id; }, 30s).has_value();
            ++id;
            // A track whose source is confirmed late starts late: the
            // recording goes on until each track has begun its second
            // two-second fragment, so each holds two seconds at least.
            return !answered || (Clock::now() >= until && parts_of(dir, "microphone") >= 2 && parts_of(dir, "system") >= 2);
        },
        120s, 200ms);
    ASSERT_TRUE(answered) << run.err_text();
    run.stop(id);
    ASSERT_EQ(run.wait(30s), 0) << run.err_text();
    for (const auto& reply : run.replies()) {
        EXPECT_TRUE(reply["live_failure"].is_null()) << what << ": " << reply.dump().substr(0, 300);
        const auto& warning = reply["first_warning"];
        if (warning.is_string()) {
            EXPECT_EQ(warning.get<std::string>().find("moved by the sound server"), std::string::npos)
                << what << ": " << warning;
        }
    }
    expect_only_own_tone(track_samples(dir, "microphone"), kMicrophoneHz, kOutputHz, what + ", microphone track");
    expect_only_own_tone(track_samples(dir, "system"), kOutputHz, kMicrophoneHz, what + ", system track");
}

TEST(SoundServers, TracksKeepTheirOwnSourcesOnPipeWireRecordingAfterRecording) {
    test_support::PipeWireSession pipewire;
    pipewire.add_two_tones(static_cast<int>(kOutputHz), static_cast<int>(kMicrophoneHz));
    TempDir tmp;
    // The second recording starts on what the session manager remembered
    // of the first one's streams.
    record_and_check(pipewire.server(), tmp / "first", "first recording");
    record_and_check(pipewire.server(), tmp / "second", "second recording");
}

TEST(SoundServers, TracksKeepTheirOwnSourcesOnPulseAudioRecordingAfterRecording) {
    test_support::RecordingPulseDaemon pulse({"module-null-sink sink_name=speakers"});
    pulse.add_test_microphone(static_cast<int>(kMicrophoneHz));
    pulse.pactl({"set-default-sink", "speakers"});
    pulse.pactl({"load-module", "module-sine", "sink=speakers", "frequency=" + std::to_string(int(kOutputHz))});
    // The output renders as a real one does, not in 2-second blocks.
    const test_support::DeviceClient output(pulse.server(), "--playback", "speakers");
    TempDir tmp;
    record_and_check(pulse.server(), tmp / "first", "first recording");
    record_and_check(pulse.server(), tmp / "second", "second recording");
}

}  // namespace
}  // namespace media_test
