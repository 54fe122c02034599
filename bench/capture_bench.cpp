// Screen capture at 1920x1080 on a display of the bench's own, showing in
// turn two pictures, a page of text and panels (what a desktop mostly shows)
// and a noisy photograph: `tovrane-ipc capture_screen` (the worker process, the
// exchange, the PNG and its JSON answer, written to a file) against
// ImageMagick's `import -window root` (its PNG, written to a file). Pairs
// alternate which side runs first; the line gives the min and median of the
// per-pair ratios (ours / import) of wall time, CPU time and peak memory,
// one line per picture. Once per picture, before timing, both files are
// compared: ours must be an 8-bit RGBA
// PNG with exactly the pixels of import's.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/private_display.h"

namespace {

namespace fs = std::filesystem;

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr int DEFAULT_PAIRS = 9;

using Fill = void (*)(char* pixels);

void put_pixel(char* pixels, int x, int y, std::uint32_t rgb) {
    std::memcpy(pixels + (std::size_t(y) * WIDTH + x) * 4, &rgb, 4);
}

// A photograph: smooth shapes under grain, so PNG encoding does real work.
void fill_photo(char* pixels) {
    std::uint32_t seed = 12345;
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 28) - 8;
            const double v = std::sin(x / 97.0) + std::sin(y / 53.0) + std::sin((x + y) / 151.0);
            auto channel = [&](double phase) {
                return std::uint32_t(std::clamp(int(127 + 40 * (v + std::sin(phase + x / 311.0))) + grain, 0, 255));
            };
            put_pixel(pixels, x, y, (channel(0) << 16) | (channel(2) << 8) | channel(4));
        }
    }
}

void fill_rect(char* pixels, int x0, int y0, int w, int h, std::uint32_t rgb) {
    for (int y = std::max(0, y0); y < std::min(HEIGHT, y0 + h); ++y) {
        for (int x = std::max(0, x0); x < std::min(WIDTH, x0 + w); ++x) put_pixel(pixels, x, y, rgb);
    }
}

// Lines of words in a small bitmap face (each letter a fixed 5x7 pattern
// from a set of 26) inside the box.
void fill_text(char* pixels, int x0, int y0, int w, int h, std::uint32_t& seed, std::uint32_t ink) {
    for (int line = y0 + 6; line + 9 < y0 + h; line += 16) {
        int x = x0 + 8;
        while (x + 40 < x0 + w) {
            seed = seed * 1664525u + 1013904223u;
            const int letters = 2 + int(seed >> 29);
            for (int l = 0; l < letters; ++l, x += 7) {
                seed = seed * 1664525u + 1013904223u;
                const std::uint32_t face = 0x9E3779B1u * (1 + (seed >> 27) % 26);
                for (int bit = 0; bit < 35; ++bit) {
                    if ((face >> (bit % 32)) & 1u) put_pixel(pixels, x + bit % 5, line + bit / 5, ink);
                }
            }
            x += 6;
        }
    }
}

// A page of an application: a header bar, a side panel with a list, cards
// of text with borders on a light background.
void fill_page(char* pixels) {
    std::uint32_t seed = 777;
    fill_rect(pixels, 0, 0, WIDTH, HEIGHT, 0xf7f7f8);
    fill_rect(pixels, 0, 0, WIDTH, 56, 0x1f2937);
    fill_text(pixels, 16, 14, 600, 30, seed, 0xffffff);
    fill_rect(pixels, 0, 56, 300, HEIGHT - 56, 0xeceef1);
    fill_text(pixels, 8, 70, 280, HEIGHT - 80, seed, 0x374151);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            const int x = 330 + col * 520, y = 80 + row * 330;
            fill_rect(pixels, x, y, 490, 300, 0xd1d5db);
            fill_rect(pixels, x + 1, y + 1, 488, 298, 0xffffff);
            fill_rect(pixels, x + 1, y + 1, 488, 36, 0xe0e7ff);
            fill_text(pixels, x + 4, y + 8, 480, 28, seed, 0x3730a3);
            fill_text(pixels, x + 4, y + 44, 480, 250, seed, 0x111827);
        }
    }
}

// Shows the picture `fill` draws in a window over the whole screen, on a
// connection of its own that stays open so the window stays.
::Display* show_picture(Fill fill) {
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return nullptr;
    const int scr = DefaultScreen(dpy);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const ::Window win = XCreateWindow(dpy, RootWindow(dpy, scr), 0, 0, WIDTH, HEIGHT, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect, &attrs);
    XMapWindow(dpy, win);
    XSync(dpy, False);
    char* data = static_cast<char*>(std::malloc(std::size_t(WIDTH) * HEIGHT * 4));
    fill(data);
    XImage* picture = XCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, 0, data, WIDTH,
                                   HEIGHT, 32, 0);
    XPutImage(dpy, win, DefaultGC(dpy, scr), picture, 0, 0, 0, 0, WIDTH, HEIGHT);
    XDestroyImage(picture);
    XSync(dpy, False);
    return dpy;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The answer's JSON array of byte values, back as bytes.
