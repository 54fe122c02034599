/*
 * Finds out whether a window's size and place suit the monitors and, if not, moves and resizes it
 * into one work area. Data runs one way: the window and monitors are read in physical pixels,
 * plan_window_geometry computes a plan from those numbers without touching the window,
 * apply_window_geometry_plan carries it out, and a JSON line reports the result. The check plans
 * from the window's real geometry; the safe default feeds the same planner a window with no
 * content size. Both restore the logical minimum size first, because a plan may have lowered it.
 */
#include "src/app/window_geometry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/console.h"
#include "webview/plugins/window_state.h"

namespace tovrane {
namespace {

using base::json::Json;

constexpr GeometryLimits LIMITS{};
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// The same four flags that main.cpp gives the window state plugin; a change to one set belongs in
// the other too, or a correction would save other properties than the plugin is set up for.
constexpr std::uint32_t SAVED_STATE =
    fw::state_flags::SIZE | fw::state_flags::POSITION | fw::state_flags::MAXIMIZED | fw::state_flags::VISIBLE;

// A plain cast would wrap: -5 would become 4294967291 instead of 0.
std::uint32_t saturate_u32(std::int64_t v) {
    if (v < 0) return 0;
    if (v > static_cast<std::int64_t>(U32_MAX)) return U32_MAX;
    return static_cast<std::uint32_t>(v);
}

std::int32_t saturate_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

// Rounds half away from zero into the unsigned 32-bit range.
std::uint32_t round_u32(double v) {
    const double r = std::round(v);
    // Written as a negation so that NaN also gives 0; converting NaN or an out-of-range double to
    // an integer is undefined. 2.5 gives 3, and -2.5 gives 0.
    if (!(r > 0)) return 0;
    if (r >= static_cast<double>(U32_MAX)) return U32_MAX;
    return static_cast<std::uint32_t>(r);
}

// Unsigned subtraction would wrap: 10 - 12 gives 0 here, not 4294967294.
std::uint32_t sub_or_zero(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// The shared area in pixels of the outer window and a work area. The edges are computed in 64
// bits, since x plus width can exceed 32. A window at x 1800, 400 wide, on a work area from 0 to
// 1920 shares 120 columns; with 300 rows inside, the result is 36000.
std::uint64_t overlap(const WindowGeometry& w, const MonitorSnapshot& m) {
    const std::int64_t left = std::max<std::int64_t>(w.x, m.x);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{w.x} + w.outer_width, std::int64_t{m.x} + m.width);
    const std::int64_t top = std::max<std::int64_t>(w.y, m.y);
    const std::int64_t bottom =
        std::min<std::int64_t>(std::int64_t{w.y} + w.outer_height, std::int64_t{m.y} + m.height);
    // Both spans are tested, because two negative ones would multiply to a positive area. Edges
    // that merely touch count as no overlap.
    if (right - left <= 0 || bottom - top <= 0) return 0;
    return static_cast<std::uint64_t>(right - left) * static_cast<std::uint64_t>(bottom - top);
}

// The planner multiplies by this value and apply_window_geometry_plan divides by it, so both must
// floor the scale in the same way.
double floored_scale(double s) { return s < LIMITS.scale_floor ? LIMITS.scale_floor : s; }

// Clamps into [low, high]; when the window is larger than the work area
// (high < low) it keeps to the work area's left or top edge, where the title
// bar stays reachable.
std::int64_t clamp_into(std::int64_t v, std::int64_t low, std::int64_t high) {
    // With a work area from 0 to 1920 and a window 2200 wide, `high` is -280: the inner min gives
    // at most -280 and the outer max brings it back to 0. std::clamp is undefined for such a
    // range.
    return std::max(low, std::min(v, high));
}

Json size_json(std::uint32_t width, std::uint32_t height) {
    Json j = Json::object();
    j["height"] = height;
    j["width"] = width;
    return j;
}

Json geometry_json(const WindowGeometry& g) {
    Json outer = size_json(g.outer_width, g.outer_height);
    outer["x"] = g.x;
    outer["y"] = g.y;
    Json j = Json::object();
    j["inner"] = size_json(g.inner_width, g.inner_height);
    j["outer"] = std::move(outer);
    return j;
}

// A failed reading after a correction shows as null in the report and does not undo the success.
Json optional_geometry_json(const base::Result<WindowGeometry>& g) { return g ? geometry_json(*g) : Json(nullptr); }

Json target_json(const GeometryPlan& plan) {
    const auto outer = plan.outer();
    Json position = Json::object();
    position["x"] = plan.position.x;
    position["y"] = plan.position.y;
    Json j = Json::object();
    j["innerSize"] = size_json(plan.inner.width, plan.inner.height);
    j["minInnerSize"] = size_json(plan.min_inner.width, plan.min_inner.height);
    j["outerSize"] = size_json(outer.width, outer.height);
    j["position"] = std::move(position);
    return j;
}

Json monitor_json(const GeometryPlan& plan) {
    Json work = size_json(plan.monitor.width, plan.monitor.height);
    work["x"] = plan.monitor.x;
    work["y"] = plan.monitor.y;
    Json j = Json::object();
    j["index"] = plan.monitor_index;
    j["primary"] = plan.monitor.primary;
    j["scaleFactor"] = plan.monitor.scale_factor;
    j["workArea"] = std::move(work);
    return j;
}

Json reasons_json(const GeometryPlan& plan) {
    Json j = Json::array();
    for (auto r : plan.reasons) j.push_back(reason_text(r));
    return j;
}

// On success the fallback's line carries "stateSaveError" as null, while the correction's line
// leaves the field out.
void add_state_save(Json& line, const base::Status& saved, bool null_when_saved) {
    line["stateSaved"] = saved.ok();
    if (!saved.ok()) {
        line["stateSaveError"] = saved.error();
    } else if (null_when_saved) {
        line["stateSaveError"] = nullptr;
    }
}

// Compares name, place, size and scale to recognise the primary monitor in the list; the scale is
// a double and gets a tiny margin.
bool same_monitor(const fw::Monitor& a, const fw::Monitor& b) {
    return a.name == b.name && a.position == b.position && a.size == b.size &&
           std::fabs(a.scale_factor - b.scale_factor) < DBL_EPSILON;
}

}  // namespace

const char* reason_text(GeometryReason reason) {
    switch (reason) {
        case GeometryReason::NoIntersectingMonitor: return "no_intersecting_monitor";
        case GeometryReason::WindowTooSmall: return "window_too_small";
        case GeometryReason::WindowTooLarge: return "window_too_large";
        case GeometryReason::TitleBarOutsideWorkArea: return "title_bar_outside_work_area";
        case GeometryReason::WindowOutsideWorkArea: return "window_outside_work_area";
    }
    return "";
}

// Adds the frame, measured as outer minus inner before the change, to the planned inner size. From
// outer 1016x739 and inner 1000x700 the frame is 16x39, so a planned inner size of 800x600 gives
// 816x639.
fw::PhysicalSize GeometryPlan::outer() const {
    const std::uint32_t dw = sub_or_zero(before.outer_width, before.inner_width);
    const std::uint32_t dh = sub_or_zero(before.outer_height, before.inner_height);
    return {saturate_u32(std::int64_t{dw} + inner.width), saturate_u32(std::int64_t{dh} + inner.height)};
}

// Has three outcomes: an error without monitors, an empty optional when the window can stay as it
// is, or a plan with at least one reason.
base::Result<std::optional<GeometryPlan>> plan_window_geometry(const WindowGeometry& before,
                                                               const std::vector<MonitorSnapshot>& monitors) {
    if (monitors.empty()) return base::err("NoMonitors");

    std::size_t target = 0;
    std::uint64_t best = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const std::uint64_t area = overlap(before, monitors[i]);
        if (area >= best) {  // on equal overlap the later monitor wins
            best = area;
            target = i;
        }
    }
    // With no overlap anywhere the loop above ends on the last monitor, as 0 >= 0 holds each time.
    // The choice is made again here: the first primary monitor, or the first in the list when none
    // is marked.
    if (best == 0) {
        target = 0;
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            if (monitors[i].primary) {
                target = i;
                break;
            }
        }
    }
    const MonitorSnapshot& work = monitors[target];
    const double s = floored_scale(work.scale_factor);
    // The limits are logical sizes and the geometry is physical: at scale 1.5 a limit of 800 would
    // mean 1200 pixels.
    const std::uint32_t min_w = round_u32(LIMITS.min_width * s);
    const std::uint32_t min_h = round_u32(LIMITS.min_height * s);

    const std::int64_t left = before.x;
    const std::int64_t top = before.y;
    const std::int64_t right = left + before.outer_width;
    const std::int64_t bottom = top + before.outer_height;
    const std::int64_t work_left = work.x;
    const std::int64_t work_top = work.y;
    const std::int64_t work_right = work_left + work.width;
    const std::int64_t work_bottom = work_top + work.height;
    // Overshoot up to this many pixels is accepted, so a window that is only slightly off is not
    // moved.
    const std::int64_t tol = LIMITS.tolerance;

    std::vector<GeometryReason> reasons;
    if (best == 0) reasons.push_back(GeometryReason::NoIntersectingMonitor);
    if (before.inner_width < min_w || before.inner_height < min_h) reasons.push_back(GeometryReason::WindowTooSmall);
    if (before.outer_width > saturate_u32(std::int64_t{work.width} + tol) ||
        before.outer_height > saturate_u32(std::int64_t{work.height} + tol)) {
        reasons.push_back(GeometryReason::WindowTooLarge);
    }
    // The bottom edge plays no part here: a window that only hangs out below gets the next reason
    // alone. One too far to the left gets both.
    if (left < work_left - tol || top < work_top - tol || top + tol > work_bottom || right > work_right + tol) {
        reasons.push_back(GeometryReason::TitleBarOutsideWorkArea);
    }
    if (left < work_left - tol || top < work_top - tol || right > work_right + tol || bottom > work_bottom + tol) {
        reasons.push_back(GeometryReason::WindowOutsideWorkArea);
    }
    if (reasons.empty()) return std::optional<GeometryPlan>();

    const std::uint32_t dw = sub_or_zero(before.outer_width, before.inner_width);
    const std::uint32_t dh = sub_or_zero(before.outer_height, before.inner_height);
    // The largest inner size whose frame still fits: a work area of 1920x1040 and a frame of 16x39
    // leave 1904x1001.
    const std::uint32_t fit_w = sub_or_zero(work.width, dw);
    const std::uint32_t fit_h = sub_or_zero(work.height, dh);
    // Lowering the minimum to what fits keeps it at or below `fit_w` and `fit_h`, which std::clamp
    // below requires.
    const std::uint32_t m_w = std::min(min_w, fit_w);
    const std::uint32_t m_h = std::min(min_h, fit_h);

    // A window that is merely misplaced keeps its inner size as the candidate; only a wrong size
    // brings in the default.
    const bool resize = std::find_if(reasons.begin(), reasons.end(), [](GeometryReason r) {
                            return r == GeometryReason::WindowTooSmall || r == GeometryReason::WindowTooLarge;
                        }) != reasons.end();
    std::uint32_t cand_w = before.inner_width;
    std::uint32_t cand_h = before.inner_height;
    if (resize) {
        // The default is an outer size, the smaller of the scaled default and a share of the work
        // area, so the frame is taken off below.
        const std::uint32_t default_w =
            std::min(round_u32(LIMITS.default_width * s), round_u32(LIMITS.default_work_area_share * work.width));
        const std::uint32_t default_h =
            std::min(round_u32(LIMITS.default_height * s), round_u32(LIMITS.default_work_area_share * work.height));
        cand_w = sub_or_zero(default_w, dw);
        cand_h = sub_or_zero(default_h, dh);
    }
    GeometryPlan plan;
    plan.reasons = std::move(reasons);
    plan.monitor_index = target;
    plan.monitor = work;
    plan.before = before;
    plan.inner = {std::clamp(cand_w, m_w, fit_w), std::clamp(cand_h, m_h, fit_h)};
    plan.min_inner = {m_w, m_h};
    // outer() reads `before` and `inner`, so both must be set by now.
    const auto outer = plan.outer();
    if (best > 0) {
        // A window that is partly visible moves no further than needed: with a work area from 0 to
        // 1920 and an outer width of 816, a left edge at 1500 becomes 1104.
        plan.position = {saturate_i32(clamp_into(left, work_left, work_right - outer.width)),
                         saturate_i32(clamp_into(top, work_top, work_bottom - outer.height))};
    } else {
        // A window that was on no monitor is centred: 1920 - 816 leaves 1104, so it starts 552
        // from the left edge of the work area.
        const auto dx = static_cast<std::int32_t>(std::int64_t{work.width} - outer.width);
        const auto dy = static_cast<std::int32_t>(std::int64_t{work.height} - outer.height);
        plan.position = {saturate_i32(work_left + dx / 2), saturate_i32(work_top + dy / 2)};
    }
    return std::optional<GeometryPlan>(std::move(plan));
}

