// Screen capture on X11: the monitors (RandR), the top-level windows the
// window manager lists, images of screen rectangles as 8-bit RGBA, and PNG
// encoding (png_encode.cpp). Every rectangle is in root-window (physical)
// pixels.
//
// X keeps no contents of covered windows: a window's capture is its frame's
// rectangle of the screen, so whatever covers it shows too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::capture {

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool contains(std::int64_t px, std::int64_t py) const {
        return x <= px && px < std::int64_t{x} + width && y <= py && py < std::int64_t{y} + height;
    }
    bool operator==(const Rect&) const = default;
};

struct MonitorInfo {
    Rect rect;
    bool primary = false;
};

struct WindowInfo {
    unsigned long id = 0;
    Rect frame;                              // clipped to the screen
    std::optional<std::uint32_t> pid;        // _NET_WM_PID
    std::optional<std::int32_t> stacking;    // 0 = bottom-most
    std::optional<bool> minimized;
    bool focused = false;                    // the window manager's active window
};

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * 4 * height bytes
};

// One connection to the display named by DISPLAY.
//
// `Mode::Worker` is for a process of its own: it installs an error handler
// that turns X errors into failed calls and may use MIT-SHM. `Mode::Shared`
// is for a process whose toolkit owns Xlib's error handler: it sends only
// requests that cannot fail (the root window, rectangles clipped to it, no
// shared memory), so no X error can reach that handler.
class Display {
public:
    enum class Mode { Worker, Shared };
    static base::Result<Display> open(Mode mode);
    Display(Display&&) noexcept;
    Display& operator=(Display&&) noexcept;
    ~Display();

    // In RandR's order; without RandR the root window is the one monitor.
    base::Result<std::vector<MonitorInfo>> monitors();
    base::Result<RgbaImage> capture(const Rect& rect);

    // Worker mode only: the window manager's view of the top-level windows.
    std::optional<unsigned long> active_window();
    base::Result<std::vector<WindowInfo>> windows();
    base::Result<Rect> window_frame(unsigned long window);
    std::optional<std::uint32_t> window_pid(unsigned long window);

    Rect screen() const;

private:
    struct Impl;
    explicit Display(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The image as a PNG file: 8-bit RGBA, not interlaced. Each row gets the
// filter of least absolute byte sum (libpng's default choice), and the rows
// are deflated at zlib's default level in `bands` bands of consecutive rows,
// side by side (0: one band per core). Every band but the last ends with a
// full flush, so the bands join into one zlib stream that any decoder reads.
base::Result<std::string> encode_png(const RgbaImage& image, unsigned bands = 0);

// A PNG file of any colour type and depth as 8-bit RGBA.
base::Result<RgbaImage> decode_png(std::string_view png);

}  // namespace platform::capture
