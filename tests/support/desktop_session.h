// A desktop on the test display for the time of one test: a window manager
// (openbox), so windows can be activated and focused as a user would, and
// optionally a tray host (trayer) that embeds status icons. Both end with
// the fixture. Also the pointer and keyboard through xdotool.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/wait.h"
#include "tests/support/x11_windows.h"

namespace test_support {

// Runs xdotool with `args` and waits for it; true when it succeeded.
inline bool xdotool(std::initializer_list<std::string> args) {
    platform::Command cmd("xdotool");
    for (const auto& a : args) cmd.arg(a);
    cmd.standard_output(platform::Stdio::null()).standard_error(platform::Stdio::null());
    auto child = platform::spawn(std::move(cmd));
    if (!child) return false;
    auto status = child->wait();
    return status && status->success();
}

// Activates `w` (the window manager gives it the focus), then types `keys`.
inline bool press_keys_in(::Window w, const std::string& keys) {
    return xdotool({"windowactivate", "--sync", std::to_string(w)}) && xdotool({"key", "--clearmodifiers", keys});
}

// Clicks `button` at the centre of `area`.
inline bool click_at(const XDisplay::Rect& area, int button = 1) {
    return xdotool({"mousemove", std::to_string(area.x + static_cast<int>(area.width / 2)),
                    std::to_string(area.y + static_cast<int>(area.height / 2)), "click", std::to_string(button)});
}

// Waits until `shown` holds on the display, or `limit` has passed.
template <class F>
bool wait_on_display(F shown, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    XDisplay x;
    return wait_until([&] { return shown(x); }, limit);
}

// Waits until process `pid` shows a popup menu, so keys typed next reach it.
inline bool wait_for_popup_menu(pid_t pid) {
    return wait_on_display([pid](XDisplay& x) { return x.popup_menu_shown(pid); });
}

// Waits until a dialog of process `pid`, other than `earlier`, is the
// active window, and returns it (0 when none came).
inline ::Window wait_for_active_dialog(pid_t pid, ::Window earlier = 0) {
    ::Window found = 0;
    wait_on_display([&](XDisplay& x) {
        found = x.active_dialog(pid);
        return found != 0 && found != earlier;
    });
    return found != earlier ? found : 0;
}

class DesktopSession {
public:
    explicit DesktopSession(bool with_tray) {
        XDisplay x;
        if (!x.ok()) return;
        wm_ = start({"openbox", "--sm-disable"});
        // A window manager owns the selection "WM_S{screen}" while it runs.
        ok_ = wm_ && wait([&] { return x.selection_owned("WM_S0"); });
        if (ok_ && with_tray) {
            tray_ = start({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "24",
                           "--SetDockType", "true"});
            ok_ = tray_ && wait([&] { return x.selection_owned("_NET_SYSTEM_TRAY_S0"); });
        }
    }

    ~DesktopSession() {
        stop(tray_);
        stop(wm_);
        // Let the display settle before the next test takes it.
        XDisplay x;
        if (x.ok()) {
            wait([&] { return !x.selection_owned("_NET_SYSTEM_TRAY_S0") && !x.selection_owned("WM_S0"); });
        }
    }

    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ok() const { return ok_; }

private:
    static std::optional<platform::Child> start(std::vector<std::string> argv) {
        platform::Command cmd(argv.front());
        for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
        cmd.standard_output(platform::Stdio::null()).standard_error(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        if (!child) return std::nullopt;
        return std::move(*child);
    }

    static void stop(std::optional<platform::Child>& child) {
        if (!child) return;
        (void)child->kill();
        (void)child->wait();
        child.reset();
    }

    template <class F>
    static bool wait(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return wait_until(done, limit);
    }

    std::optional<platform::Child> wm_;
    std::optional<platform::Child> tray_;
    bool ok_ = false;
};

}  // namespace test_support
