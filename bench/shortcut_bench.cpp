// What the shortcut listeners cost, and how soon a chord becomes an event,
// against two references:
//
// - a bare thread that only sleeps 25 ms in a loop: the floor any 25 ms
//   poll pays;
// - a listener that waits on the X server's raw key events (XInput2) and
//   wakes only when a key moves: what the same job costs without polling.
//
// Each side in turn runs alone for a window: 1 s to settle, 10 s in which
// its threads' processor time is read (from /proc/self/task/<tid>/schedstat),
// then (for the two listeners) the voice chord Shift+V is pressed through
// XTest ten times and the time until each press becomes an event is taken.
// Pairs alternate which side goes first. The project's figure is per
// listener (it runs two: the voice chord and the screen-capture key).
//
// Runs on an X display of its own (Xvfb with XTest and XInput2).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/files/fd.h"
#include "src/input/screen_capture_shortcut.h"
#include "src/input/shortcut_listener.h"
#include "src/input/voice_input_shortcut.h"
#include "bench/bench_support.h"
#include "bench/private_display.h"

// Xlib's macros (Status, Bool) would clash with our names: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Bool
#undef Status

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int PAIRS = bench::MIN_PAIRS;
constexpr auto WINDOW = 10s;
constexpr int PRESSES = 10;

pid_t this_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::uint64_t cpu_ns(pid_t tid) {
    std::ifstream in(fmt::format("/proc/self/task/{}/schedstat", tid));
    std::uint64_t ns = 0;
    in >> ns;
    return ns;
}

// When each awaited event arrived; shared by the sides' listeners.
class Arrivals {
public:
    void note() {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
        cv_.notify_all();
    }
    // When the `n`th event arrived; nothing after 2 s.
    std::optional<Clock::time_point> wait(std::size_t n) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, 2s, [&] { return times_.size() >= n; })) return std::nullopt;
        return times_[n - 1];
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return times_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> times_;
};

// The program's shortcut events, as its pages would get them.
class Events : public fw::AppHandle {
public:
    explicit Events(Arrivals& arrivals) : arrivals_(arrivals) {}
    base::Status emit(const std::string& event, const base::json::Json& payload) override {
        if (event == "voice-input-shortcut" && payload.value("state", "") == "Pressed") arrivals_.note();
        return {};
    }
    base::Status emit_to(const std::string&, const std::string& event, const base::json::Json& payload) override {
        return emit(event, payload);
    }
    void request_exit(int) override {}

private:
    Arrivals& arrivals_;
};

// One side while it runs: the threads whose time counts, and the events it
// reports.
class Side {
public:
    virtual ~Side() = default;
    virtual std::vector<pid_t> threads() = 0;
    virtual Arrivals* arrivals() { return nullptr; }
};

// The program's two polling listeners.
class PollingListeners : public Side {
public:
    PollingListeners() {
        auto tids = tids_;
        tovrane::input::shortcut_settings().spawn = [tids](std::function<void()> body) {
            return platform::spawn_thread({}, [tids, body = std::move(body)] {
                {
                    std::lock_guard lock(tids->mutex);
                    tids->list.push_back(this_tid());
                }
                body();
            });
        };
        auto events = std::make_shared<Events>(arrivals_);
        ok_ = tovrane::input::register_voice_input_shortcut(events, "Shift+V").ok() &&
              tovrane::input::register_screen_capture_shortcut(events, "F9").ok();
    }
    ~PollingListeners() override {
        tovrane::input::unregister_voice_input_shortcut();
        tovrane::input::stop_screen_capture_listener();
    }
    bool ok() const { return ok_; }
    std::vector<pid_t> threads() override {
        std::lock_guard lock(tids_->mutex);
        return tids_->list;
    }
    Arrivals* arrivals() override { return &arrivals_; }

private:
    struct Tids {
        std::mutex mutex;
        std::vector<pid_t> list;
    };
    std::shared_ptr<Tids> tids_ = std::make_shared<Tids>();
    Arrivals arrivals_;
    bool ok_ = false;
};

// A thread that sleeps 25 ms at a time and does nothing else.
class BareTimer : public Side {
public:
    BareTimer()
        : thread_([this] {
              tid_ = this_tid();
              while (running_) std::this_thread::sleep_for(25ms);
          }) {
        while (tid_ == 0) std::this_thread::sleep_for(1ms);
    }
    ~BareTimer() override {
        running_ = false;
        thread_.join();
    }
    std::vector<pid_t> threads() override { return {tid_}; }

private:
    std::atomic<bool> running_{true};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

// Waits on the X server for raw key events of every keyboard and notes each
// press of V while a Shift key is down.
class RawKeyListener : public Side {
public:
    RawKeyListener() : display_(XOpenDisplay(nullptr)) {
        int event = 0, error = 0, major = 2, minor = 0;
        if (!display_ || !XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
            XIQueryVersion(display_, &major, &minor) != Success) {
            return;
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        XSync(display_, False);
        shift_l_ = XKeysymToKeycode(display_, XK_Shift_L);
        shift_r_ = XKeysymToKeycode(display_, XK_Shift_R);
        v_ = XKeysymToKeycode(display_, XK_v);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        wake_read_.reset(fds[0]);
        wake_write_.reset(fds[1]);
        thread_ = std::thread([this] { listen(); });
        while (tid_ == 0) std::this_thread::sleep_for(1ms);
    }
    ~RawKeyListener() override {
        if (thread_.joinable()) {
            (void)!::write(wake_write_.get(), "x", 1);
            thread_.join();
        }
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return thread_.joinable(); }
    std::vector<pid_t> threads() override { return {tid_}; }
    Arrivals* arrivals() override { return &arrivals_; }

private:
    void listen() {
        tid_ = this_tid();
        for (;;) {
            while (XPending(display_) > 0) take_event();
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
        }
    }
    void take_event() {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode_ || !XGetEventData(display_, &e.xcookie)) {
            return;
        }
        const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
        const bool down = e.xcookie.evtype == XI_RawKeyPress;
        if (raw->detail == shift_l_ || raw->detail == shift_r_) shift_down_ = down;
        if (raw->detail == v_ && down && shift_down_) arrivals_.note();
        XFreeEventData(display_, &e.xcookie);
    }

