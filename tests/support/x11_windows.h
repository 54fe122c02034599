// Finding, reading and closing top-level windows on the test display, and
// reading what the screen shows, straight through Xlib.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macro would hide our result type of the same name.
#undef Status

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class XDisplay {
public:
    XDisplay() : display_(XOpenDisplay(nullptr)) {}
    ~XDisplay() {
        if (display_) XCloseDisplay(display_);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return display_ != nullptr; }
    ::Display* get() const { return display_; }

    // The top-level window of process `pid` with the title `title`.
    std::optional<::Window> find_window(pid_t pid, const std::string& title) {
        std::optional<::Window> found;
        walk(DefaultRootWindow(display_), [&](::Window w) {
            if (!found && pid_of(w) == pid && title_of(w) == title) found = w;
        });
        return found;
    }

    struct Rect {
        int x = 0, y = 0;
        unsigned width = 0, height = 0;
    };

    // Where the window is on the screen.
    std::optional<Rect> geometry(::Window w) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display_, w, &attrs)) return std::nullopt;
        int x = 0, y = 0;
        ::Window child;
        XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return Rect{x, y, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height)};
    }

    // Asks the window to close, as a window manager's close button does.
    void request_close(::Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &event);
        XFlush(display_);
    }

    // The colour of one screen pixel as 0xRRGGBB.
    std::optional<std::uint32_t> pixel(int x, int y) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return std::nullopt;
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return static_cast<std::uint32_t>(p & 0xFFFFFF);
    }

private:
    template <class F>
    void walk(::Window w, F&& visit) {
        visit(w);
        ::Window root, parent;
        ::Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return;
        std::vector<::Window> list(children, children + n);
        if (children) XFree(children);
        for (auto c : list) walk(c, visit);
    }

    pid_t pid_of(::Window w) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                               &type, &format, &count, &after, &data) == Success &&
            data && count == 1) {
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data) XFree(data);
        return pid;
    }

    std::string title_of(::Window w) {
        char* name = nullptr;
        if (!XFetchName(display_, w, &name) || name == nullptr) return {};
        std::string out(name);
        XFree(name);
        return out;
    }

    ::Display* display_;
};

}  // namespace test_support
