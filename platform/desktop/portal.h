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
// file's bytes as the portal wrote them. Only the portal's own connection
// is heard, and only a regular file of our own is read, never through a
// link. Screenshots of this user's session are taken one at a time (a lock
// in the runtime folder). Some portals write every screenshot to one fixed
// name in a shared folder: once that name is known, an empty private file
// of ours is kept there between captures, so the portal writes into it and
// nobody else can plant the name; a screenshot found readable by others in
// a shared folder is refused. Elsewhere the file is removed after reading
// only where portals write (the temporary, runtime or pictures folder) and
// only when this capture produced it.
base::Result<std::string> take_screenshot(const ScreenshotLimits& limits = {});

}  // namespace platform::portal
