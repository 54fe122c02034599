// The main window's geometry check: the planner's table, then the check and
// its fallback against headless windows whose operations can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "webview/headless/headless_app.h"
#include "src/app/window_geometry.h"

namespace tovrane {
namespace {

using testing::ElementsAre;
using R = GeometryReason;

// Not primary unless asked for, so a table row that sets no flag tests the choice of a monitor
// without a primary.
MonitorSnapshot monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0,
                        bool primary = false) {
    return {x, y, w, h, scale, primary};
}

// A window of `inner` size with a 2 px frame and a 30 px title bar.
WindowGeometry window_at(std::int32_t x, std::int32_t y, std::uint32_t w = 1280, std::uint32_t h = 800) {
    // w and h are the inner size. The defaults give an outer size of 1284 x 832, which is where
    // those numbers in the expected positions come from.
    return {x, y, w + 4, h + 32, w, h};
}

// The last three fields are compared only when reasons is not empty. The position is that of the
// outer frame, while inner leaves the frame and title bar out.
struct Case {
    const char* name;
    WindowGeometry before;
    std::vector<MonitorSnapshot> monitors;
    std::vector<R> reasons;  // empty: no correction
    fw::PhysicalSize inner{};
    fw::PhysicalPosition position{};
    std::size_t monitor_index = 0;
};

// Reasons are compared as an ordered list, so a planner that finds the right ones in another order
// fails here.
TEST(GeometryPlanner, Table) {
    const auto work = monitor(0, 0, 1920, 1040, 1.0, true);
    // Sizes are fixed first, then the place. A window at x 653 ends at 1937, 17 px past 1920, so x
    // is pulled back to 636 while y stays 100. The title bar spans the width, so leaving on the
    // right gives two reasons and leaving at the bottom gives one. The default size is an outer
    // size: 1280 x 800 leaves 1276 x 768 inside the frame.
    const std::vector<Case> cases = {
        {"well inside", window_at(100, 100), {work}, {}},
        // The right edge exactly 16 px past the work area is tolerated; 17 px
        // is not.
        {"16 px past the right edge", window_at(1920 + 16 - 1284, 100), {work}, {}},
        {"17 px past the right edge",
         window_at(1920 + 17 - 1284, 100),
         {work},
         {R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
         {1280, 800},
         {1920 - 1284, 100}},
        {"17 px past the bottom only",
         window_at(100, 1040 + 17 - 832),
         {work},
         {R::WindowOutsideWorkArea},
         {1280, 800},
         {100, 1040 - 832}},
        {"on no monitor goes to the primary, centred",
         window_at(-5000, -5000),
         {monitor(0, 0, 1920, 1040), monitor(1920, 0, 1280, 1000, 1.0, true)},
         {R::NoIntersectingMonitor, R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
         {1276, 800},  // what fits beside the frame
         {1920, (1000 - 832) / 2},
         1},
        {"on no monitor without a primary goes to the first",
         window_at(-5000, -5000),
         {monitor(0, 0, 1920, 1040), monitor(1920, 0, 1280, 1000)},
         {R::NoIntersectingMonitor, R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
         {1280, 800},
         {(1920 - 1284) / 2, (1040 - 832) / 2},
         0},
        {"equal overlap goes to the later monitor",
         window_at(1920 - 642, 100, 1280, 800),
         {monitor(0, 0, 1920, 1040), monitor(1920, 0, 1920, 1040)},
         {R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
         {1280, 800},
         {1920, 100},
         1},
        {"too small takes the default size",
         window_at(100, 100, 600, 400),
         {work},
         {R::WindowTooSmall},
         {1280 - 4, 800 - 32},
         {100, 100}},
        // At scale 1.5 the minimum is 1152 x 900 and the default outer size
        // the smaller of 1920 x 1200 and 90 % of the work area.
        {"scale 1.5 minimum and default",
         window_at(0, 0, 1100, 850),
         {monitor(0, 0, 2880, 1560, 1.5, true)},
         {R::WindowTooSmall},
         {1920 - 4, 1200 - 32},
         {0, 0}},
        {"scale 1.5 default limited by the work area",
         window_at(0, 0, 1100, 850),
         {monitor(0, 0, 2000, 1300, 1.5, true)},
         {R::WindowTooSmall},
         {1800 - 4, 1170 - 32},
         {0, 0}},
        {"too large shrinks to the default",
         window_at(0, 0, 3000, 2000),
         {work},
         {R::WindowTooLarge, R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
         {1280 - 4, 800 - 32},
         {0, 0}},
        // A work area smaller than the minimum: the minimum becomes what fits.
        {"small work area",
         window_at(0, 0, 1280, 800),
         {monitor(0, 0, 700, 500)},
         {R::WindowTooLarge, R::TitleBarOutsideWorkArea, R::WindowOutsideWorkArea},
         {700 - 4, 500 - 32},
         {0, 0}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message. The ASSERT checks below leave the whole test, so
        // rows after a fatal failure are not run.
        SCOPED_TRACE(c.name);
        auto plan = plan_window_geometry(c.before, c.monitors);
        // There are two layers: an error means that planning was impossible, an empty optional
        // means that the window may stay as it is.
        ASSERT_TRUE(plan.ok());
        if (c.reasons.empty()) {
            EXPECT_FALSE(plan->has_value());
            continue;
        }
        ASSERT_TRUE(plan->has_value());
        // The first star opens the result, the second the optional. Both were checked above.
        const auto& p = **plan;
        EXPECT_EQ(p.reasons, c.reasons);
        EXPECT_EQ(p.inner, c.inner);
        EXPECT_EQ(p.position, c.position);
        EXPECT_EQ(p.monitor_index, c.monitor_index);
    }
}

TEST(GeometryPlanner, EdgeCasesThatMustStillPlan) {
    // With no monitor there is nothing to place the window on, so this is an error and not an
    // empty plan.
    EXPECT_EQ(plan_window_geometry(window_at(0, 0), {}).error(), "NoMonitors");

    // Decorations larger than the work area: no valid place, still a plan,
    // kept to the work area's top-left corner.
    const WindowGeometry huge_frame{50, 50, 900, 700, 100, 100};
    // The frame is the outer size less the inner size: 800 x 600, more than the 640 x 480 work
    // area in both directions.
    auto plan = plan_window_geometry(huge_frame, {monitor(0, 0, 640, 480)});
    ASSERT_TRUE(plan.ok() && plan->has_value());
    // 640 - 800 and 480 - 600 are negative. The size that fits must stop at 0, as an unsigned
    // subtraction would wrap to a huge window.
    EXPECT_EQ((*plan)->inner, (fw::PhysicalSize{0, 0}));
    // The minimum is lowered along with the size. A minimum left at 768 x 600 would contradict the
    // planned inner size.
    EXPECT_EQ((*plan)->min_inner, (fw::PhysicalSize{0, 0}));
    EXPECT_EQ((*plan)->position, (fw::PhysicalPosition{0, 0}));
    // With nothing inside, the outer size is the decorations alone.
    EXPECT_EQ((*plan)->outer(), (fw::PhysicalSize{800, 600}));

    // The same window on no monitor: centring works with a negative room.
    const WindowGeometry away{-9000, 50, 900, 700, 100, 100};
    plan = plan_window_geometry(away, {monitor(0, 0, 640, 480)});
    ASSERT_TRUE(plan.ok() && plan->has_value());
    // This gives (-80, -60): centring may put the corner outside the work area, and needs signed
    // arithmetic to do so.
    EXPECT_EQ((*plan)->position, (fw::PhysicalPosition{(640 - 800) / 2, (480 - 600) / 2}));

    // A scale factor of 0 counts as 0.01.
    plan = plan_window_geometry(window_at(0, 0, 5, 5), {monitor(0, 0, 1920, 1040, 0.0)});
    ASSERT_TRUE(plan.ok() && plan->has_value());
    // The minimum 768 x 600 times 0.01 is 7.68 x 6, rounded to 8 x 6. The inner size of 5 x 5 lies
    // below it, which is why there is a plan.
    EXPECT_EQ((*plan)->min_inner, (fw::PhysicalSize{8, 6}));
    // The default 1280 x 800 becomes 13 x 8 outside. Less the frame, the width is 9; the height
    // would be below zero and is raised to the minimum of 6.
    EXPECT_EQ((*plan)->inner, (fw::PhysicalSize{9, 6}));
}

// A headless application with window "main" on one 1920 x 1040 work area.
class GeometryCheck : public testing::Test {
protected:
    void SetUp() override {
        fw::AppConfig config;
        config.identifier = "org.example.geometry";
        fw::WindowConfig main;
        main.label = "main";
        main.width = 1280;
        main.height = 800;
        config.windows = {main};
        fw::headless::Options options;
        // The same frame as in window_at, so the planner's numbers hold for this window too.
        options.decorations = {4, 32};
        auto app = fw::headless::HeadlessApp::build(fw::Builder{}, config, options);
        // A fatal failure in SetUp keeps the test body from running, so no test meets an unset
        // app_ or window_.
        ASSERT_TRUE(app.ok());
        app_ = *app;
        ASSERT_TRUE(app_->create_window(main, nullptr).ok());
        window_ = app_->window("main");
    }

    // Gives the check's own output lines as parsed JSON, in printing order. The prefix is 17
    // characters long, hence substr(17); rfind with position 0 matches at the start of the line
    // and nowhere else.
    std::vector<base::json::Json> lines() const {
        std::vector<base::json::Json> out;
        for (const auto& l : capture_.out_lines()) {
            if (l.rfind("[WindowGeometry] ", 0) == 0) out.push_back(*base::json::parse(l.substr(17)));
        }
        return out;
    }

    // Declared first, so it is there before the application is built and goes after it.
    base::console::Capture capture_;
    std::shared_ptr<fw::headless::HeadlessApp> app_;
    std::shared_ptr<fw::headless::HeadlessWindow> window_;
};

TEST_F(GeometryCheck, AWellPlacedWindowIsLeftAloneAfterItsMinimumIsSet) {
    auto result = window_geometry_check(*window_, *app_);
    ASSERT_TRUE(result.ok());
    // The qualified name is needed: inside these tests plain GeometryCheck means the fixture
    // class.
    EXPECT_EQ(*result, tovrane::GeometryCheck::Unchanged);
    // The minimum is set even though nothing is corrected, and in logical pixels, so it does not
    // depend on the scale.
    EXPECT_EQ(window_->min_size(), (fw::LogicalSize{768, 600}));
    EXPECT_TRUE(lines().empty());
}

TEST_F(GeometryCheck, MaximizedWindowsKeepTheirPlace) {
    // A place that would be corrected in a normal window, as the next test shows. Only the
    // maximized state, the first flag below, makes the check leave it.
    ASSERT_TRUE(window_->set_position({-5000, -5000}).ok());
    window_->set_state(true, false, false);
    EXPECT_EQ(*window_geometry_check(*window_, *app_), tovrane::GeometryCheck::Unchanged);
    EXPECT_EQ(*window_->outer_position(), (fw::PhysicalPosition{-5000, -5000}));
    EXPECT_TRUE(lines().empty());
}

TEST_F(GeometryCheck, AStrayWindowIsCentredAndOneLineTellsHow) {
    ASSERT_TRUE(window_->set_position({-5000, -5000}).ok());
    auto result = window_geometry_check(*window_, *app_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, tovrane::GeometryCheck::Corrected);
    // The centred corner is (318, 104). The size fits and stays, so the outer size is still 1284 x
    // 832.
    EXPECT_EQ(*window_->outer_position(), (fw::PhysicalPosition{(1920 - 1284) / 2, (1040 - 832) / 2}));
    const auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    const auto& line = all[0];
    EXPECT_EQ(line["event"], "main_window_geometry_corrected");
    EXPECT_EQ(line["status"], "applied");
    EXPECT_EQ(line["reasons"],
              base::json::Json::array({"no_intersecting_monitor", "title_bar_outside_work_area", "window_outside_work_area"}));
    EXPECT_EQ(line["before"]["outer"]["x"], -5000);
    EXPECT_EQ(line["after"]["outer"]["x"], (1920 - 1284) / 2);
    EXPECT_EQ(line["targetMonitor"]["primary"], true);
    // The window-state plugin is not registered here: the save fails and
    // says why.
    EXPECT_EQ(line["stateSaved"], false);
    EXPECT_TRUE(line["stateSaveError"].is_string());
    // Keys in byte order; a scale factor is written as a floating-point number.
    const std::string text = capture_.out_lines().back();
    EXPECT_NE(text.find("\"scaleFactor\":1.0,"), std::string::npos) << text;
    // Position 17 is directly after the prefix, so "after" is the first key of the object.
    // Comparing parsed JSON would not show key order or the way 1.0 is written.
    EXPECT_EQ(text.find("{\"after\":{\"inner\":{\"height\":800,\"width\":1280},\"outer\":{\"height\":832,\"width\":1284,"),
              17u);
}

TEST_F(GeometryCheck, AFailedMoveResetsTheMinimumAndReportsIt) {
    ASSERT_TRUE(window_->set_position({-5000, -5000}).ok());
    // Set after the move above, which would otherwise fail itself and leave no stray window to
    // correct.
    window_->fail("set_position", "move refused");
    auto result = window_geometry_check(*window_, *app_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "move refused");
    const auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["status"], "failed");
    EXPECT_EQ(all[0]["error"], "move refused");
    EXPECT_EQ(all[0]["logicalMinSizeRestored"], true);
    // The reset has its own error key, present only when the reset fails. Here it worked, so the
    // line carries the move's error alone.
    EXPECT_FALSE(all[0].contains("logicalMinSizeResetError"));
    EXPECT_EQ(window_->min_size(), (fw::LogicalSize{768, 600}));
}

TEST_F(GeometryCheck, QueryFailuresEndTheCheckAndTheFallbackStillPlaces) {
    window_->fail("is_fullscreen", "no state");
    EXPECT_EQ(window_geometry_check(*window_, *app_).error(), "no state");
    window_->fail("outer_position", "no position");
    // The fallback goes on without the decorations it could not read.
    ASSERT_TRUE(apply_safe_default_geometry(*window_, *app_).ok());
    // The check that ended at its query printed nothing, so the one line is the fallback's.
    const auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["event"], "main_window_geometry_fallback_applied");
    // The position cannot be read after the move either, so the result is reported as null and the
    // intended place stands under "target".
    EXPECT_EQ(all[0]["after"], nullptr);
    EXPECT_FALSE(all[0].contains("reasons"));
    // Without decorations the whole default size goes to the inside, 1280 x 800 instead of 1276 x
    // 768. The centre is then (1920 - 1280) / 2 = 320 and (1040 - 800) / 2 = 120.
    EXPECT_EQ(all[0]["target"]["innerSize"], (base::json::Json{{"height", 800}, {"width", 1280}}));
    EXPECT_EQ(all[0]["target"]["position"], (base::json::Json{{"x", 320}, {"y", 120}}));
}

TEST_F(GeometryCheck, WithoutMonitorsBothFail) {
    fw::AppConfig config;
    config.identifier = "org.example.geometry";
    fw::headless::Options options;
    // The fixture's application has a monitor, so this test builds its own and clears the list
    // before the build.
    options.monitors.clear();
    auto app = *fw::headless::HeadlessApp::build(fw::Builder{}, config, options);
    fw::WindowConfig w;
    w.label = "main";
    ASSERT_TRUE(app->create_window(w, nullptr).ok());
    // The reference outlives the pointer it was taken from, so the application must keep the
    // window alive.
    auto& window = *app->window("main");
    // Each caller puts its own words before the planner's error, which tells the check and the
    // fallback apart in a report.
    EXPECT_EQ(window_geometry_check(window, *app).error(), "window geometry planning failed: NoMonitors");
    EXPECT_EQ(apply_safe_default_geometry(window, *app).error(), "safe default planning failed: NoMonitors");
}

}  // namespace
}  // namespace tovrane