std::optional<std::string> bytes_of_answer(const std::string& text) {
    if (text.size() < 2 || text.front() != '[') return std::nullopt;
    std::string out;
    unsigned value = 0;
    bool digits = false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            value = value * 10 + unsigned(c - '0');
            digits = true;
            if (value > 255) return std::nullopt;
        } else if ((c == ',' || c == ']') && digits) {
            out.push_back(static_cast<char>(value));
            value = 0;
            digits = false;
            if (c == ']') return text.substr(i + 1) == "\n" ? std::optional(out) : std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Ours is an 8-bit RGBA PNG, and ImageMagick finds no pixel that differs
// from import's.
bool same_picture(const fs::path& dir) {
    const auto png = bytes_of_answer(read_file(dir / "answer.json"));
    if (!png || png->size() < 26 || png->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        std::fprintf(stderr, "capture_bench: the answer is not a PNG byte array\n");
        return false;
    }
    if ((*png)[24] != 8 || (*png)[25] != 6) {
        std::fprintf(stderr, "capture_bench: the PNG is not 8-bit RGBA\n");
        return false;
    }
    std::ofstream(dir / "ours.png", std::ios::binary) << *png;
    const auto compared = bench::run_measured({"compare", "-metric", "AE", (dir / "ours.png").string(),
                                        (dir / "import.png").string(), "null:"},
                                       "", (dir / "compare.txt").string());
    const std::string differing = read_file(dir / "compare.txt");
    if (!compared.ok || differing != "0") {
        std::fprintf(stderr, "capture_bench: the pictures differ (%s pixels)\n", differing.c_str());
        return false;
    }
    return true;
}


struct Picture {
    const char* name;
    Fill fill;
};

// Times one picture in pairs and prints its line; false when a run failed
// or the two pictures disagree.
bool measure(const Picture& picture, int pairs, const fs::path& dir) {
    ::Display* dpy = show_picture(picture.fill);
    if (!dpy) {
        std::fprintf(stderr, "capture_bench: cannot show the picture\n");
        return false;
    }
    const std::string ipc_tool = std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-ipc";
    const std::string answer = (dir / "answer.json").string();
    const std::string import_png = (dir / "import.png").string();
    const auto ours = [&] { return bench::run_measured({ipc_tool, "capture_screen"}, answer); };
    const auto theirs = [&] { return bench::run_measured({"import", "-window", "root", "png:" + import_png}); };
    bool ok = false;
    // The first runs warm the caches and give the pictures to compare.
    if (ours().ok && theirs().ok && same_picture(dir)) {
        std::vector<double> wall, cpu, peak, our_ms, import_ms;
        bool failed = false;
        for (int i = 0; i < pairs && !failed; ++i) {
            bench::Measured a, b;
            bench::in_pair_order(i, [&] { a = ours(); }, [&] { b = theirs(); });
            failed = !a.ok || !b.ok;
            wall.push_back(a.wall_ms / b.wall_ms);
            cpu.push_back(a.cpu_ms / b.cpu_ms);
            peak.push_back(a.peak_mb / b.peak_mb);
            our_ms.push_back(a.wall_ms);
            import_ms.push_back(b.wall_ms);
        }
        if (failed) {
            std::fprintf(stderr, "capture_bench: a run failed\n");
        } else {
            const auto min = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
            std::printf("capture_bench %dx%d %s, tovrane-ipc capture_screen vs import -window root: wall ratio min "
                        "%.2f median %.2f (%.0f ms vs %.0f ms), CPU ratio min %.2f median %.2f, peak RSS "
                        "ratio min %.2f median %.2f, pairs %d\n",
                        WIDTH, HEIGHT, picture.name, min(wall), bench::median(wall), bench::median(our_ms),
                        bench::median(import_ms), min(cpu), bench::median(cpu), min(peak), bench::median(peak),
                        pairs);
            ok = true;
        }
    } else {
        std::fprintf(stderr, "capture_bench: the first runs of %s failed or disagreed\n", picture.name);
    }
    XCloseDisplay(dpy);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(7, std::atoi(argv[1])) : DEFAULT_PAIRS;
    char dir_template[] = "/tmp/capture-bench-XXXXXX";
    if (!::mkdtemp(dir_template)) {
        std::fprintf(stderr, "capture_bench: cannot make a temporary folder\n");
        return 1;
    }
    const fs::path dir = dir_template;
    int code = 1;
    {
        const bench::PrivateDisplay display;
        if (display.name().empty()) {
            std::fprintf(stderr, "capture_bench: cannot start the display\n");
        } else {
            ::setenv("DISPLAY", display.name().c_str(), 1);
            bool ok = true;
            for (const Picture& picture : {Picture{"page of text and panels", fill_page},
                                           Picture{"noisy photograph", fill_photo}}) {
                ok = measure(picture, pairs, dir) && ok;
            }
            code = ok ? 0 : 1;
        }
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return code;
}
