// Whether the desktop program's process tree goes idle again after its main
// window was covered by another window and uncovered, against the minimal
// GTK + WebKitGTK program, which starts the bare stand-in server, under the
// same sequence, both showing the same pages on the same display in the same
// compositing mode (see bench/desktop_runs.h).
//
// One run: its server page finished loading; the pointer is put in the
// middle of the main window (both sides' windows sit at the display's top
// left corner) and the tree is left 10 s to settle; a window of another X
// client then covers the whole display for a while and goes again; the
// processor time of every thread of the tree is summed over the next
// minute. The pointer leaving and entering the main window is part of the
// sequence, as it is when a user's window passes over the program.
//
// Pairs alternate which side runs first, after one unmeasured run of each.
// Runs in a private network namespace (it re-executes itself through
// tests/tools/netns-run, so port 3416 is its own), on an X display of its
// own (Xvfb), with a private D-Bus session when none is given.
//
// Usage: exposure_bench [--pairs N] [--seconds S] [--cover-seconds C]
//        (defaults 7, 60 and 2)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "bench/bench_support.h"
#include "bench/desktop_runs.h"

// Xlib's macros (Status, Bool) clash with other names: it comes last.
#include <X11/Xlib.h>
#undef Bool
#undef Status

namespace {

namespace desk = bench::desktop;
using namespace std::chrono_literals;

struct Options {
    int pairs = bench::MIN_PAIRS;
    int seconds = 60;
    int cover_seconds = 2;
};

// A client of the display, for the pointer and the covering window.
class XClient {
public:
    explicit XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~XClient() {
        if (display_) XCloseDisplay(display_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    explicit operator bool() const { return display_ != nullptr; }

    void put_pointer(int x, int y) {
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }

    // Maps a window over the whole display, keeps it `shown`, then takes it
    // away again.
    void cover(std::chrono::seconds shown) {
        const int screen = DefaultScreen(display_);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(display_, screen);
        const Window window = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                                            static_cast<unsigned>(DisplayWidth(display_, screen)),
                                            static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent,
                                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display_, window);
        XSync(display_, False);
        std::this_thread::sleep_for(shown);
        XUnmapWindow(display_, window);
        XDestroyWindow(display_, window);
        XSync(display_, False);
    }

private:
    Display* display_;
};

// The tree's processor time after one cover and uncover, in % of a core.
std::optional<double> after_exposure(desk::Run& run, const std::string& display, const Options& options) {
    XClient x(display);
    if (!x) {
        std::fprintf(stderr, "exposure_bench: cannot open the display %s\n", display.c_str());
        return std::nullopt;
    }
    x.put_pointer(640, 400);
    std::this_thread::sleep_for(10s);
    x.cover(std::chrono::seconds(options.cover_seconds));
    const double percent = desk::cpu_percent(run.roots(), std::chrono::seconds(options.seconds));
    if (!run.intact()) return std::nullopt;
    std::fprintf(stderr, "exposure_bench: %s: %.3f %% of a core\n", desk::side_name(run.side()), percent);
    return percent;
}

}  // namespace

int main(int, char** argv) {
    desk::enter_private_network(argv, "TOVRANE_EXPOSURE_BENCH_NETNS");
    Options options;
    for (char** a = argv + 1; a[0] && a[1]; a += 2) {
        if (std::strcmp(a[0], "--pairs") == 0) options.pairs = std::atoi(a[1]);
        if (std::strcmp(a[0], "--seconds") == 0) options.seconds = std::max(1, std::atoi(a[1]));
        if (std::strcmp(a[0], "--cover-seconds") == 0) options.cover_seconds = std::max(1, std::atoi(a[1]));
    }
    if (options.pairs < bench::MIN_PAIRS) {
        std::fprintf(stderr, "usage: exposure_bench [--pairs N (%d or more)] [--seconds S] [--cover-seconds C]\n",
                     bench::MIN_PAIRS);
        return 2;
    }
    desk::TreeBench tree_bench("exposure_bench");
    if (!tree_bench.ready()) return 1;
    const auto figures = tree_bench.pairs(
        options.pairs, [&](desk::Run& run) { return after_exposure(run, tree_bench.display(), options); });
    if (!figures) return 1;
    bench::Pairs cpu;
    for (const auto& [program, reference] : *figures) cpu.add(program, reference);
    bench::print_ratio_line(
        "exposure_bench",
        fmt::format("CPU of the tree over the {} s after its main window was covered for {} s and uncovered",
                    options.seconds, options.cover_seconds),
        cpu, "% of a core");
    return 0;
}
