// Both shortcuts in a Wayland session whose desktop portal binds global
// shortcuts and offers no screenshot (tests/tools/fake-portal on a private
// session bus): the gate lets them through, each listener binds its trigger
// in a portal session, and the portal's presses become the pages' events.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop/display_session.h"
#include "platform/files/private_files.h"
#include "src/input/screen_capture_shortcut.h"
#include "src/input/shortcut_listener.h"
#include "src/input/voice_input_shortcut.h"
#include "tests/support/emit_recorder.h"
#include "tests/support/fake_portal.h"
#include "tests/support/private_bus.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::wait_until;

namespace {

class PortalShortcuts : public testing::Test {
protected:
    void SetUp() override {
        auto dir = platform::make_private_dir(fs::temp_directory_path(), "portal-shortcuts-");
        ASSERT_TRUE(dir.ok());
        dir_ = *dir;
        bus_.emplace(dir_);
        ASSERT_TRUE(bus_->ok());
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        setenv("WAYLAND_DISPLAY", "wayland-test", 1);
        portal_.emplace(bus_->address(), std::vector<std::string>{"--shortcuts"});
        ASSERT_TRUE(portal_->started());
        // Binding waits for two portal answers; a loaded machine may take
        // longer than the two seconds a listener has to report ready.
        tovrane::input::shortcut_settings().ready_wait = 30s;
        ASSERT_TRUE(wait_until([] { return platform::detect_screen_capture_session().global_shortcut; }, 60s));
    }
    void TearDown() override {
        tovrane::input::unregister_voice_input_shortcut();
        tovrane::input::stop_screen_capture_listener();
        tovrane::input::shortcut_settings() = {};
        portal_.reset();
        bus_.reset();
        unsetenv("XDG_SESSION_TYPE");
        unsetenv("WAYLAND_DISPLAY");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string control(const std::string& method, const std::string& arg = {}) {
        return portal_->control(method, arg.empty() ? std::vector<std::string>{} : std::vector<std::string>{arg});
    }

    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : app_->emitted()) {
            out.push_back(e.event + " " + e.payload["shortcut"].get<std::string>() + ":" +
                          e.payload["state"].get<std::string>());
        }
        return out;
    }

    fs::path dir_;
    std::optional<test_support::PrivateBus> bus_;
    std::optional<test_support::FakePortal> portal_;
    std::shared_ptr<tovrane::testing::EmitRecorder> app_ = std::make_shared<tovrane::testing::EmitRecorder>();
};

TEST_F(PortalShortcuts, ThePortalsPressesBecomeTheShortcutEvents) {
    // Capture is missing and said to be; the shortcuts are not refused for it.
    const auto caps = platform::detect_screen_capture_session();
    EXPECT_FALSE(caps.supported);
    EXPECT_EQ(caps.reason, "Screen capture needs the desktop portal's Screenshot, which this session does not offer");

    const auto capture = tovrane::input::register_screen_capture_shortcut(app_, " F9 ");
    ASSERT_TRUE(capture.ok()) << capture.error();
    EXPECT_EQ(control("Bound"), "('screen-capture=F9',)\n");
    control("Press", "screen-capture");
    EXPECT_TRUE(wait_until([&] { return events().size() == 1; }));
    control("Release", "screen-capture");
    tovrane::input::stop_screen_capture_listener();
    EXPECT_EQ(control("SessionsClosed"), "(uint32 1,)\n");

    const auto voice = tovrane::input::register_voice_input_shortcut(app_, "Ctrl+Shift+V");
    ASSERT_TRUE(voice.ok()) << voice.error();
    EXPECT_EQ(control("Bound"), "('voice-input=CTRL+SHIFT+v',)\n");
    control("Press", "voice-input");
    EXPECT_TRUE(wait_until([&] { return events().size() == 2; }));
    control("Release", "voice-input");
    EXPECT_TRUE(wait_until([&] { return events().size() == 3; }));
    EXPECT_THAT(events(), testing::ElementsAre("screen-capture-shortcut  F9 :Pressed",
                                               "voice-input-shortcut Ctrl+Shift+V:Pressed",
                                               "voice-input-shortcut Ctrl+Shift+V:Released"));
}

}  // namespace
