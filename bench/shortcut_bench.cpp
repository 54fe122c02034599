// What the shortcut listeners cost while nothing happens, next to a bare
// thread that only sleeps 25 ms in a loop (the floor any 25 ms poll pays),
// and how soon a chord pressed through XTest becomes an event.
//
// Both listeners run for 60 s in windows of 10 s beside the bare timer; each
// window's CPU time per thread comes from /proc/self/task/{tid}/schedstat.
// Then the voice chord Shift+V is pressed 50 times.
//
// Needs an X display (DISPLAY) with the XTest extension.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/input/screen_capture_shortcut.h"
#include "src/input/voice_input_shortcut.h"

// Xlib's macros (Status, Bool) would clash with our names: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "bench/bench_support.h"
#undef Bool
#undef Status

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

pid_t this_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::uint64_t cpu_ns(pid_t tid) {
    std::ifstream in(fmt::format("/proc/self/task/{}/schedstat", tid));
    std::uint64_t ns = 0;
    in >> ns;
    return ns;
}

using bench::median;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Notes when each shortcut event arrives.
class Events : public fw::AppHandle {
public:
    base::Status emit(const std::string& event, const base::json::Json& payload) override {
        std::lock_guard lock(mutex_);
        if (event == "voice-input-shortcut") arrivals_.push_back({payload["state"].get<std::string>(), Clock::now()});
        cv_.notify_all();
        return {};
    }
    base::Status emit_to(const std::string&, const std::string& event, const base::json::Json& payload) override {
        return emit(event, payload);
    }
    void request_exit(int) override {}

    // When the `n`th voice event arrived; nothing after 2 s.
    std::optional<Clock::time_point> wait(std::size_t n) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, 2s, [&] { return arrivals_.size() >= n; })) return std::nullopt;
        return arrivals_[n - 1].second;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Clock::time_point>> arrivals_;
};

struct Tids {
    std::mutex mutex;
    std::vector<pid_t> listeners;
};

void press(Display* d, KeyCode shift, KeyCode v, bool down) {
    XTestFakeKeyEvent(d, shift, down, CurrentTime);
    XTestFakeKeyEvent(d, v, down, CurrentTime);
    XSync(d, False);
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "shortcut_bench: no X display\n");
        return 1;
    }
    auto tids = std::make_shared<Tids>();
    auto& settings = tovrane::input::shortcut_settings();
    settings.spawn = [tids](std::function<void()> body) {
        return platform::spawn_thread({}, [tids, body = std::move(body)] {
            {
                std::lock_guard lock(tids->mutex);
                tids->listeners.push_back(this_tid());
            }
            body();
        });
    };
    auto events = std::make_shared<Events>();
    if (!tovrane::input::register_voice_input_shortcut(events, "Shift+V") ||
        !tovrane::input::register_screen_capture_shortcut(events, "F9")) {
        std::fprintf(stderr, "shortcut_bench: the listeners did not start\n");
        return 1;
    }

    std::atomic<bool> timer_running{true};
    std::atomic<pid_t> timer_tid{0};
    std::thread timer([&] {
        timer_tid = this_tid();
        while (timer_running) std::this_thread::sleep_for(25ms);
    });
    while (timer_tid == 0) std::this_thread::sleep_for(1ms);

    std::vector<double> listener_pct;
    std::vector<double> timer_pct;
    for (int window = 0; window < 6; ++window) {
        std::vector<std::uint64_t> start;
        for (pid_t t : tids->listeners) start.push_back(cpu_ns(t));
        const std::uint64_t timer_start = cpu_ns(timer_tid);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(10s);
        const double wall = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        double sum = 0;
        for (std::size_t i = 0; i < start.size(); ++i) sum += static_cast<double>(cpu_ns(tids->listeners[i]) - start[i]);
        listener_pct.push_back(100.0 * sum / static_cast<double>(start.size()) / wall);
        timer_pct.push_back(100.0 * static_cast<double>(cpu_ns(timer_tid) - timer_start) / wall);
    }
    timer_running = false;
    timer.join();

    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode v = XKeysymToKeycode(display, XK_v);
    std::vector<double> latency_ms;
    std::size_t seen = 0;
    for (int i = 0; i < 50; ++i) {
        press(display, shift, v, true);
        const auto sent = Clock::now();
        auto got = events->wait(++seen);
        if (got) latency_ms.push_back(std::chrono::duration<double, std::milli>(*got - sent).count());
        std::this_thread::sleep_for(60ms);
        press(display, shift, v, false);
        if (!events->wait(++seen)) --seen;
        std::this_thread::sleep_for(60ms);
    }
    tovrane::input::unregister_voice_input_shortcut();
    tovrane::input::stop_screen_capture_listener();
    XCloseDisplay(display);

    const double x = median(listener_pct);
    const double y = median(timer_pct);
    std::printf("shortcut poll: %.3f%% of one core per listener (bare 25 ms timer %.3f%%); key-to-event p50 %.1f ms, "
                "p95 %.1f ms\n",
                x, y, percentile(latency_ms, 0.5), percentile(latency_ms, 0.95));
    std::printf("(listener minus timer %.3f points; %zu of 50 presses seen)\n", x - y, latency_ms.size());
    return 0;
}
