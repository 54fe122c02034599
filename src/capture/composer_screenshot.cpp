/*
 * Takes a PNG of the monitor that shows "main", one screenshot at a time.
 * capture_composer_screenshot claims the busy flag, lets exclude_windows_from_capture take the
 * windows out of the picture, finds the monitor and hands guard and rectangle to
 * capture_main_monitor. Two scope objects undo the work on success and failure alike:
 * CaptureExclusion brings the windows back, then BusyRelease clears the flag. That order matters,
 * since a new screenshot must not start while windows are still excluded and record that as their
 * normal state.
 */
#include "src/capture/composer_screenshot.h"

#include <thread>

#include "base/log.h"
#include "platform/desktop/screen_capture.h"
#include "src/capture/system.h"

namespace tovrane {

std::atomic<bool> COMPOSER_SCREENSHOT_BUSY{false};

namespace {

namespace cap = platform::capture;

// Clears the busy flag on every way out, after the windows are back.
struct BusyRelease {
    // Set to false when the duty to clear the flag passes to someone else.
    bool armed = true;
    ~BusyRelease() {
        if (armed) COMPOSER_SCREENSHOT_BUSY.store(false, std::memory_order_release);
    }
};

base::Result<cap::RgbaImage> capture_monitor(MonitorRect rect) {
    auto display = cap::Display::open(cap::Display::Mode::Shared);
    if (!display) return base::err(display.error());
    auto monitors = display->monitors();
    if (!monitors) return base::err(monitors.error());
    // The sum is made in 64 bits because int32 plus uint32 would be unsigned. A monitor at x -1920
    // with width 1920 has its centre at -960; in 32 bits that would wrap to 4294966336.
    const std::int64_t x = std::int64_t{rect.x} + rect.width / 2;
    const std::int64_t y = std::int64_t{rect.y} + rect.height / 2;
    for (const auto& m : *monitors) {
        // The capture library's own rectangle is captured, so the caller's needs to agree with it
        // only as far as the centre point.
        if (m.rect.contains(x, y)) return display->capture(m.rect);
    }
    return base::err(std::string("Main monitor not found"));
}

}  // namespace

// The source is disarmed, so destroying the moved-from guard restores nothing.
CaptureExclusion::CaptureExclusion(CaptureExclusion&& other) noexcept
    : visible(std::move(other.visible)), saved(std::move(other.saved)), armed_(std::exchange(other.armed_, false)) {}

CaptureExclusion& CaptureExclusion::operator=(CaptureExclusion&& other) noexcept {
    if (this != &other) {
        // The windows this guard still holds are restored before its lists are overwritten, or
        // their old state would be lost.
        if (armed_) restore_capture_exclusion();
        visible = std::move(other.visible);
        saved = std::move(other.saved);
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

CaptureExclusion::~CaptureExclusion() {
    if (armed_) restore_capture_exclusion();
}

// Runs from the destructor and so cannot return an error: a failure is logged and the remaining
// windows still get their turn. The focus comes last, when "main" is back on screen. It is looked
// up in `visible`, so a "main" that was hidden beforehand is not focused.
void CaptureExclusion::restore_capture_exclusion() {
    armed_ = false;
    for (const auto& [window, excluded] : saved) {
        if (auto st = window->set_excluded_from_capture(excluded); !st) {
            base::log::error(COMPOSER_TARGET, "[Screenshot] Could not restore capture affinity: {}", st.error());
        }
    }
    for (const auto& window : visible) {
        if (window->label() != "main") continue;
        if (auto st = window->set_focus(); !st) {
            base::log::error(COMPOSER_TARGET, "[Screenshot] Could not restore main focus: {}", st.error());
        }
        break;
    }
}

base::Result<CaptureExclusion> exclude_windows_from_capture(fw::AppHandle& app, bool hide,
                                                            const ComposerTimings& timings) {
    CaptureExclusion guard;
    for (const auto& window : app.windows()) {
        auto visible = window->is_visible();
        if (!visible) return base::err(visible.error());
        if (*visible) guard.visible.push_back(window);
    }
    // Without hiding, the guard has nothing in `saved`, but dropping it still focuses a visible
    // "main".
    if (!hide) return guard;
    for (const auto& window : guard.visible) {
        auto before = window->excluded_from_capture();
        if (!before) return base::err(before.error());
        // Recorded before the change, so that an early return below restores this window too, even
        // when the change itself fails.
        guard.saved.emplace_back(window, *before);
        if (auto st = window->set_excluded_from_capture(true); !st) return base::err(st.error());
        // Read back because the setter can report success without the exclusion taking effect.
        auto after = window->excluded_from_capture();
        if (!after) return base::err(after.error());
        if (!*after) return base::err(std::string("Screenshot exclusion is unavailable"));
    }
    if (auto st = app.sync_display(); !st) return base::err(st.error());
    std::this_thread::sleep_for(timings.settle);
    return guard;
}

base::Result<std::string> capture_main_monitor(CaptureExclusion guard, MonitorRect rect) {
    // The caller must have claimed the flag already, as it is cleared here unconditionally. The
    // guard is emptied in an inner scope because a parameter is destroyed after the locals; left
    // alone, it would restore the windows after the flag was cleared.
    const BusyRelease busy;
    auto image = capture_monitor(rect);
    // The windows come back once the pixels are read; encoding needs only them.
    { auto restored = std::move(guard); }
    if (!image) return base::err(image.error());
    return encode_capture_png(*image);
}

base::Result<std::optional<std::string>> capture_composer_screenshot(fw::AppHandle& app, bool hide,
                                                                     const ComposerTimings& timings) {
    bool expected = false;
    // A screenshot already running is not an error: the caller gets an empty optional and the flag
    // is left to its holder.
    if (!COMPOSER_SCREENSHOT_BUSY.compare_exchange_strong(expected, true)) return std::optional<std::string>();
    // Declared before the guard, so on an early return the guard is destroyed first and the flag
    // is cleared last.
    BusyRelease busy;
    auto guard = exclude_windows_from_capture(app, hide, timings);
    if (!guard) return base::err(guard.error());
    auto main = app.get_window("main");
    if (!main) return base::err(std::string("Main window unavailable"));
    auto monitor = main->current_monitor();
    if (!monitor) return base::err(monitor.error());
    if (!*monitor) return base::err(std::string("Main monitor unavailable"));
    const MonitorRect rect{(*monitor)->position.x, (*monitor)->position.y, (*monitor)->size.width,
                           (*monitor)->size.height};
    busy.armed = false;  // the capture clears it itself, after the restore
    auto png = capture_main_monitor(std::move(*guard), rect);
    if (!png) return base::err(png.error());
    return std::optional<std::string>(std::move(*png));
}

}  // namespace tovrane
