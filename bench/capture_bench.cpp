// Screen capture at 1920x1080 on a display of the bench's own, showing in
// turn three pictures: a page of text and panels (what a desktop mostly
// shows), a smooth photograph under fine grain, and a noisy photograph
// (random-noise tiles over a gradient, which compresses poorly).
// `tovrane-ipc capture_screen` (the worker process, the exchange, the PNG
// and its JSON answer, written to a file) runs against ImageMagick's
// `import -window root` (an RGB PNG) and against `scrot`, each writing its
// PNG to a file.
// Pairs alternate which side runs first; each line gives the min and median
// of the per-pair ratios (ours / theirs) of wall time, CPU time and peak
// memory, and the size of our PNG against theirs, one line per picture and
// reference. Once per picture, before timing, the files are compared: ours
// must be an 8-bit RGBA PNG with exactly the pixels of import's and scrot's.
//
// Each run's figures are its own: the bench starts every run through a
// fresh exec of itself (`--measure`), which starts the program and waits
// for it. A child's peak resident set starts at its parent's, so a program
// started straight from the bench would carry whatever the bench holds;
// the fresh exec holds only a few pages. `--hold-mb N` makes the bench hold
// N MiB more, to show that the figures do not move with it.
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

// A smooth photograph: soft shapes under fine grain.
void fill_smooth_photo(char* pixels) {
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

// A photograph that compresses poorly: a gradient over the whole screen
// under tiles of random noise, each tile with a strength of its own, as a
// detailed photograph taken in low light looks.
void fill_noisy_photo(char* pixels) {
    constexpr int TILE = 24;
    std::uint32_t seed = 2024;
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int ty = 0; ty < HEIGHT; ty += TILE) {
        for (int tx = 0; tx < WIDTH; tx += TILE) {
            const int strength = 8 + int(next() >> 26);  // 8 to 71
            for (int y = ty; y < std::min(HEIGHT, ty + TILE); ++y) {
                for (int x = tx; x < std::min(WIDTH, tx + TILE); ++x) {
                    const int base[3] = {x * 255 / WIDTH, y * 255 / HEIGHT, (x + y) * 255 / (WIDTH + HEIGHT)};
                    std::uint32_t rgb = 0;
                    for (const int b : base) {
                        const int noise = int(next() >> 24) % (2 * strength + 1) - strength;
                        rgb = (rgb << 8) | std::uint32_t(std::clamp(b + noise, 0, 255));
                    }
                    put_pixel(pixels, x, y, rgb);
                }
            }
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

// Our answer's PNG, when it is an 8-bit RGBA PNG byte array (written to
// ours.png for the comparisons).
std::optional<std::string> our_png(const fs::path& dir) {
    const auto png = bytes_of_answer(read_file(dir / "answer.json"));
    if (!png || png->size() < 26 || png->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        std::fprintf(stderr, "capture_bench: the answer is not a PNG byte array\n");
        return std::nullopt;
    }
    if ((*png)[24] != 8 || (*png)[25] != 6) {
        std::fprintf(stderr, "capture_bench: the PNG is not 8-bit RGBA\n");
        return std::nullopt;
    }
    std::ofstream(dir / "ours.png", std::ios::binary) << *png;
    return png;
}

// ImageMagick finds no pixel of ours that differs from the reference's.
bool same_pixels(const fs::path& dir, const fs::path& reference) {
    const auto compared = bench::run_measured({"compare", "-metric", "AE", (dir / "ours.png").string(),
                                               reference.string(), "null:"},
                                              "", (dir / "compare.txt").string());
    const std::string differing = read_file(dir / "compare.txt");
    if (!compared.ok || differing != "0") {
        std::fprintf(stderr, "capture_bench: the pictures differ from %s (%s pixels)\n", reference.c_str(),
                     differing.c_str());
        return false;
    }
    return true;
}

// ---- runs measured in a fresh exec

constexpr const char* MEASURE_SWITCH = "--measure";

// The fresh exec's part: runs the program with its output into `out` and
// prints what it measured on one line.
int measure_mode(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::vector<std::string> program(argv + 3, argv + argc);
    const auto m = bench::run_measured(program, argv[2]);
    std::printf("%d %.3f %.3f %.3f\n", m.ok ? 1 : 0, m.wall_ms, m.cpu_ms, m.peak_mb);
    return 0;
}

// Runs `program` through a fresh exec of the bench, with its output into
// `out`: its own wall time, CPU time and peak resident set.
bench::Measured measured(const std::vector<std::string>& program, const std::string& out, const fs::path& dir) {
    std::vector<std::string> hop = {"/proc/self/exe", MEASURE_SWITCH, out};
    hop.insert(hop.end(), program.begin(), program.end());
    const std::string figures = (dir / "measured.txt").string();
    bench::Measured m;
    if (!bench::run_measured(hop, figures).ok) return m;
    int ok = 0;
    if (std::sscanf(read_file(figures).c_str(), "%d %lf %lf %lf", &ok, &m.wall_ms, &m.cpu_ms, &m.peak_mb) != 4) {
        return bench::Measured{};
    }
    m.ok = ok == 1;
    return m;
}

struct Picture {
    const char* name;
    Fill fill;
};

struct Reference {
    const char* name;  // as the line names it
    std::vector<std::string> argv;
    fs::path png;
};

// One side's figures over the pairs.
struct Figures {
    std::vector<double> wall, cpu, peak;
    void add(const bench::Measured& m) {
        wall.push_back(m.wall_ms);
        cpu.push_back(m.cpu_ms);
        peak.push_back(m.peak_mb);
    }
};

std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> out;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
        if (theirs[i] > 0) out.push_back(ours[i] / theirs[i]);
    }
    return out;
}

void print_line(const Picture& picture, const Reference& reference, const Figures& ours, const Figures& theirs,
                std::size_t our_size, std::size_t their_size, int pairs) {
    const auto min = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); };
    const auto wall = ratios(ours.wall, theirs.wall);
    const auto cpu = ratios(ours.cpu, theirs.cpu);
    const auto peak = ratios(ours.peak, theirs.peak);
    std::printf("capture_bench %dx%d %s, tovrane-ipc capture_screen vs %s: wall ratio min %.2f median %.2f (%.0f ms "
                "vs %.0f ms), CPU ratio min %.2f median %.2f (%.0f ms vs %.0f ms), peak RSS ratio min %.2f median "
                "%.2f (%.1f MiB vs %.1f MiB), PNG size ratio %.2f (%zu vs %zu bytes), pairs %d\n",
                WIDTH, HEIGHT, picture.name, reference.name, min(wall), bench::median(wall), bench::median(ours.wall),
                bench::median(theirs.wall), min(cpu), bench::median(cpu), bench::median(ours.cpu),
                bench::median(theirs.cpu), min(peak), bench::median(peak), bench::median(ours.peak),
                bench::median(theirs.peak), their_size ? double(our_size) / double(their_size) : 0.0, our_size,
                their_size, pairs);
    std::fflush(stdout);
}

