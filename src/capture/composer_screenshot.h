// The composer screenshot: the monitor that shows window "main", taken
// inside the program, with the program's own windows kept out of it when
// the page asks. On X11 keeping a window out of a capture means unmapping
// it for the moment of the capture; it comes back where it was, and "main"
// gets the focus back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "webview/app_handle.h"

namespace tovrane {

inline constexpr std::string_view COMPOSER_TARGET = "tovrane::composer_screenshot";

struct ComposerTimings {
    // Lets the windows below the unmapped ones repaint before the capture.
    std::chrono::milliseconds settle{150};
};

// True while one composer screenshot runs.
extern std::atomic<bool> COMPOSER_SCREENSHOT_BUSY;

// The windows that were visible, and the affinities changed, in the order
// of the change. Dropping it restores them once and focuses "main".
class CaptureExclusion {
public:
    CaptureExclusion() = default;
    CaptureExclusion(CaptureExclusion&& other) noexcept;
    CaptureExclusion& operator=(CaptureExclusion&& other) noexcept;
    ~CaptureExclusion();

    std::vector<fw::WindowPtr> visible;
    std::vector<std::pair<fw::WindowPtr, bool>> saved;

private:
    void restore_capture_exclusion();
    bool armed_ = true;
};

base::Result<CaptureExclusion> exclude_windows_from_capture(fw::AppHandle& app, bool hide,
                                                            const ComposerTimings& timings = {});

struct MonitorRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Captures the capture library's monitor that holds the centre of `rect`,
// restores the windows as soon as the pixels are read, encodes them and
// clears the busy flag.
base::Result<std::string> capture_main_monitor(CaptureExclusion guard, MonitorRect rect);

// The command: none when another screenshot runs, else the PNG bytes.
base::Result<std::optional<std::string>> capture_composer_screenshot(fw::AppHandle& app, bool hide,
                                                                     const ComposerTimings& timings = {});

}  // namespace tovrane
