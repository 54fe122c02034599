// One call detector cycle's work (enumerate the capture sessions, match
// them) with eight record clients on a private PulseAudio daemon, against
// the reference way of asking the same server: `pactl list source-outputs`.
// The two are measured alternately; medians and their ratio on one line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "platform/process/process.h"
#include "src/recording/microphone_detection.h"
#include "tests/support/pulse_daemon.h"
#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 40;
constexpr double LIMIT_MS = 20.0;
constexpr const char* CLIENTS[] = {"zoom", "discord", "slack", "teams", "dingtalk", "feishu", "wechat", "recorder"};

using bench::median;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool reference_listing(const std::string& server) {
    platform::Command cmd("/usr/bin/pactl");
    cmd.args({"--server=" + server, "list", "source-outputs"})
        .standard_input(platform::Stdio::null())
        .standard_output(platform::Stdio::null())
        .standard_error(platform::Stdio::null());
    auto child = platform::spawn(std::move(cmd));
    if (!child) return false;
    auto status = child->wait();
    return status && status->success();
}

int run(const fs::path& dir) {
    test_support::PulseDaemon daemon(dir / "pulse");
    if (!daemon.start()) {
        std::fprintf(stderr, "call_detection_cycle: the private PulseAudio daemon did not start\n");
        return 1;
    }
    std::vector<platform::Child> clients;
    for (const char* name : CLIENTS) {
        test_support::PulseDaemon::copy_pacat(dir / "apps" / name);
        clients.push_back(daemon.record(dir / "apps" / name, "testmic"));
    }
    ::setenv("PULSE_SERVER", daemon.server().c_str(), 1);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        auto sessions = platform::enumerate_capture_sessions();
        if (sessions && sessions->size() == std::size(CLIENTS)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const tovrane::Allowlist allowlist = tovrane::load_call_allowlist();
    std::vector<double> ours, reference;
    std::size_t calls = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        auto start = Clock::now();
        auto sessions = platform::enumerate_capture_sessions();
        if (!sessions) {
            std::fprintf(stderr, "call_detection_cycle: %s\n", sessions.error().c_str());
            return 1;
        }
        calls = tovrane::collect_detected_calls(*sessions, static_cast<std::uint32_t>(::getpid()), allowlist).size();
        ours.push_back(ms_since(start));

        start = Clock::now();
        if (!reference_listing(daemon.server())) {
            std::fprintf(stderr, "call_detection_cycle: pactl failed\n");
            return 1;
        }
        reference.push_back(ms_since(start));
    }
    for (auto& c : clients) (void)c.kill();

    const double m = median(ours), r = median(reference);
    std::printf(
        "call_detection_cycle: %zu clients, %zu calls; enumeration+matching median %.2f ms (limit %.0f ms), "
        "reference pactl list source-outputs median %.2f ms, ratio %.3f\n",
        std::size(CLIENTS), calls, m, LIMIT_MS, r, m / r);
    return m < LIMIT_MS ? 0 : 1;
}

}  // namespace

int main() {
    const fs::path dir = test_support::neutral_temp_dir();
    const int code = run(dir);
    fs::remove_all(dir);
    return code;
}