// A single failed query fails the whole reading, since the planner needs all six numbers.
base::Result<WindowGeometry> read_window_geometry(fw::Window& window) {
    auto position = window.outer_position();
    if (!position) return base::err(position.error());
    auto outer = window.outer_size();
    if (!outer) return base::err(outer.error());
    auto inner = window.inner_size();
    if (!inner) return base::err(inner.error());
    return WindowGeometry{position->x, position->y, outer->width, outer->height, inner->width, inner->height};
}

base::Result<std::vector<MonitorSnapshot>> monitor_snapshots(fw::Window& window) {
    std::optional<fw::Monitor> primary;
    // An error here is tolerated: no snapshot is then marked primary, and the planner falls back
    // to the first monitor.
    if (auto p = window.primary_monitor()) primary = *p;
    auto all = window.available_monitors();
    if (!all) return base::err(all.error());
    std::vector<MonitorSnapshot> out;
    for (const auto& m : *all) {
        out.push_back({m.work_area_position.x, m.work_area_position.y, m.work_area_size.width, m.work_area_size.height,
                       m.scale_factor, primary && same_monitor(m, *primary)});
    }
    return out;
}

// Also undoes the lowered minimum that a plan for a small work area may have set before a later
// step failed.
base::Status restore_logical_min_size(fw::Window& window) {
    return window.set_min_size(fw::LogicalSize{LIMITS.min_width, LIMITS.min_height});
}

