// platform/desktop: the user's desktop session: what it allows of capture and
// shortcuts, keyboard state, screen capture, the sleep inhibitor, opening
// URLs and files, one instance per user and the URL scheme.
//
// What the desktop session allows of screen capture and global shortcuts:
// an X11 display gives both; a Wayland session gives what its desktop
// portal offers: capture through its Screenshot, shortcuts through its
// GlobalShortcuts, each on its own. The reason names what is missing.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct ScreenCaptureCapabilities {
    std::string backend;  // "x11" or "wayland"
    bool supported = false;
    bool global_shortcut = false;
    bool macos_permissions = false;
    std::optional<std::string> reason;  // what is missing, when either is
};

// Read fresh on every call from XDG_SESSION_TYPE, WAYLAND_DISPLAY and
// DISPLAY, and in a Wayland session from the portal on the session bus;
// never fails.
ScreenCaptureCapabilities detect_screen_capture_session();

// Whether the session is a Wayland one (Xwayland's display does not count).
bool wayland_session();

}  // namespace platform
