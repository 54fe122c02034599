/*
 * Reads monitors, windows and pixels from an X server and hands them out as plain structs and RGBA
 * bytes. Display::open picks a mode that decides how failures show: in Worker mode an error
 * handler stores the latest X error in a process-wide variable, and Impl::check syncs with the
 * server and turns it into a failed call. A capture is clipped to the screen, tried through shared
 * memory in Worker mode, and otherwise fetched with XGetImage; both ways end in to_rgba. Windows
 * can vanish between two requests, so the window queries drop such errors before the next call
 * could report them as its own.
 */
#include "platform/desktop/screen_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "platform/desktop/x11.h"

namespace platform::capture {
namespace {

// A worker process has no toolkit: X errors become failed calls instead of
// Xlib's default, which ends the process.
std::atomic<int> LAST_X_ERROR{0};

// Xlib ignores the returned value. When several errors arrive before a check, the last one's code
// remains.
int record_x_error(::Display*, XErrorEvent* event) {
    LAST_X_ERROR.store(event->error_code);
    return 0;
}

struct XFree_ {
    void operator()(void* p) const {
        if (p) XFree(p);
    }
};
template <class T>
using XPtr = std::unique_ptr<T, XFree_>;

struct ImageDestroy {
    void operator()(XImage* image) const {
        if (image) XDestroyImage(image);
    }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroy>;

// Shifts and widths of a visual's colour masks, to read any true-colour layout.
struct Channel {
    // Lowest set bit of the mask and the number of bits set in it; both stay 0 for an empty mask,
    // which then reads as 0.
    unsigned shift = 0;
    unsigned bits = 0;
    explicit Channel(unsigned long mask) {
        if (mask == 0) return;
        shift = static_cast<unsigned>(std::countr_zero(mask));
        bits = static_cast<unsigned>(std::popcount(mask));
    }
    // Scales a channel to 8 bits. With mask 0xf800 the shift is 11 and the width 5: a value of 31
    // gives 31 * 255 / 31 = 255, and 16 gives 131. A 10-bit channel drops its two low bits
    // instead, so 1023 gives 255.
    std::uint8_t read(unsigned long pixel) const {
        if (bits == 0) return 0;
        const unsigned long value = (pixel >> shift) & ((1ul << bits) - 1);
        if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
        return static_cast<std::uint8_t>((value * 255) / ((1ul << bits) - 1));
    }
};

// The output rows are packed at width * 4 bytes, while the source rows advance by bytes_per_line,
// which may include padding. The pixel storage starts unset, so both loops must write all four
// bytes of a pixel.
RgbaImage to_rgba(XImage* image) {
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(image->width);
    out.height = static_cast<std::uint32_t>(image->height);
    out.pixels.resize(std::size_t{out.width} * 4 * out.height);
    const Channel red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
    const bool fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
    std::uint8_t* dst = out.pixels.data();
    // The usual 24-bit true-colour layout: one word per pixel, blue in its
    // low byte, turned into red, green, blue, opaque (a loop the compiler
    // turns into vector code).
    if (fast && image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff) {
        const auto width = static_cast<std::size_t>(image->width);
        for (int y = 0; y < image->height; ++y) {
            const char* src = image->data + std::size_t(y) * image->bytes_per_line;
            std::uint8_t* row = dst + std::size_t(y) * width * 4;
            for (std::size_t x = 0; x < width; ++x) {
                std::uint32_t word;
                std::memcpy(&word, src + x * 4, 4);
                // The word 0x00112233 becomes 0xff332211, stored low byte first as 11 22 33 ff:
                // red, green, blue, opaque. Green already sits in the right byte and only red and
                // blue change places.
                const std::uint32_t rgba = ((word >> 16) & 0xffu) | (word & 0xff00u) | ((word & 0xffu) << 16) | 0xff000000u;
                std::memcpy(row + x * 4, &rgba, 4);
            }
        }
        return out;
    }
    // Other layouts go through the channel masks. A 32-bit, low-byte-first image can still be read
    // a word at a time; XGetPixel handles the remaining depths and byte orders at the price of a
    // call per pixel.
    for (int y = 0; y < image->height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t(y) * image->bytes_per_line;
        for (int x = 0; x < image->width; ++x) {
            unsigned long pixel;
            if (fast) {
                std::uint32_t word;
                std::memcpy(&word, row + std::size_t(x) * 4, 4);
                pixel = word;
            } else {
                pixel = XGetPixel(image, x, y);
            }
            *dst++ = red.read(pixel);
            *dst++ = green.read(pixel);
            *dst++ = blue.read(pixel);
            *dst++ = 255;
        }
    }
    return out;
}

// Works on half-open edges in 64 bits, because x + width can exceed 32 bits. On a 1920 wide
// screen, x = -10 with width 100 gives left 0 and right 90, so width 90. A rectangle that merely
// touches the screen's edge, or has no area, gives none.
std::optional<Rect> clip(const Rect& rect, const Rect& screen) {
    const std::int64_t left = std::max<std::int64_t>(rect.x, screen.x);
    const std::int64_t top = std::max<std::int64_t>(rect.y, screen.y);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width,
                                                      std::int64_t{screen.x} + screen.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height,
                                                       std::int64_t{screen.y} + screen.height);
    if (right <= left || bottom <= top) return std::nullopt;
    return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

}  // namespace

// Owns the connection. `dpy` stays null when opening fails, and the destructor allows for that.
struct Display::Impl {
    ::Display* dpy = nullptr;
    Mode mode = Mode::Shared;
    Window root = 0;
    Rect screen;