    Display* display_;
    int opcode_ = 0;
    int shift_l_ = 0, shift_r_ = 0, v_ = 0;
    bool shift_down_ = false;
    platform::UniqueFd wake_read_, wake_write_;
    std::atomic<pid_t> tid_{0};
    Arrivals arrivals_;
    std::thread thread_;
};

struct Figures {
    double cpu_percent = 0;  // per thread that listens
    double latency_ms = 0;   // median press-to-event
};

// The window's figures for the side that runs now.
Figures measure(Side& side, Display* x) {
    std::this_thread::sleep_for(1s);
    const auto threads = side.threads();
    std::vector<std::uint64_t> start;
    for (pid_t t : threads) start.push_back(cpu_ns(t));
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(WINDOW);
    const double wall = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    double used = 0;
    for (std::size_t i = 0; i < threads.size(); ++i) used += static_cast<double>(cpu_ns(threads[i]) - start[i]);
    Figures f;
    f.cpu_percent = threads.empty() ? 0 : 100.0 * used / static_cast<double>(threads.size()) / wall;

    Arrivals* arrivals = side.arrivals();
    if (!arrivals) return f;
    const KeyCode shift = XKeysymToKeycode(x, XK_Shift_L);
    const KeyCode v = XKeysymToKeycode(x, XK_v);
    std::vector<double> latency;
    for (int i = 0; i < PRESSES; ++i) {
        const std::size_t next = arrivals->count() + 1;
        // Timed from the request: the event may arrive before the server's
        // acknowledgement reaches us.
        const auto sent = Clock::now();
        XTestFakeKeyEvent(x, shift, True, CurrentTime);
        XTestFakeKeyEvent(x, v, True, CurrentTime);
        XSync(x, False);
        if (auto got = arrivals->wait(next)) {
            latency.push_back(std::chrono::duration<double, std::milli>(*got - sent).count());
        }
        std::this_thread::sleep_for(60ms);
        XTestFakeKeyEvent(x, v, False, CurrentTime);
        XTestFakeKeyEvent(x, shift, False, CurrentTime);
        XSync(x, False);
        std::this_thread::sleep_for(60ms);
    }
    if (latency.size() != PRESSES) std::fprintf(stderr, "shortcut_bench: %zu of %d presses seen\n", latency.size(), PRESSES);
    f.latency_ms = bench::median(latency);
    return f;
}

}  // namespace

int main() {
    const bench::PrivateDisplay display;
    if (display.name().empty()) {
        std::fprintf(stderr, "shortcut_bench: cannot start Xvfb\n");
        return 1;
    }
    // The listeners open their own connections to the display in DISPLAY.
    ::setenv("DISPLAY", display.name().c_str(), 1);
    Display* x = XOpenDisplay(nullptr);
    if (!x) {
        std::fprintf(stderr, "shortcut_bench: cannot open the display\n");
        return 1;
    }

    bench::Pairs to_timer, to_raw_cpu, to_raw_latency;
    for (int pair = 0; pair < PAIRS; ++pair) {
        Figures polling, timer, raw;
        const auto run_polling = [&] {
            PollingListeners side;
            if (!side.ok()) throw std::runtime_error("the program's listeners did not start");
            polling = measure(side, x);
        };
        const auto run_timer = [&] {
            BareTimer side;
            timer = measure(side, x);
        };
        const auto run_raw = [&] {
            RawKeyListener side;
            if (!side.ok()) throw std::runtime_error("the XInput2 listener did not start");
            raw = measure(side, x);
        };
        try {
            bench::in_pair_order(pair, run_polling, run_timer, run_raw);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "shortcut_bench: %s\n", e.what());
            return 1;
        }
        to_timer.add(polling.cpu_percent, timer.cpu_percent);
        to_raw_cpu.add(polling.cpu_percent, raw.cpu_percent);
        to_raw_latency.add(polling.latency_ms, raw.latency_ms);
    }
    XCloseDisplay(x);

    bench::print_ratio_line("shortcut_bench", "idle CPU per polling listener against a bare 25 ms sleep loop", to_timer,
                            "% of a core");
    bench::print_ratio_line("shortcut_bench", "idle CPU per polling listener against an XInput2 raw-event listener",
                            to_raw_cpu, "% of a core");
    bench::print_ratio_line("shortcut_bench", "Shift+V press to event against an XInput2 raw-event listener",
                            to_raw_latency, "ms");
    return 0;
}