base::Status apply_window_geometry_plan(fw::Window& window, const GeometryPlan& plan) {
    const double s = floored_scale(plan.monitor.scale_factor);
    // Converts the planned minimum back to logical units. The cap stops rounding from raising it:
    // a limit of 601 at scale 1.5 becomes 902 pixels, which divides back to about 601.33 and is
    // held at 601.
    const fw::LogicalSize min{std::min(plan.min_inner.width / s, LIMITS.min_width),
                              std::min(plan.min_inner.height / s, LIMITS.min_height)};
    // The minimum goes first, since a larger one still in force could hold back the new size. A
    // failure leaves the earlier steps in place; the callers then restore the minimum.
    if (auto st = window.set_min_size(min); !st) return st;
    if (auto st = window.set_position(plan.position); !st) return st;
    return window.set_size(plan.inner);
}

void print_geometry_line(const Json& line) { base::console::out("[WindowGeometry] " + base::json::dump(line)); }

base::Result<GeometryCheck> window_geometry_check(fw::Window& window, fw::AppHandle& app) {
    if (auto st = restore_logical_min_size(window); !st) return base::err(st.error());
    // In these states the size and place are not the window's normal ones, so one yes leaves it
    // alone. A query that fails is an error, not a no.
    for (auto query : {&fw::Window::is_maximized, &fw::Window::is_fullscreen, &fw::Window::is_minimized}) {
        auto answer = (window.*query)();
        if (!answer) return base::err(answer.error());
        if (*answer) return GeometryCheck::Unchanged;
    }
    auto before = read_window_geometry(window);
    if (!before) return base::err(before.error());
    auto monitors = monitor_snapshots(window);
    if (!monitors) return base::err(monitors.error());
    auto planned = plan_window_geometry(*before, *monitors);
    if (!planned) return base::err(fmt::format("window geometry planning failed: {}", planned.error()));
    if (!*planned) return GeometryCheck::Unchanged;
    const GeometryPlan& plan = **planned;

    Json line = Json::object();
    line["before"] = geometry_json(*before);
    line["event"] = "main_window_geometry_corrected";
    line["reasons"] = reasons_json(plan);
    line["target"] = target_json(plan);
    line["targetMonitor"] = monitor_json(plan);
    if (auto applied = apply_window_geometry_plan(window, plan); !applied) {
        // The outcome of the reset is only reported; the caller gets the error of the failed plan,
        // which leads the start-up to the safe default.
        const auto reset = restore_logical_min_size(window);
        line["error"] = applied.error();
        line["logicalMinSizeRestored"] = reset.ok();
        if (!reset) line["logicalMinSizeResetError"] = reset.error();
        line["status"] = "failed";
        print_geometry_line(line);
        return base::err(applied.error());
    }
    line["after"] = optional_geometry_json(read_window_geometry(window));
    // Saves the corrected geometry in place of the one that needed correcting. A failed save is
    // noted in the line, and the result is still Corrected.
    add_state_save(line, fw::save_window_state(app, SAVED_STATE), false);
    line["status"] = "applied";
    print_geometry_line(line);
    return GeometryCheck::Corrected;
}