    ~Impl() {
        if (dpy) XCloseDisplay(dpy);
    }

    // Worker mode: flushes the requests sent so far and reports an X error
    // that one of them caused.
    base::Status check(std::string_view what) {
        // Requests are buffered and their errors arrive later, so without this round trip an error
        // could surface in some later call. False keeps queued events in place.
        XSync(dpy, False);
        // Reading and clearing in one step keeps an error from being reported twice.
        const int code = LAST_X_ERROR.exchange(0);
        if (code == 0) return {};
        char text[128] = {};
        XGetErrorText(dpy, code, text, sizeof text);
        return base::err(fmt::format("{} failed: {}", what, text));
    }

    // Reads a property of 32-bit items. Xlib hands these over as an array of C long, whatever the
    // size of long, which is why callers pass unsigned long as T. A result can be non-null with
    // `count` 0, so callers must check both.
    template <class T>
    XPtr<T> property(Window window, const char* name, Atom type, unsigned long& count) {
        // True looks the atom up without creating it; a name the server has not seen cannot be a
        // property of any window.
        const Atom atom = XInternAtom(dpy, name, True);
        count = 0;
        if (atom == None) return nullptr;
        Atom actual_type = None;
        int actual_format = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // The length is in 32-bit units, so up to 4 MiB of property data is read.
        if (XGetWindowProperty(dpy, window, atom, 0, 1 << 20, False, type, &actual_type, &actual_format, &count,
                               &after, &data) != Success) {
            return nullptr;
        }
        XPtr<T> owned(reinterpret_cast<T*>(data));
        // A missing property still returns Success, with type None, and a property of another type
        // returns its real type without data. Clearing `count` keeps callers from trusting a
        // length that belongs to neither.
        if (actual_type != type || actual_format != 32) {
            count = 0;
            return nullptr;
        }
        return owned;
    }

    // The pixels are read straight out of the shared segment, before it is
    // detached.
    std::optional<RgbaImage> shm_capture(const Rect& r) {
        // An empty result here or below is no final failure: capture() falls back to XGetImage.
        if (mode != Mode::Worker || !XShmQueryExtension(dpy)) return std::nullopt;
        const int scr = DefaultScreen(dpy);
        XShmSegmentInfo info{};
        ImagePtr image(XShmCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, nullptr,
                                       &info, r.width, r.height));
        if (!image) return std::nullopt;
        // Sized from bytes_per_line, not from the width, as the server may pad its rows. 0600
        // keeps other users out of the pixels.
        info.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        if (info.shmid < 0) return std::nullopt;
        info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        // Marked for removal at once: the segment goes when both sides detach,
        // even if we die in between.
        shmctl(info.shmid, IPC_RMID, nullptr);
        // Tested after the removal mark, so a segment that could not be mapped is still freed.
        if (info.shmaddr == reinterpret_cast<char*>(-1)) return std::nullopt;
        info.readOnly = False;
        // XShmAttach returns before the server has tried it. The check waits for the answer, which
        // can be a refusal even though the extension is present, for instance when the server runs
        // on another machine.
        bool ok = XShmAttach(dpy, &info) && check("XShmAttach");
        ok = ok && XShmGetImage(dpy, root, image.get(), r.x, r.y, AllPlanes) && check("XShmGetImage");
        // Sent even when the attach failed; the error this may cause is awaited by the sync and
        // then cleared, so the next check does not report it.
        XShmDetach(dpy, &info);
        XSync(dpy, False);
        LAST_X_ERROR.store(0);
        std::optional<RgbaImage> out;
        // Must come before shmdt: the image's data pointer leads into the segment, and to_rgba
        // copies from it.
        if (ok) out = to_rgba(image.get());
        shmdt(info.shmaddr);
        image->data = nullptr;
        return out;
    }

