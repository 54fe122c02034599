#include "platform/desktop/display_session.h"

#include <cstdlib>
#include <string_view>

#include "platform/desktop/portal.h"

namespace platform {
namespace {

std::string_view env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
}

// What a Wayland session lacks, by what its portal offers.
std::optional<std::string> wayland_reason(bool capture, bool shortcuts) {
    if (capture && shortcuts) return std::nullopt;
    if (capture) return "Global shortcuts need the desktop portal's GlobalShortcuts, which this session does not offer";
    if (shortcuts) return "Screen capture needs the desktop portal's Screenshot, which this session does not offer";
    return "Screen capture and global shortcuts need an X11 session";
}

}  // namespace

// An explicit session type wins; without one, a Wayland socket name says
// the session is Wayland even when an X display (Xwayland) is offered too.
bool wayland_session() {
    const auto type = env("XDG_SESSION_TYPE");
    if (type == "wayland") return true;
    if (type == "x11") return false;
    return !env("WAYLAND_DISPLAY").empty();
}

ScreenCaptureCapabilities detect_screen_capture_session() {
    ScreenCaptureCapabilities caps;
    if (wayland_session()) {
        // Xwayland shows no Wayland window and hears no key typed into one:
        // only the desktop portal reaches them.
        caps.backend = "wayland";
        caps.supported = portal::offers(portal::SCREENSHOT);
        caps.global_shortcut = portal::offers(portal::GLOBAL_SHORTCUTS);
        caps.reason = wayland_reason(caps.supported, caps.global_shortcut);
        return caps;
    }
    caps.backend = "x11";
    if (env("DISPLAY").empty()) {
        caps.reason = "No X display is available";
        return caps;
    }
    caps.supported = true;
    caps.global_shortcut = true;
    return caps;
}

}  // namespace platform
