// The main window's geometry check: once at start-up the window is compared
// with the monitors' work areas, and when it cannot be reached or used it is
// moved and resized onto the best monitor. Positions and sizes are physical
// pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "webview/app_handle.h"
#include "webview/window.h"

namespace tovrane {

struct WindowGeometry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t outer_width = 0;
    std::uint32_t outer_height = 0;
    std::uint32_t inner_width = 0;
    std::uint32_t inner_height = 0;
};

struct MonitorSnapshot {
    std::int32_t x = 0;  // work area
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;
    bool primary = false;
};

enum class GeometryReason {
    NoIntersectingMonitor,
    WindowTooSmall,
    WindowTooLarge,
    TitleBarOutsideWorkArea,
    WindowOutsideWorkArea,
};

const char* reason_text(GeometryReason reason);

struct GeometryPlan {
    std::vector<GeometryReason> reasons;
    std::size_t monitor_index = 0;
    MonitorSnapshot monitor;
    WindowGeometry before;
    fw::PhysicalSize inner;
    fw::PhysicalSize min_inner;
    fw::PhysicalPosition position;

    // The before decorations plus the target inner size.
    fw::PhysicalSize outer() const;
};

struct GeometryLimits {
    double min_width = 768;
    double min_height = 600;
    double default_width = 1280;
    double default_height = 800;
    double default_work_area_share = 0.9;
    double scale_floor = 0.01;
    std::int64_t tolerance = 16;
};

// No correction (none), a plan, or the error "NoMonitors".
base::Result<std::optional<GeometryPlan>> plan_window_geometry(const WindowGeometry& before,
                                                               const std::vector<MonitorSnapshot>& monitors);

base::Result<WindowGeometry> read_window_geometry(fw::Window& window);
base::Result<std::vector<MonitorSnapshot>> monitor_snapshots(fw::Window& window);
base::Status apply_window_geometry_plan(fw::Window& window, const GeometryPlan& plan);
base::Status restore_logical_min_size(fw::Window& window);

enum class GeometryCheck { Unchanged, Corrected };

// The check; an error is the text the set-up hook reports before it runs
// the fallback.
base::Result<GeometryCheck> window_geometry_check(fw::Window& window, fw::AppHandle& app);
// Places the window at the default size on the chosen monitor.
base::Status apply_safe_default_geometry(fw::Window& window, fw::AppHandle& app);

// Prints "[WindowGeometry] " and the compact object.
void print_geometry_line(const base::json::Json& line);

}  // namespace tovrane
