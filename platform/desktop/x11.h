// The one way the desktop code of this folder includes Xlib. Xlib names
// its constants and two of its types as macros (None, True, False, Success,
// Always, Bool, Status), which stand in for every later word of that
// spelling, our own result type `Status` and enumerators named `None` among
// them. Here the headers are read once, and the macros become constants
// and types that keep to C++'s scopes. For the X11 code of this folder
// (and the tests' own X helpers): no product header includes it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace platform::x11_macros {
inline constexpr unsigned long NONE = None;
inline constexpr int TRUE_VALUE = True;
inline constexpr int FALSE_VALUE = False;
inline constexpr int SUCCESS = Success;
inline constexpr int ALWAYS = Always;
using XlibBool = Bool;
using XlibStatus = Status;
}  // namespace platform::x11_macros

#undef None
#undef True
#undef False
#undef Success
#undef Always
#undef Bool
#undef Status

// Xlib's own spellings, as constants in the global scope where its calls
// expect them.
inline constexpr unsigned long None = platform::x11_macros::NONE;
inline constexpr int True = platform::x11_macros::TRUE_VALUE;
inline constexpr int False = platform::x11_macros::FALSE_VALUE;
inline constexpr int Success = platform::x11_macros::SUCCESS;
inline constexpr int Always = platform::x11_macros::ALWAYS;
using XlibBool = platform::x11_macros::XlibBool;
using XlibStatus = platform::x11_macros::XlibStatus;
