// Both shortcuts through the real program: the fixture page registers them,
// keys go down on the test display through XTest, and the page reports the
// events it receives.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/private_files.h"
#include "tests/support/desktop_session.h"
#include "tests/support/fixture_page.h"
#include "tests/support/program_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Json;
using test_support::FixturePage;
using test_support::ProgramRun;
using test_support::xdotool;

// This test runs the packaged program on its own desktop and checks the whole way from key presses
// to page events. The page first registers both shortcuts, then xdotool presses keys, and each
// wait counts the events reported so far before the next key moves. The counts build on each
// other: one event at startup, then chord pressed, chord released and capture key pressed.
TEST(DesktopShortcuts, ThePageReceivesTheChordAndTheCaptureKey) {
    const fs::path home = *platform::make_private_dir(fs::temp_directory_path(), "desktop-shortcuts-");
    {
        test_support::DesktopSession desktop(false);
        ASSERT_TRUE(desktop.ok());
        FixturePage page(home / "reports");
        ProgramRun::Options options;
        options.program = test_support::make_package(home / "package", test_support::kPageServicesWebApp);
        options.env = {page.env()};
        ProgramRun program(home, options);
        // This first event shows that the page is running, so the calls below are not sent too
        // early. It stays at index 0, and the shortcut events start at 1.
        ASSERT_EQ(page.wait_reported("events", 1).size(), 1U) << program.out() << program.err();

        page.calls(Json::array({{{"command", "register_voice_input_shortcut"}, {"args", {{"shortcut", "Shift+V"}}}},
                                {{"command", "register_screen_capture_shortcut"}, {"args", {{"shortcut", "F9"}}}}}));
        const auto results = page.wait_reported("results", 2);
        ASSERT_EQ(results.size(), 2U);
        EXPECT_EQ(results[0]["value"], "Shift+V");
        EXPECT_EQ(results[1]["value"], "F9");

        // Each key is held until the page heard it: a busy machine may run
        // the listeners late.
        ASSERT_TRUE(xdotool({"keydown", "shift+v"}));
        EXPECT_EQ(page.wait_reported("events", 2).size(), 2U);
        ASSERT_TRUE(xdotool({"keyup", "shift+v"}));
        EXPECT_EQ(page.wait_reported("events", 3).size(), 3U);
        ASSERT_TRUE(xdotool({"keydown", "F9"}));
        EXPECT_EQ(page.wait_reported("events", 4).size(), 4U);
        // The capture key sends no event on release, so the total stays at four and there is no
        // fifth to wait for.
        ASSERT_TRUE(xdotool({"keyup", "F9"}));

        const auto events = page.wait_reported("events", 4);
        ASSERT_EQ(events.size(), 4U);
        EXPECT_EQ(events[1], Json({{"event", "voice-input-shortcut"},
                                   {"payload", {{"shortcut", "Shift+V"}, {"state", "Pressed"}}}}));
        EXPECT_EQ(events[2], Json({{"event", "voice-input-shortcut"},
                                   {"payload", {{"shortcut", "Shift+V"}, {"state", "Released"}}}}));
        EXPECT_EQ(events[3], Json({{"event", "screen-capture-shortcut"},
                                   {"payload", {{"shortcut", "F9"}, {"state", "Pressed"}}}}));
        // Closing must end the program normally even with both listeners still registered.
        EXPECT_EQ(program.close_and_wait(), 0) << program.out();
    }
    // The inner block has ended by now, so the program, page and desktop are gone before the
    // directory they used is deleted.
    fs::remove_all(home);
}

}  // namespace