// Times one picture in pairs and prints its lines; false when a run failed
// or the pictures disagree.
bool measure(const Picture& picture, int pairs, const fs::path& dir) {
    ::Display* dpy = show_picture(picture.fill);
    if (!dpy) {
        std::fprintf(stderr, "capture_bench: cannot show the picture\n");
        return false;
    }
    const std::string ipc_tool = std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-ipc";
    const std::string answer = (dir / "answer.json").string();
    const std::vector<Reference> references = {
        // RGB, as ours is RGBA: left to itself, import writes a palette
        // file wherever a picture has few colours.
        {"import -window root", {"import", "-window", "root", "png24:" + (dir / "import.png").string()},
         dir / "import.png"},
        {"scrot", {"scrot", "--overwrite", "--silent", (dir / "scrot.png").string()}, dir / "scrot.png"},
    };
    const auto ours = [&] { return measured({ipc_tool, "capture_screen"}, answer, dir); };
    const auto theirs = [&](const Reference& r) { return measured(r.argv, "", dir); };

    // The first runs warm the caches and give the pictures to compare.
    bool ok = ours().ok;
    const auto png = ok ? our_png(dir) : std::nullopt;
    ok = ok && png;
    for (const auto& r : references) ok = ok && theirs(r).ok && same_pixels(dir, r.png);
    if (!ok) {
        std::fprintf(stderr, "capture_bench: the first runs of %s failed or disagreed\n", picture.name);
        XCloseDisplay(dpy);
        return false;
    }
    Figures our_figures;
    std::vector<Figures> their_figures(references.size());
    bool failed = false;
    for (int i = 0; i < pairs && !failed; ++i) {
        bench::Measured a, b, c;
        bench::in_pair_order(i, [&] { a = ours(); }, [&] { b = theirs(references[0]); },
                             [&] { c = theirs(references[1]); });
        failed = !a.ok || !b.ok || !c.ok;
        our_figures.add(a);
        their_figures[0].add(b);
        their_figures[1].add(c);
    }
    if (failed) {
        std::fprintf(stderr, "capture_bench: a run failed\n");
    } else {
        for (std::size_t r = 0; r < references.size(); ++r) {
            std::error_code ec;
            const auto their_size = static_cast<std::size_t>(fs::file_size(references[r].png, ec));
            print_line(picture, references[r], our_figures, their_figures[r], png->size(), ec ? 0 : their_size,
                       pairs);
        }
    }
    XCloseDisplay(dpy);
    return !failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], MEASURE_SWITCH) == 0) return measure_mode(argc, argv);
    int pairs = DEFAULT_PAIRS;
    std::size_t hold_mb = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hold-mb") == 0 && i + 1 < argc) {
            hold_mb = std::strtoul(argv[++i], nullptr, 10);
        } else {
            pairs = std::max(bench::MIN_PAIRS, std::atoi(argv[i]));
        }
    }
    // Memory the bench holds (and has touched) while it measures.
    std::vector<char> held(hold_mb << 20, 1);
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
            if (hold_mb > 0) std::printf("capture_bench: the bench holds %zu MiB more\n", held.size() >> 20);
            bool ok = true;
            for (const Picture& picture : {Picture{"page of text and panels", fill_page},
                                           Picture{"smooth photograph", fill_smooth_photo},
                                           Picture{"noisy photograph", fill_noisy_photo}}) {
                ok = measure(picture, pairs, dir) && ok;
            }
            code = ok ? 0 : 1;
        }
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return code;
}
