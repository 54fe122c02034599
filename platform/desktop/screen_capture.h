// Screen capture on X11: the monitors (RandR), the top-level windows the
// window manager lists, images of screen rectangles as 8-bit RGBA, and PNG
// encoding (png_encode.cpp) and decoding (png_decode.cpp). Every rectangle is in root-window (physical)
// pixels.
//
// X keeps no contents of covered windows: a window's capture is its frame's
// rectangle of the screen, so whatever covers it shows too.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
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

// Storage that its writer fills whole: growing it leaves the new bytes
// unset instead of zeroing them first, a pass over the whole image saved.
template <class T>
struct UnsetAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PixelBytes = std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>;

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelBytes pixels;  // width * 4 * height bytes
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

// The deflate level of our PNG files, chosen by measuring a page of text
// and panels and a noisy photograph at 1920x1080: the lowest level whose
// files stay within a fifth of ImageMagick's RGB PNG of the same pixels on
// both (level 5 is 23 % larger on the page), and libdeflate's own default.
inline constexpr int PNG_DEFLATE_LEVEL = 6;

// The image as a PNG file: 8-bit RGBA, not interlaced, one IDAT chunk. Each
// row gets the filter of least absolute byte sum (libpng's default
// choice), and the rows are deflated whole by libdeflate.
base::Result<std::string> encode_png(const RgbaImage& image);

// Whether a PNG file's header says 8-bit RGBA, not interlaced (its IHDR
// chunk checked whole): a file we may pass on as our own encoding would
// have it.
bool is_rgba8_png(std::string_view png);

// A PNG file of any colour type and depth as 8-bit RGBA.
base::Result<RgbaImage> decode_png(std::string_view png);

}  // namespace platform::capture
