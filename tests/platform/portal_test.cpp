// The desktop portal client against a small portal of the test's own on a
// private session bus (tests/tools/fake-portal): what the portal offers, a
// screenshot taken from the file it writes, a refusal, and a global
// shortcut bound in a portal session. The real portal stack under sway is
// in tests/capture/wayland_capture_test.cpp.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop/keyboard_state.h"
#include "platform/desktop/portal.h"
#include "platform/desktop/portal_shortcuts.h"
#include "platform/files/private_files.h"
#include "tests/support/fake_portal.h"
#include "tests/support/private_bus.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using platform::ShortcutKey;
using test_support::wait_until;

ShortcutKey key(const char* name) { return *platform::parse_shortcut_key(name); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class PortalTest : public testing::Test {
protected:
    void SetUp() override {
        auto dir = platform::make_private_dir(fs::temp_directory_path(), "portal-test-");
        ASSERT_TRUE(dir.ok());
        dir_ = *dir;
        bus_.emplace(dir_);
        ASSERT_TRUE(bus_->ok());
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        // A runtime folder without a bus in it: the bus is named only where
        // the test says so.
        fs::create_directory(dir_ / "runtime");
        setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
        // The temporary folder portals write to is the test's own, so a
        // folder beside it is one no portal is known to write to.
        fs::create_directory(dir_ / "tmp");
        saved_tmpdir_ = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
        setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        if (saved_tmpdir_) {
            setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        portal_.reset();
        bus_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts the test portal with `args` and waits until it serves `interface`.
    void start_portal(const std::vector<std::string>& args, std::string_view interface) {
        portal_.emplace(bus_->address(), args);
        ASSERT_TRUE(portal_->started());
        ASSERT_TRUE(wait_until([&] { return platform::portal::offers(interface, 2s); }, 60s));
    }

    std::string control(const std::string& method, const std::vector<std::string>& args = {}) {
        return portal_->control(method, args);
    }

    fs::path write_source() {
        const fs::path source = dir_ / "source.png";
        std::ofstream(source, std::ios::binary) << "\x89PNG\r\n\x1a\n" << std::string(500, 'x');
        return source;
    }

    fs::path dir_;
    std::optional<std::string> saved_tmpdir_;
    std::optional<test_support::PrivateBus> bus_;
    std::optional<test_support::FakePortal> portal_;
};

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

TEST_F(PortalTest, NothingIsOfferedWithoutAPortalOrWithoutABus) {
    EXPECT_FALSE(platform::portal::offers(platform::portal::SCREENSHOT));
    EXPECT_FALSE(platform::portal::offers(platform::portal::GLOBAL_SHORTCUTS));
    EXPECT_FALSE(platform::portal::take_screenshot().ok());

    // No bus named anywhere: no bus is started on the X display either.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_FALSE(platform::portal::offers(platform::portal::SCREENSHOT));
    const auto shot = platform::portal::take_screenshot();
    ASSERT_FALSE(shot.ok());
    EXPECT_EQ(shot.error(), "no D-Bus session bus");
}

TEST_F(PortalTest, AScreenshotIsTheFileThePortalWroteRemovedOnlyWherePortalsWrite) {
    const fs::path source = write_source();
    const fs::path out = dir_ / "runtime" / "out.png";
    start_portal({"--screenshot", source.string(), "--out", out.string()}, platform::portal::SCREENSHOT);
    EXPECT_FALSE(platform::portal::offers(platform::portal::GLOBAL_SHORTCUTS));

    for (int i = 0; i < 2; ++i) {
        const auto shot = platform::portal::take_screenshot();
        ASSERT_TRUE(shot.ok()) << shot.error();
        EXPECT_EQ(*shot, read_file(source));
        EXPECT_FALSE(fs::exists(out));
    }
    platform::portal::ScreenshotLimits small;
    small.max_bytes = 100;
    const auto too_large = platform::portal::take_screenshot(small);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error(), "The screenshot file is too large");

    // A folder no portal is known to write to: the file is read and kept.
    fs::create_directory(dir_ / "elsewhere");
    const fs::path kept = dir_ / "elsewhere" / "shot.png";
    portal_.reset();
    start_portal({"--screenshot", source.string(), "--out", kept.string()}, platform::portal::SCREENSHOT);
    const auto shot = platform::portal::take_screenshot();
    ASSERT_TRUE(shot.ok()) << shot.error();
    EXPECT_EQ(*shot, read_file(source));
    EXPECT_EQ(read_file(kept), read_file(source));
}

TEST_F(PortalTest, AForgedResponseFromAnotherConnectionIsIgnoredAndItsFileKept) {
    const fs::path source = write_source();
    // The forger names a file in the folder the portal writes to, so only
    // the sender tells the answers apart.
    const fs::path photo = dir_ / "runtime" / "private-photo.png";
    std::ofstream(photo, std::ios::binary) << "a private photo";
    const fs::path out = dir_ / "runtime" / "out.png";
    start_portal({"--screenshot", source.string(), "--out", out.string(), "--forge", "file://" + photo.string()},
                 platform::portal::SCREENSHOT);
    const auto shot = platform::portal::take_screenshot();
    ASSERT_TRUE(shot.ok()) << shot.error();
    EXPECT_EQ(*shot, read_file(source));
    EXPECT_EQ(read_file(photo), "a private photo");
}

TEST_F(PortalTest, AFixedNameInASharedFolderIsHeldAsOurPrivateFileBetweenCaptures) {
    const fs::path source = write_source();
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const fs::path out = shared / "out.png";
    start_portal({"--screenshot", source.string(), "--out", out.string()}, platform::portal::SCREENSHOT);

    // The first capture lands 0644 where anyone could have read it: refused,
    // and the name stays ours, empty and private.
    const auto exposed = platform::portal::take_screenshot();
    ASSERT_FALSE(exposed.ok());
    EXPECT_EQ(exposed.error(), "The screenshot was refused: the desktop portal wrote it to " + out.string() +
                                   ", where other users could read it");
    const auto held = [&] {
        return fs::is_regular_file(fs::symlink_status(out)) && fs::file_size(out) == 0 &&
               mode_of(out) == (fs::perms::owner_read | fs::perms::owner_write);
    };
    EXPECT_TRUE(held());

    // From then on the portal writes into our private file.
    for (int i = 0; i < 2; ++i) {
        const auto shot = platform::portal::take_screenshot();
        ASSERT_TRUE(shot.ok()) << shot.error();
        EXPECT_EQ(*shot, read_file(source));
        EXPECT_TRUE(held());
    }

    // Removed meanwhile, the name is taken back before the portal writes.
    fs::remove(out);
    const auto again = platform::portal::take_screenshot();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(held());
}

TEST_F(PortalTest, ARefusedScreenshotIsAnError) {
    start_portal({"--refuse-screenshot"}, platform::portal::SCREENSHOT);
    const auto shot = platform::portal::take_screenshot();
    ASSERT_FALSE(shot.ok());
    EXPECT_EQ(shot.error(), "The desktop portal refused the screenshot (2)");
}

TEST(PortalTrigger, KeysNameTheTriggerThePortalIsAskedFor) {
    const struct {
        std::vector<const char*> keys;
        std::optional<std::string> trigger;
    } cases[] = {
        {{"F9"}, "F9"},
        {{"RShift", "LControl", "Key5"}, "CTRL+SHIFT+5"},
        {{"LShift", "V"}, "SHIFT+v"},
        {{"LMeta", "RAlt", "Enter"}, "ALT+LOGO+Return"},
        {{"Numpad0"}, "KP_0"},
        {{"Dot"}, "period"},
        {{"LShift"}, std::nullopt},
        {{"Command"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<ShortcutKey> keys;
        for (const char* name : c.keys) keys.push_back(key(name));
        EXPECT_EQ(platform::portal::trigger_text(keys), c.trigger) << c.keys.front();
    }
}

TEST_F(PortalTest, ABoundShortcutReadsAsHeldWhileThePortalSaysItIsDown) {
    start_portal({"--shortcuts"}, platform::portal::GLOBAL_SHORTCUTS);
    platform::portal::ShortcutBinding binding;
    binding.id = "voice-input";
    binding.description = "Hold to talk";
    binding.keys = {key("V"), key("LShift")};
    auto reader = platform::portal::bind_shortcut(binding);
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(control("Bound"), "('voice-input=SHIFT+v',)\n");
    const std::vector<ShortcutKey> held = {key("V"), key("LShift")};
    EXPECT_TRUE((*reader)->read_held_keys().empty());

    control("Press", {"voice-input"});
    EXPECT_TRUE(wait_until([&] { return (*reader)->read_held_keys() == held; }));
    EXPECT_EQ((*reader)->read_held_keys(), held);
    control("Release", {"voice-input"});
    EXPECT_TRUE(wait_until([&] { return (*reader)->read_held_keys().empty(); }));

    // Another shortcut's press is not ours; a press that came and went
    // between two reads is read once.
    control("Press", {"other"});
    control("Press", {"voice-input"});
    control("Release", {"voice-input"});
    EXPECT_TRUE(wait_until([&] { return (*reader)->read_held_keys() == held; }));
    EXPECT_TRUE((*reader)->read_held_keys().empty());

    reader->reset();
    EXPECT_EQ(control("SessionsClosed"), "(uint32 1,)\n");
}

TEST_F(PortalTest, AShortcutThePortalCannotBindIsAnError) {
    start_portal({"--screenshot", "/dev/null"}, platform::portal::SCREENSHOT);
    platform::portal::ShortcutBinding binding;
    binding.id = "screen-capture";
    binding.keys = {key("F9")};
    binding.timeout = 5s;
    EXPECT_FALSE(platform::portal::bind_shortcut(binding).ok());
    binding.keys = {key("Command")};
    const auto unnamed = platform::portal::bind_shortcut(binding);
    ASSERT_FALSE(unnamed.ok());
    EXPECT_EQ(unnamed.error(), "The shortcut has no key the desktop portal can name");
}

}  // namespace
