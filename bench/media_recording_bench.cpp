// Records two tracks (microphone and system audio) from PulseAudio with the
// media program, polling every 200 ms as the desktop program does, and runs
// gst-launch-1.0 on pulsesrc with the same two graphs for as long, in pairs
// that alternate which side runs first. Prints the CPU use of both, the
// recorder's peak memory, its reply latency and how far its live audio lags
// behind the microphone.
//
// With --soak-seconds N (120 or more) it then records once for N seconds,
// and runs the same graphs under gst-launch-1.0 as long, and prints how fast
// each one's resident size grows after its warm-up (in the first ten minutes
// the resident size rises in a few steps and then stays flat: the figure
// counts from minute 10, or from half of N when N is shorter) to the end, in
// KiB per minute.
//
//   media_recording_bench [--pairs 7] [--seconds 20] [--soak-seconds N]
//
// Uses PULSE_SERVER's default source and output when it has both, else a
// PulseAudio daemon of its own with a real-time test microphone and a tone
// playing to its default output.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "platform/audio/sound_server.h"
#include "platform/process/std_streams.h"
#include "tests/support/recording_pulse_daemon.h"
#include "tovrane-meeting-media/pipeline.h"
#include "bench/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using bench::percentile;

// CPU seconds (user + system) the process has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A memory figure of /proc/PID/status ("VmHWM:", "VmRSS:") in KiB.
double status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size()));
    }
    return 0.0;
}

// Peak resident memory in MB.
double peak_rss_mb(pid_t pid) { return status_kib(pid, "VmHWM:") / 1024.0; }

// Growth of a resident size, sampled at minute 1 and at the end, per minute.
struct Soak {
    // From here on the figure counts: minute 10, or half the soak if shorter.
    std::chrono::seconds warm_up{60};
    double at_minute_kib = 0;
    double at_end_kib = 0;
    double seconds = 0;
    double kib_per_minute() const { return seconds > 0 ? (at_end_kib - at_minute_kib) * 60.0 / seconds : 0.0; }
};

struct Lines {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, std::string>> items;
};

std::thread read_lines(platform::UniqueFd fd, std::shared_ptr<Lines> into) {
    return std::thread([fd = std::move(fd), into]() mutable {
        std::string pending;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                std::lock_guard lock(into->mutex);
                into->items.emplace_back(Clock::now(), pending.substr(0, nl));
            }
        }
    });
}

struct RecorderRound {
    double cpu_percent = 0;
    double rss_mb = 0;
    std::vector<double> reply_ms;
    std::vector<double> lag_ms;
};