base::Status apply_safe_default_geometry(fw::Window& window, fw::AppHandle& app) {
    if (auto st = restore_logical_min_size(window); !st) return st;
    std::uint32_t dw = 0;
    std::uint32_t dh = 0;
    // When the reading fails the frame counts as 0x0 and the planning goes on.
    if (auto g = read_window_geometry(window)) {
        dw = sub_or_zero(g->outer_width, g->inner_width);
        dh = sub_or_zero(g->outer_height, g->inner_height);
    }
    auto monitors = monitor_snapshots(window);
    if (!monitors) return base::err(monitors.error());
    // An inner size of 0x0 falls below the minimum, which makes the planner use the default size.
    // With a 0x0 frame nothing overlaps, so the window is centred on the primary monitor; a 16x39
    // frame overlaps a work area that covers the origin, and the window goes there.
    auto planned = plan_window_geometry(WindowGeometry{0, 0, dw, dh, 0, 0}, *monitors);
    if (!planned) return base::err(fmt::format("safe default planning failed: {}", planned.error()));
    if (!*planned) return base::err("safe default planning produced no plan");
    const GeometryPlan& plan = **planned;
    // No line is printed on this path; the caller reports the returned error.
    if (auto applied = apply_window_geometry_plan(window, plan); !applied) {
        (void)restore_logical_min_size(window);
        return applied;
    }
    Json line = Json::object();
    line["after"] = optional_geometry_json(read_window_geometry(window));
    line["event"] = "main_window_geometry_fallback_applied";
    add_state_save(line, fw::save_window_state(app, SAVED_STATE), true);
    line["status"] = "applied";
    line["target"] = target_json(plan);
    line["targetMonitor"] = monitor_json(plan);
    print_geometry_line(line);
    return {};
}

}  // namespace tovrane
