// The desktop portal (xdg-desktop-portal) on the session bus: what a Wayland
// session offers in place of X11's direct access to the screen and the
// keyboard.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::portal {

inline constexpr std::string_view SCREENSHOT = "org.freedesktop.portal.Screenshot";
inline constexpr std::string_view GLOBAL_SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts";

// Whether the session's portal offers `interface` now: it answers for the
// interface's "version". False without a session bus or a portal.
bool offers(std::string_view interface, std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct ScreenshotLimits {
    std::chrono::milliseconds timeout{10'000};
    std::size_t max_bytes = 256u << 20;
};

// A screenshot of the whole screen without asking the user: the image
// file's bytes as the portal wrote them. Some portals write every
// screenshot to one fixed path, so screenshots of this user's session are
// taken one at a time (a lock in the runtime folder), and the file is read
// and removed as soon as the portal answers. Only a regular file of our
// own is read, never through a link.
base::Result<std::string> take_screenshot(const ScreenshotLimits& limits = {});

}  // namespace platform::portal
