// One call detector cycle's work (list the capture sessions over the
// detector's kept sound-server connection, then match them) with eight
// record clients on a private PulseAudio daemon, against the floor of any
// such cycle: one libpulse listing of the record streams on a context that
// is already connected.
//
// Each pair times a batch of cycles of each side, alternating which batch
// goes first; a side's figure is the median cycle of its batch.
#include <pulse/pulseaudio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/capture_sessions.h"
#include "platform/process/process.h"
#include "src/recording/microphone_detection.h"
#include "tests/support/pulse_daemon.h"
#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int PAIRS = 15;
constexpr int CYCLES_PER_BATCH = 20;
constexpr double LIMIT_MS = 20.0;
constexpr const char* CLIENTS[] = {"zoom", "discord", "slack", "teams", "dingtalk", "feishu", "wechat", "recorder"};

// A libpulse context connected once, listing the record streams on demand.
class PlainListing {
public:
    explicit PlainListing(const std::string& server)
        : loop_(pa_mainloop_new()), context_(pa_context_new(pa_mainloop_get_api(loop_), "bench")) {
        if (pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
               pa_context_get_state(context_) != PA_CONTEXT_READY) {
            pa_mainloop_iterate(loop_, 1, nullptr);
        }
    }
    ~PlainListing() {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_mainloop_free(loop_);
    }
    PlainListing(const PlainListing&) = delete;
    PlainListing& operator=(const PlainListing&) = delete;

    bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

    // The number of record streams, or -1 when the listing failed.
    int count() {
        Count counted;
        pa_operation* op = pa_context_get_source_output_info_list(context_, on_stream, &counted);
        if (!op) return -1;
        while (!counted.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
        }
        pa_operation_unref(op);
        return counted.done ? counted.streams : -1;
    }

private:
    struct Count {
        int streams = 0;
        bool done = false;
    };
    static void on_stream(pa_context*, const pa_source_output_info* info, int eol, void* data) {
        auto* counted = static_cast<Count*>(data);
        if (eol) counted->done = true;
        else if (info) ++counted->streams;
    }

    pa_mainloop* loop_;
    pa_context* context_;
};

template <class F>
double median_cycle_ms(F&& cycle) {
    std::vector<double> times;
    for (int i = 0; i < CYCLES_PER_BATCH; ++i) times.push_back(bench::time_ms(cycle));
    return bench::median(times);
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
    platform::CaptureSessionReader reader;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        auto sessions = reader.enumerate();
        if (sessions && sessions->size() == std::size(CLIENTS)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    PlainListing plain(daemon.server());
    // The daemon's own remapped source adds a stream of its own.
    if (!plain.ready() || plain.count() < static_cast<int>(std::size(CLIENTS))) {
        std::fprintf(stderr, "call_detection_cycle: the plain listing does not see the %zu clients\n", std::size(CLIENTS));
        return 1;
    }

    const tovrane::Allowlist allowlist = tovrane::load_call_allowlist();
    std::size_t calls = 0;
    bool failed = false;
    const auto cycle = [&] {
        auto sessions = reader.enumerate();
        if (!sessions) {
            failed = true;
            return;
        }
        calls = tovrane::collect_detected_calls(*sessions, static_cast<std::uint32_t>(::getpid()), allowlist).size();
    };
    const bench::Pairs pairs = bench::alternate(
        PAIRS, [&] { return median_cycle_ms(cycle); },
        [&] { return median_cycle_ms([&] { failed |= plain.count() < 0; }); });
    for (auto& c : clients) (void)c.kill();
    if (failed) {
        std::fprintf(stderr, "call_detection_cycle: a listing failed\n");
        return 1;
    }
    const double ours = bench::median(pairs.project);
    bench::print_ratio_line("call_detection_cycle",
                            fmt::format("{} record clients, {} calls: detector cycle against one libpulse listing on a "
                                        "connected context (median cycle of {} per side per pair)",
                                        std::size(CLIENTS), calls, CYCLES_PER_BATCH),
                            pairs, "ms", fmt::format("limit {:.0f} ms", LIMIT_MS));
    return ours < LIMIT_MS ? 0 : 1;
}

}  // namespace

int main() {
    const fs::path dir = test_support::neutral_temp_dir();
    const int code = run(dir);
    fs::remove_all(dir);
    return code;
}
