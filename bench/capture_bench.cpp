// Screen capture speed on a 2560x1440 display showing a photo-like picture:
// `capture_screen` (worker process, exchange, PNG) and the worker's start
// alone, the same capture in-process, and ImageMagick's `import -window root`
// as the reference, alternating, medians of 5.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <algorithm>
#include <cmath>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/process/process_info.h"
#include "platform/desktop/screen_capture.h"
#include "src/capture/system.h"
#include "src/capture/vodovuzez_capture_worker.h"
#include "bench/bench_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

using bench::median;

int run(std::vector<std::string> argv, bool quiet = true) {
    platform::Command cmd(argv.front());
    for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
    cmd.standard_input(platform::Stdio::null());
    if (quiet) cmd.standard_output(platform::Stdio::null()).standard_error(platform::Stdio::null());
    auto child = platform::spawn(std::move(cmd));
    if (!child) return -1;
    auto st = child->wait();
    return st ? st->code_or_signal() : -1;
}

// A private Xvfb at the bench's size; DISPLAY points at it while it runs.
struct Xvfb {
    pid_t pid = -1;
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2560x1440x24", "-nolisten", "tcp",
                     "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char buf[16] = {};
        const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        if (n > 0) ::setenv("DISPLAY", (":" + std::string(buf, std::size_t(n) - 1)).c_str(), 1);
    }
    ~Xvfb() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    platform::set_process_args(argc, argv);
    platform::prepare_process();
    tovrane::run_capture_worker_if_requested();

    const Xvfb xvfb;
    if (xvfb.pid <= 0) {
        std::fprintf(stderr, "capture_bench: cannot start Xvfb\n");
        return 1;
    }
    // A picture with the detail of a photo (smooth shapes and grain), so
    // PNG encoding does real work; shown by a window over the whole screen.
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "capture_bench: cannot open the display\n");
        return 1;
    }
    const int scr = DefaultScreen(dpy);
    const int width = DisplayWidth(dpy, scr), height = DisplayHeight(dpy, scr);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const ::Window win = XCreateWindow(dpy, RootWindow(dpy, scr), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect, &attrs);
    XMapWindow(dpy, win);
    char* data = static_cast<char*>(std::malloc(std::size_t(width) * height * 4));
    std::uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 28) - 8;
            const double v = std::sin(x / 97.0) + std::sin(y / 53.0) + std::sin((x + y) / 151.0);
            auto channel = [&](double phase) {
                return std::uint32_t(std::clamp(int(127 + 40 * (v + std::sin(phase + x / 311.0))) + grain, 0, 255));
            };
            const std::uint32_t pixel = (channel(0) << 16) | (channel(2) << 8) | channel(4);
            std::memcpy(data + (std::size_t(y) * width + x) * 4, &pixel, 4);
        }
    }
    XImage* picture = XCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, 0, data, width,
                                   height, 32, 0);
    XPutImage(dpy, win, DefaultGC(dpy, scr), picture, 0, 0, 0, 0, width, height);
    XSync(dpy, False);

    std::vector<double> ours, imports, in_process, starts;
    for (int i = 0; i < 5; ++i) {
        auto t = clock_type::now();
        auto png = tovrane::capture_screen();
        ours.push_back(ms_since(t));
        if (!png) {
            std::fprintf(stderr, "capture_bench: capture_screen failed: %s\n", png.error().c_str());
            return 1;
        }
        t = clock_type::now();
        run({"import", "-window", "root", "png:/dev/null"});
        imports.push_back(ms_since(t));

        t = clock_type::now();
        auto display = platform::capture::Display::open(platform::capture::Display::Mode::Worker);
        auto image = display->capture(display->screen());
        auto encoded = platform::capture::encode_png(*image);
        in_process.push_back(ms_since(t));

        // The worker alone: started, refused at once (no request), reaped.
        t = clock_type::now();
        run({"/proc/self/exe", tovrane::CAPTURE_WORKER_SWITCH, "0"});
        starts.push_back(ms_since(t));
    }
    // Peak memory of one real worker run, from its own rusage.
    long peak_kb = 0;
    bool worker_ok = false;
    {
        int in[2];
        if (::pipe(in) == 0) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::dup2(in[0], 0);
                const int null_fd = ::open("/dev/null", O_WRONLY);
                ::dup2(null_fd, 1);
                ::execl("/proc/self/exe", "capture-worker", tovrane::CAPTURE_WORKER_SWITCH, "1",
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(in[0]);
            (void)!::write(in[1], "capture\n", 8);
            ::close(in[1]);
            int status = 0;
            struct rusage usage {};
            ::wait4(pid, &status, 0, &usage);
            peak_kb = usage.ru_maxrss;
            worker_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    std::printf("capture 2560x1440: capture_screen %.0f ms (worker start %.0f ms), in-process %.0f ms, import %.0f ms, "
                "worker peak RSS %.0f MB%s\n",
                median(ours), median(starts), median(in_process), median(imports), peak_kb / 1024.0,
                worker_ok ? "" : " (worker run failed)");
    XDestroyImage(picture);
    XCloseDisplay(dpy);
    return 0;
}
