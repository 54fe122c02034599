// Finding, reading and closing top-level windows on the test display, and
// reading what the screen shows, straight through Xlib.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/x11.h"

namespace test_support {

class XDisplay {
public:
    XDisplay() : display_(XOpenDisplay(nullptr)) {
        // Windows of other programs come and go while we walk the tree; a
        // query about one that just went is no reason to end the test.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
    ~XDisplay() {
        if (display_) XCloseDisplay(display_);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return display_ != nullptr; }
    ::Display* get() const { return display_; }

    // The top-level window of process `pid` with the title `title` (and,
    // when given, the class name `res_name`).
    std::optional<::Window> find_window(pid_t pid, const std::string& title, const std::string& res_name = "") {
        std::optional<::Window> found;
        walk(DefaultRootWindow(display_), [&](::Window w) {
            if (!found && pid_of(w) == pid && title_of(w) == title && (res_name.empty() || class_of(w) == res_name)) {
                found = w;
            }
        });
        return found;
    }

    // The processes that show a window titled `title` of class `res_name`.
    std::vector<pid_t> pids_with_window(const std::string& title, const std::string& res_name) {
        std::vector<pid_t> pids;
        walk(DefaultRootWindow(display_), [&](::Window w) {
            if (title_of(w) != title || class_of(w) != res_name) return;
            const pid_t pid = pid_of(w);
            if (pid > 0 && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
        });
        return pids;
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

    // A window of process `pid` whose class name (the first part of
    // WM_CLASS) is `res_name`: how a status icon shows up in a tray host.
    std::optional<::Window> find_window_of_class(pid_t pid, const std::string& res_name) {
        std::optional<::Window> found;
        walk(DefaultRootWindow(display_), [&](::Window w) {
            if (!found && pid_of(w) == pid && class_of(w) == res_name) found = w;
        });
        return found;
    }

    // Whether process `pid` shows a popup menu: menus open a moment after
    // the click that asks for them, later still on a busy machine.
    bool popup_menu_shown(pid_t pid) {
        bool shown = false;
        walk(DefaultRootWindow(display_), [&](::Window w) {
            if (!shown && pid_of(w) == pid && viewable(w)) shown = has_type(w, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
        });
        return shown;
    }

    // The active window, as the window manager says; 0 when none is.
    ::Window active_window() {
        Atom actual;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        ::Window active = 0;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False),
                               0, 1, False, XA_WINDOW, &actual, &format, &count, &after, &data) == Success &&
            data != nullptr && count == 1) {
            active = *reinterpret_cast<const unsigned long*>(data);
        }
        if (data) XFree(data);
        return active;
    }

    // The active window when it is a dialog of process `pid`, so keys typed
    // next reach it; 0 otherwise.
    ::Window active_dialog(pid_t pid) {
        const ::Window active = active_window();
        const bool dialog =
            active != 0 && pid_of(active) == pid && viewable(active) && has_type(active, "_NET_WM_WINDOW_TYPE_DIALOG");
        return dialog ? active : 0;
    }

    // Whether the window is mapped and every one of its ancestors is, so it
    // can be seen.
    bool viewable(::Window w) {
        XWindowAttributes attrs;
        return XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable;
    }

    bool selection_owned(const char* name) {
        return XGetSelectionOwner(display_, XInternAtom(display_, name, False)) != None;
    }

    // The colour of one screen pixel as 0xRRGGBB.
    std::optional<std::uint32_t> pixel(int x, int y) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return std::nullopt;
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return static_cast<std::uint32_t>(p & 0xFFFFFF);
    }

    // How many pixels of the window's area, as the screen shows it, `match`
    // accepts (colours as 0xRRGGBB).
    template <class F>
    std::size_t count_pixels(::Window w, F&& match) {
        auto g = geometry(w);
        if (!g || g->width == 0 || g->height == 0) return 0;
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), g->x, g->y, g->width, g->height, AllPlanes,
                                  ZPixmap);
        if (image == nullptr) return 0;
        std::size_t n = 0;
        for (unsigned y = 0; y < g->height; ++y) {
            for (unsigned x = 0; x < g->width; ++x) {
                if (match(static_cast<std::uint32_t>(XGetPixel(image, static_cast<int>(x), static_cast<int>(y)) & 0xFFFFFF))) ++n;
            }
        }
        XDestroyImage(image);
        return n;
    }

    // The window's area as the screen shows it, row by row (0xRRGGBB).
    std::vector<std::uint32_t> area_pixels(::Window w) {
        std::vector<std::uint32_t> out;
        count_pixels(w, [&](std::uint32_t p) {
            out.push_back(p);
            return false;
        });
        return out;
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

    // Whether the window's _NET_WM_WINDOW_TYPE names `type`.
    bool has_type(::Window w, const char* type) {
        const Atom wanted = XInternAtom(display_, type, False);
        Atom actual;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), 0, 8, False, XA_ATOM,
                               &actual, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            const auto* atoms = reinterpret_cast<const unsigned long*>(data);
            found = std::find(atoms, atoms + count, wanted) != atoms + count;
        }
        if (data) XFree(data);
        return found;
    }

    std::string class_of(::Window w) {
        XClassHint hint{};
        if (!XGetClassHint(display_, w, &hint)) return {};
        std::string out = hint.res_name ? hint.res_name : "";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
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