RecorderRound run_recorder(const fs::path& dir, std::chrono::seconds length, const std::string& server,
                           Soak* soak = nullptr) {
    platform::Command cmd(std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-meeting-media");
    cmd.arg("--record").arg(dir.string()).arg("--system").env("PULSE_SERVER", server);
    cmd.standard_input(platform::Stdio::piped())
        .standard_output(platform::Stdio::piped())
        .standard_error(platform::Stdio::piped());
    auto child = platform::spawn(std::move(cmd));
    if (!child) throw std::runtime_error(child.error());
    auto input = child->take_stdin();
    auto out = std::make_shared<Lines>();
    auto err = std::make_shared<Lines>();
    auto out_reader = read_lines(child->take_stdout(), out);
    auto err_reader = read_lines(child->take_stderr(), err);

    RecorderRound round;
    std::vector<Clock::time_point> sent;
    const auto start = Clock::now();
    double cpu_at_start = cpu_seconds(child->id());
    auto measured_from = Clock::now();
    for (std::uint64_t id = 1; Clock::now() - start < length; ++id) {
        sent.push_back(Clock::now());
        (void)platform::write_all(input.get(), fmt::format("{{\"version\":1,\"id\":{},\"command\":\"poll\"}}\n", id));
        std::this_thread::sleep_for(200ms);
        if (id == 10) {  // start-up is not the steady state being measured
            cpu_at_start = cpu_seconds(child->id());
            measured_from = Clock::now();
        }
        if (soak && soak->at_minute_kib == 0 && Clock::now() - start >= soak->warm_up) {
            soak->at_minute_kib = status_kib(child->id(), "VmRSS:");
            soak->seconds = -std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    if (soak) {
        soak->at_end_kib = status_kib(child->id(), "VmRSS:");
        soak->seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double cpu = cpu_seconds(child->id()) - cpu_at_start;
    const double wall = std::chrono::duration<double>(Clock::now() - measured_from).count();
    round.cpu_percent = 100.0 * cpu / wall;
    round.rss_mb = peak_rss_mb(child->id());
    (void)platform::write_all(input.get(), fmt::format("{{\"version\":1,\"id\":{},\"command\":\"stop\"}}\n", sent.size() + 1));
    (void)child->wait_timeout(10s);
    input.reset();
    out_reader.join();
    err_reader.join();

    std::optional<Clock::time_point> first_buffer;
    for (const auto& [at, text] : err->items) {
        if (text == "native_startup_stage microphone_first_buffer") first_buffer = at;
    }
    for (const auto& [at, text] : out->items) {
        const auto reply = nlohmann::json::parse(text, nullptr, false);
        if (reply.is_discarded()) continue;
        const std::uint64_t id = reply.value("id", std::uint64_t{0});
        // Requests sent while the recorder started wait for its owner loop;
        // the steady state begins with the tenth.
        if (id >= 10 && id <= sent.size()) {
            round.reply_ms.push_back(std::chrono::duration<double, std::milli>(at - sent[id - 1]).count());
        }
        const auto& audio = reply["audio"];
        if (first_buffer && !audio.empty()) {
            const auto& newest = audio.back();
            const std::uint64_t end_ns =
                newest["pts_ns"].get<std::uint64_t>() + newest["pcm"].size() / 2 * 62500;
            const auto audio_end = *first_buffer + std::chrono::nanoseconds(end_ns);
            round.lag_ms.push_back(std::chrono::duration<double, std::milli>(at - audio_end).count());
        }
    }
    return round;
}

// One track's graph as a gst-launch-1.0 description, its fragments in `dir`.
std::string launch_description(std::size_t track, const fs::path& dir) {
    std::string graph = "pulsesrc provide-clock=true buffer-time=1000000 ";
    if (track == 1) graph += std::string("device=") + media::kSystemDevice + " ";
    graph += "! " + media::capture_description(track, media::audioconvert_reorders());
    // The description's fragment sink gets its location here, as the
    // recorder sets it.
    const std::string marker = "splitmuxsink name=archive";
    const std::string name = track == 0 ? "microphone" : "system";
    graph.replace(graph.find(marker), marker.size(),
                  marker + " location=" + (dir / (name + "-part-%08d.wav.open")).string());
    return graph;
}

// Both graphs, each under its own gst-launch-1.0 as the recorder runs each
// in a pipeline of its own; the CPU they used together, in % of a core.
double run_gst_launch(const fs::path& dir, std::chrono::seconds length, const std::string& server,
                      Soak* soak = nullptr) {
    std::vector<platform::Child> children;
    for (std::size_t track = 0; track < 2; ++track) {
        platform::Command cmd("/bin/sh");
        cmd.arg("-c").arg("exec gst-launch-1.0 -q -e " + launch_description(track, dir)).env("PULSE_SERVER", server);
        cmd.standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::null())
            .standard_error(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        if (!child) throw std::runtime_error(child.error());
        children.push_back(std::move(*child));
    }
    const auto both = [&](auto measure) {
        double sum = 0;
        for (const auto& child : children) sum += measure(child.id());
        return sum;
    };
    const auto resident = [](pid_t pid) { return status_kib(pid, "VmRSS:"); };
    const auto start = Clock::now();
    std::this_thread::sleep_for(2s);
    const double cpu_at_start = both(cpu_seconds);
    const auto measured_from = Clock::now();
    if (soak) {
        std::this_thread::sleep_until(start + soak->warm_up);
        soak->at_minute_kib = both(resident);
        soak->seconds = -std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::this_thread::sleep_until(start + length);
    const double cpu = both(cpu_seconds) - cpu_at_start;
    const double wall = std::chrono::duration<double>(Clock::now() - measured_from).count();
    if (soak) {
        soak->at_end_kib = both(resident);
        soak->seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    for (auto& child : children) {
        (void)child.send_signal(SIGINT);
        if (auto ended = child.wait_timeout(5s); !ended || !ended->has_value()) {
            (void)child.kill();
            (void)child.wait();
        }
    }
    return 100.0 * cpu / wall;
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 20;
    long pairs = bench::MIN_PAIRS;
    long soak_seconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seconds") seconds = std::strtol(argv[i + 1], nullptr, 10);
        if (flag == "--pairs") pairs = std::strtol(argv[i + 1], nullptr, 10);
        if (flag == "--soak-seconds") soak_seconds = std::strtol(argv[i + 1], nullptr, 10);
    }
    if (seconds < 6 || pairs < bench::MIN_PAIRS || (soak_seconds != 0 && soak_seconds < 120)) {
        std::fprintf(stderr,
                     "usage: media_recording_bench [--pairs N (%d or more)] [--seconds N (6 or more)] "
                     "[--soak-seconds N (120 or more)]\n",
                     bench::MIN_PAIRS);
        return 2;
    }

    gst_init(&argc, &argv);
    std::unique_ptr<test_support::RecordingPulseDaemon> own;
    const char* env_server = std::getenv("PULSE_SERVER");
    std::string server = env_server ? env_server : "";
    if (server.empty() || platform::sound_source_exists("@DEFAULT_SOURCE@") != std::optional<bool>(true) ||
        platform::sound_source_exists(media::kSystemDevice) != std::optional<bool>(true)) {
        own = std::make_unique<test_support::RecordingPulseDaemon>(
            std::vector<std::string>{"module-null-sink sink_name=tovrane_bench_sink"});
        own->pactl({"set-default-sink", "tovrane_bench_sink"});
        own->add_test_microphone(440);
        own->pactl({"load-module", "module-sine", "sink=tovrane_bench_sink", "frequency=1000"});
        server = own->server();
    }

    const auto length = std::chrono::seconds(seconds);
    std::vector<double> reply_ms, lag_ms;
    double rss = 0;
    const fs::path scratch = fs::temp_directory_path() / fmt::format("tovrane-bench-{}", ::getpid());
    fs::create_directories(scratch);
    int run = 0;
    const bench::Pairs cpu = bench::alternate(
        static_cast<int>(pairs),
        [&] {
            auto round = run_recorder(scratch / fmt::format("rec{}", run++), length, server);
            rss = std::max(rss, round.rss_mb);
            reply_ms.insert(reply_ms.end(), round.reply_ms.begin(), round.reply_ms.end());
            lag_ms.insert(lag_ms.end(), round.lag_ms.begin(), round.lag_ms.end());
            return round.cpu_percent;
        },
        [&] {
            const auto gst_dir = scratch / fmt::format("gst{}", run++);
            fs::create_directories(gst_dir);
            return run_gst_launch(gst_dir, length, server);
        });
    Soak recorder_soak, reference_soak;
    const auto warm_up = std::min(std::chrono::seconds(600), std::chrono::seconds(soak_seconds / 2));
    recorder_soak.warm_up = warm_up;
    reference_soak.warm_up = warm_up;
    if (soak_seconds != 0) {
        const auto soak_length = std::chrono::seconds(soak_seconds);
        (void)run_recorder(scratch / "soak-rec", soak_length, server, &recorder_soak);
        fs::create_directories(scratch / "soak-gst");
        (void)run_gst_launch(scratch / "soak-gst", soak_length, server, &reference_soak);
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);

    const double reply_p99 = percentile(reply_ms, 0.99);
    const double lag_p99 = percentile(lag_ms, 0.99);
    bench::print_ratio_line(
        "media_recording_bench",
        fmt::format("CPU of {} s of two-track recording against gst-launch-1.0 running the same graphs", seconds),
        cpu,
        "% of a core",
        fmt::format("rss peak {:.1f} MB, poll reply p50 {:.1f} ms p99 {:.1f} ms, live lag p50 {:.0f} ms p99 {:.0f} ms",
                    rss, percentile(reply_ms, 0.5), reply_p99, percentile(lag_ms, 0.5), lag_p99));
    bool within =
        cpu.median_ratio() <= 1.1 && rss <= 40.0 && reply_p99 <= 25.0 && lag_p99 <= 250.0 && !lag_ms.empty();
    if (!within) std::printf("media_recording_bench: outside its bounds (ratio 1.1, rss 40 MB, reply p99 25 ms, lag p99 250 ms)\n");
    if (soak_seconds != 0) {
        const double ours = recorder_soak.kib_per_minute();
        const double theirs = reference_soak.kib_per_minute();
        std::printf("media_recording_bench soak: resident growth from %ld s (after warm-up) to %ld s: recorder "
                    "%+.1f KiB/min (%.0f -> %.0f KiB), gst-launch-1.0 %+.1f KiB/min (%.0f -> %.0f KiB)\n",
                    static_cast<long>(warm_up.count()), soak_seconds, ours, recorder_soak.at_minute_kib, recorder_soak.at_end_kib, theirs,
                    reference_soak.at_minute_kib, reference_soak.at_end_kib);
        const bool flat = ours <= 2.0 * std::max(theirs, 0.0) || (ours < 64.0 && theirs < 64.0);
        if (!flat) std::printf("media_recording_bench soak: outside its bound (2 x gst-launch-1.0, or both under 64 KiB/min)\n");
        within = within && flat;
    }
    return within ? 0 : 1;
}