    // Climbs from a client window to its ancestor directly below the root, which is the window
    // manager's frame if there is one. If a query fails, the last window reached is returned. The
    // depth limit ends the walk even if the tree changes under it.
    Window frame_of(Window window) {
        Window current = window;
        for (int depth = 0; depth < 64; ++depth) {
            Window root_ret = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(dpy, current, &root_ret, &parent, &children, &count)) return current;
            if (children) XFree(children);
            if (parent == 0 || parent == root) return current;
            current = parent;
        }
        return current;
    }
};

Display::Display(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Display::Display(Display&&) noexcept = default;
Display& Display::operator=(Display&&) noexcept = default;
Display::~Display() = default;

// The error handler belongs to the whole process and is set before connecting, so it covers the
// connection's first requests. The screen's size is read once here and kept.
base::Result<Display> Display::open(Mode mode) {
    auto impl = std::make_unique<Impl>();
    impl->mode = mode;
    if (mode == Mode::Worker) XSetErrorHandler(record_x_error);
    impl->dpy = XOpenDisplay(nullptr);
    if (!impl->dpy) return base::err(std::string("Cannot open the X display"));
    const int scr = DefaultScreen(impl->dpy);
    impl->root = RootWindow(impl->dpy, scr);
    impl->screen = Rect{0, 0, static_cast<std::uint32_t>(DisplayWidth(impl->dpy, scr)),
                        static_cast<std::uint32_t>(DisplayHeight(impl->dpy, scr))};
    return Display(std::move(impl));
}

Rect Display::screen() const { return impl_->screen; }

// True asks RandR for active monitors alone. Entries without an area are skipped, and if nothing
// is left the whole screen stands in as one primary monitor.
base::Result<std::vector<MonitorInfo>> Display::monitors() {
    std::vector<MonitorInfo> out;
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(impl_->dpy, &event_base, &error_base)) {
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(impl_->dpy, impl_->root, True, &count);
        for (int i = 0; i < count; ++i) {
            const auto& m = list[i];
            if (m.width <= 0 || m.height <= 0) continue;
            out.push_back({Rect{m.x, m.y, static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)},
                           m.primary != 0});
        }
        if (list) XRRFreeMonitors(list);
    }
    if (out.empty()) out.push_back({impl_->screen, true});
    return out;
}

// The result can be smaller than `rect`, since the part outside the screen is cut off and not
// padded.
base::Result<RgbaImage> Display::capture(const Rect& rect) {
    const auto r = clip(rect, impl_->screen);
    if (!r) return base::err(std::string("The capture rectangle lies outside the screen"));
    if (auto image = impl_->shm_capture(*r)) return std::move(*image);
    ImagePtr image(XGetImage(impl_->dpy, impl_->root, r->x, r->y, r->width, r->height, AllPlanes, ZPixmap));
    if (impl_->mode == Mode::Worker) {
        // Checked before the null test, so the caller gets X's own message where there is one.
        if (auto st = impl_->check("XGetImage"); !st) return base::err(st.error());
    }
    if (!image) return base::err(std::string("XGetImage failed"));
    return to_rgba(image.get());
}

