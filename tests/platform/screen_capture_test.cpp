// Captures of the test display, through shared memory (worker mode) and
// through plain XGetImage (shared mode), encoded as PNG: the file decodes to
// exactly what an X image of the screen shows.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None
#undef Bool

#include "platform/desktop/screen_capture.h"
#include "tests/platform/png_decode.h"
#include "tests/support/wait.h"

namespace {

namespace cap = platform::capture;
using namespace std::chrono_literals;

// A window without decorations showing a pattern of distinct colours.
class PatternWindow {
public:
    // The window must be viewable before the pattern is drawn: X may discard what is drawn into an
    // unmapped window, and nothing here redraws it later. The display is borrowed and has to stay
    // open until the destructor has run.
    PatternWindow(::Display* dpy, int x, int y, unsigned width, unsigned height) : dpy_(dpy) {
        const int scr = DefaultScreen(dpy_);
        XSetWindowAttributes attrs{};
        // Keeps a window manager from moving or framing the window, so the pattern lies exactly at
        // x, y.
        attrs.override_redirect = True;
        window_ = XCreateWindow(dpy_, RootWindow(dpy_, scr), x, y, width, height, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect, &attrs);
        XMapRaised(dpy_, window_);
        XSync(dpy_, False);
        (void)test_support::wait_until([this] { return viewable(); }, std::chrono::seconds(5), std::chrono::milliseconds(10));
        // Comes from malloc because XDestroyImage frees the pixel data along with the image.
        auto* data = static_cast<char*>(std::malloc(std::size_t{width} * height * 4));
        for (unsigned row = 0; row < height; ++row) {
            for (unsigned col = 0; col < width; ++col) {
                // Red follows the column, green the row and blue mixes both, so a shifted or
                // transposed capture differs. Column 10, row 5 gives red 70, green 15 and blue 15,
                // that is 0x460f0f.
                const std::uint32_t pixel = ((col * 7) & 0xff) << 16 | ((row * 3) & 0xff) << 8 | ((col ^ row) & 0xff);
                reinterpret_cast<std::uint32_t*>(data)[std::size_t{row} * width + col] = pixel;
            }
        }
        XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, scr), DefaultDepth(dpy_, scr), ZPixmap, 0, data,
                                     width, height, 32, 0);
        XPutImage(dpy_, window_, DefaultGC(dpy_, scr), image, 0, 0, 0, 0, width, height);
        XDestroyImage(image);
        // Waits until the server has drawn the pattern, so a capture over another connection finds
        // it.
        XSync(dpy_, False);
    }
    ~PatternWindow() {
        XDestroyWindow(dpy_, window_);
        XSync(dpy_, False);
    }
    bool viewable() const {
        XWindowAttributes attrs{};
        return XGetWindowAttributes(dpy_, window_, &attrs) && attrs.map_state == IsViewable;
    }

private:
    ::Display* dpy_;
    ::Window window_ = 0;
};

// What the screen shows in `rect`, read with Xlib alone (24-bit colour).
std::vector<std::uint8_t> screen_pixels(::Display* dpy, const cap::Rect& rect) {
    // The rectangle must lie wholly on the screen, as XGetImage fails with BadMatch otherwise.
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), rect.x, rect.y, rect.width, rect.height, AllPlanes, ZPixmap);
    std::vector<std::uint8_t> out;
    if (!image) return out;
    // The shifts below take red from bits 16 to 23, which holds only for this mask.
    EXPECT_EQ(image->red_mask, 0xff0000ul);
    for (unsigned y = 0; y < rect.height; ++y) {
        for (unsigned x = 0; x < rect.width; ++x) {
            const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            // Written as RGBA with full alpha, the layout the decoded PNG is compared in: 0x460f0f
            // becomes 70, 15, 15, 255.
            out.insert(out.end(), {std::uint8_t(pixel >> 16), std::uint8_t(pixel >> 8), std::uint8_t(pixel), 255});
        }
    }
    XDestroyImage(image);
    return out;
}

TEST(ScreenCapturePng, DecodesToWhatTheScreenShowsInBothModes) {
    ::Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    {
        // Lives in an inner block so that its destructor runs before XCloseDisplay.
        const PatternWindow pattern(dpy, 37, 23, 301, 207);
        ASSERT_TRUE(pattern.viewable()) << "the pattern window never showed";
        const cap::Rect whole{0, 0, static_cast<std::uint32_t>(DisplayWidth(dpy, DefaultScreen(dpy))),
                              static_cast<std::uint32_t>(DisplayHeight(dpy, DefaultScreen(dpy)))};
        // An odd rectangle over the pattern's edge, and one that reaches past
        // the screen's corner (the capture keeps the part on the screen).
        const cap::Rect odd{30, 20, 101, 77};
        // On a 1280x1024 screen this starts at 1275, 1021, so only 5x3 of the 40x40 pixels exist.
        const cap::Rect past{static_cast<std::int32_t>(whole.width) - 5, static_cast<std::int32_t>(whole.height) - 3,
                             40, 40};
        const cap::Rect past_visible{past.x, past.y, 5, 3};
        // The pattern must be on the screen, or a blank screen would match.
        const auto under_pattern = screen_pixels(dpy, odd);
        ASSERT_FALSE(under_pattern.empty());
        std::set<std::uint32_t> colours;
        for (std::size_t i = 0; i + 4 <= under_pattern.size(); i += 4) {
            colours.insert(std::uint32_t{under_pattern[i]} << 16 | std::uint32_t{under_pattern[i + 1]} << 8 |
                           under_pattern[i + 2]);
        }
        // The rectangle spans columns 30 to 130 and rows 20 to 96, and the pattern starts at 37,
        // 23. They share 94x74 pixels, each of its own colour, so 100 is far below the 6956
        // expected.
        ASSERT_GT(colours.size(), 100u) << "the pattern is not on the screen";
        for (const auto mode : {cap::Display::Mode::Worker, cap::Display::Mode::Shared}) {
            auto display = cap::Display::open(mode);
            ASSERT_TRUE(display.ok()) << display.error();
            // Each pair holds the rectangle asked for and the part that should come back.
            for (const auto& [asked, shown] : {std::pair{whole, whole}, {odd, odd}, {past, past_visible}}) {
                SCOPED_TRACE(testing::Message() << (mode == cap::Display::Mode::Worker ? "worker " : "shared ")
                                                << asked.width << "x" << asked.height);
                auto image = display->capture(asked);
                ASSERT_TRUE(image.ok()) << image.error();
                auto png = cap::encode_png(*image);
                ASSERT_TRUE(png.ok()) << png.error();
                auto decoded = test_support::decode_png(*png);
                ASSERT_TRUE(decoded.ok()) << decoded.error();
                EXPECT_EQ(decoded->width, shown.width);
                EXPECT_EQ(decoded->height, shown.height);
                // Reads the screen anew for each capture, with the clipped rectangle because Xlib
                // would refuse the one past the corner.
                EXPECT_TRUE(decoded->pixels == screen_pixels(dpy, shown));
            }
        }
    }
    XCloseDisplay(dpy);
}

}  // namespace
