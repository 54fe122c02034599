// Screen capture for the pages: what the worker captures (the monitor under
// the program's own window in front, else the window in front, else the
// primary monitor), the `capture_screen` command that runs the worker, and
// the folder picker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "webview/app_handle.h"
#include "platform/desktop/screen_capture.h"

namespace tovrane {

inline constexpr std::string_view SYSTEM_TARGET = "tovrane::system";

base::Result<std::string> encode_capture_png(const platform::capture::RgbaImage& image);

// The worker's choice of image for the parent `parent_pid`, as PNG bytes.
base::Result<std::string> capture_focused_window(std::uint32_t parent_pid);

// In a Wayland session, where no program sees another's windows: the
// desktop portal's screenshot of the whole screen, as PNG bytes of 8-bit
// RGBA like every other capture.
base::Result<std::string> capture_portal_screen();

inline constexpr std::string_view CAPTURE_UNAVAILABLE = "screen_memory_unavailable";

// The small worker program beside ours when it is there (it loads only
// what capturing needs), else ourselves in the worker mode.
inline constexpr const char* CAPTURE_WORKER_PROGRAM = "tovrane-capture-worker";
std::string capture_worker_program();

struct CaptureScreenTimings {
    std::chrono::milliseconds timeout{10'000};  // from the moment the permit is held
};

// The `capture_screen` command: the PNG bytes, or "screen_memory_unavailable"
// (the session offers no capture: nothing is started), "screen_memory_capture_busy",
// "screen_memory_cancelled", "screen_memory_capture_timeout" or
// "screen_memory_capture_failed". Blocks its thread for the exchange.
base::Result<std::string> capture_screen(const CaptureScreenTimings& timings = {});

// The bytes as a JSON array text ("[137,80,...]"), written straight into
// one string so a large image costs no JSON tree.
std::string byte_array_json(std::string_view bytes);

// Shows the folder chooser and waits for it: the chosen path, none when the
// user cancelled, "Failed to receive folder selection" when the chooser
// went away unanswered, "Selected folder path is not valid UTF-8".
base::Result<std::optional<std::string>> pick_folder_dialog(fw::AppHandle& app);

}  // namespace tovrane