// A window id of 0 in the property means that no window is active.
std::optional<unsigned long> Display::active_window() {
    unsigned long count = 0;
    auto data = impl_->property<unsigned long>(impl_->root, "_NET_ACTIVE_WINDOW", XA_WINDOW, count);
    if (!data || count == 0 || data.get()[0] == 0) return std::nullopt;
    return data.get()[0];
}

std::optional<std::uint32_t> Display::window_pid(unsigned long window) {
    unsigned long count = 0;
    auto data = impl_->property<unsigned long>(window, "_NET_WM_PID", XA_CARDINAL, count);
    // The property read waits for its reply, so an error from a vanished window has been recorded
    // by now. Cleared here, it does not spoil a later check; the caller gets no pid.
    LAST_X_ERROR.store(0);
    if (!data || count == 0) return std::nullopt;
    return static_cast<std::uint32_t>(data.get()[0]);
}

base::Result<Rect> Display::window_frame(unsigned long window) {
    const Window frame = impl_->frame_of(window);
    XWindowAttributes attrs{};
    const bool ok = XGetWindowAttributes(impl_->dpy, frame, &attrs) != 0;
    if (auto st = impl_->check("XGetWindowAttributes"); !st) return base::err(st.error());
    if (!ok) return base::err(std::string("XGetWindowAttributes failed"));
    // X reports the width and height without the border, while x and y mark the border's outer
    // corner. A width of 800 with a border of 2 gives 804.
    const auto border = static_cast<std::uint32_t>(attrs.border_width) * 2;
    return Rect{attrs.x, attrs.y, static_cast<std::uint32_t>(attrs.width) + border,
                static_cast<std::uint32_t>(attrs.height) + border};
}

// Lists windows from bottom to top. `stacking` is the index in the list as read, so a window
// skipped later leaves a gap in the numbers and the order still holds.
base::Result<std::vector<WindowInfo>> Display::windows() {
    std::vector<Window> ids;
    unsigned long count = 0;
    if (auto data = impl_->property<unsigned long>(impl_->root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW, count)) {
        ids.assign(data.get(), data.get() + count);
    } else {
        // No window manager list: the viewable top-level windows, bottom to top.
        Window root_ret = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(impl_->dpy, impl_->root, &root_ret, &parent, &children, &n)) {
            return base::err(std::string("XQueryTree failed"));
        }
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes attrs{};
            // Override-redirect windows, such as menus and tooltips, bypass the window manager and
            // are left out.
            if (XGetWindowAttributes(impl_->dpy, children[i], &attrs) && attrs.map_state == IsViewable &&
                !attrs.override_redirect) {
                ids.push_back(children[i]);
            }
        }
        if (children) XFree(children);
        LAST_X_ERROR.store(0);
    }
    const auto active = active_window();
    const Atom hidden = XInternAtom(impl_->dpy, "_NET_WM_STATE_HIDDEN", True);
    const Atom wm_state = XInternAtom(impl_->dpy, "WM_STATE", True);
    std::vector<WindowInfo> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        WindowInfo info;
        info.id = ids[i];
        info.stacking = static_cast<std::int32_t>(i);
        info.focused = active && *active == ids[i];
        info.pid = window_pid(ids[i]);
        unsigned long n = 0;
        // `minimized` stays empty if neither property can be read, which keeps "unknown" apart
        // from "no".
        if (auto states = impl_->property<unsigned long>(ids[i], "_NET_WM_STATE", XA_ATOM, n)) {
            info.minimized = hidden != None && std::find(states.get(), states.get() + n, hidden) != states.get() + n;
        }
        // Consulted when _NET_WM_STATE did not say hidden. WM_STATE's type is the atom of the same
        // name, hence `wm_state` as the type, and its first item is the state; its answer replaces
        // the earlier one.
        if (!info.minimized.value_or(false) && wm_state != None) {
            if (auto state = impl_->property<unsigned long>(ids[i], "WM_STATE", wm_state, n); state && n > 0) {
                info.minimized = state.get()[0] == IconicState;
            }
        }
        // Errors from the property reads above must go first, or window_frame's check would blame
        // them on its own request and drop the window.
        LAST_X_ERROR.store(0);
        auto frame = window_frame(ids[i]);
        if (!frame) continue;  // the window went away while we looked
        info.frame = *frame;
        out.push_back(info);
    }
    return out;
}

}  // namespace platform::capture
