// platform/desktop: the user's desktop session: what it allows of capture and
// shortcuts, keyboard state, screen capture, the sleep inhibitor, opening
// URLs and files, one instance per user and the URL scheme.
//
// What the desktop session allows of screen capture and global shortcuts.
// Both need an X11 display: a Wayland session gives neither.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct ScreenCaptureCapabilities {
    std::string backend;  // "x11" or "wayland"
    bool supported = false;
    bool global_shortcut = false;
    bool macos_permissions = false;
    std::optional<std::string> reason;  // why not, when not supported
};

// Read fresh from XDG_SESSION_TYPE, WAYLAND_DISPLAY and DISPLAY on every
// call; never fails.
ScreenCaptureCapabilities detect_screen_capture_session();

}  // namespace platform
