// Notifications name their sender: the `desktop-entry` hint always, and the
// program's icon as `image-data` where the page names no icon; checked
// against a recording notification service on a bus of the test's own.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/files/private_files.h"
#include "platform/process/process.h"
#include "tests/support/private_bus.h"
#include "tests/support/program_run.h"
#include "webview/plugins/notification.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;

// Sends two notifications that differ only in their icon and compares what the recorder wrote for
// each, one JSON line per notification.
TEST(NotificationSender, NotificationsCarryTheDesktopEntryAndTheProgramsIcon) {
    const fs::path dir = *platform::make_private_dir(fs::temp_directory_path(), "notification-sender-");
    {
        test_support::PrivateBus bus(dir);
        ASSERT_TRUE(bus.ok());
        // Set before the recorder is started and before the plugin sends anything, so that both
        // meet on the test's bus and not on the user's session.
        ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
        platform::Command cmd("/usr/bin/python3");
        cmd.arg(TOVRANE_SOURCE_DIR "/tests/tools/notification-recorder").arg((dir / "shown.jsonl").string());
        cmd.standard_input(platform::Stdio::null()).standard_output(platform::Stdio::piped());
        auto service = platform::spawn(std::move(cmd));
        ASSERT_TRUE(service);
        platform::UniqueFd from_service = service->take_stdout();
        std::string ready;
        // Reads byte by byte up to the end of the first line. If the recorder exits early the read
        // ends the loop too, and the check below fails with whatever had arrived. Sending before
        // `ready` could miss the service.
        char c = 0;
        while (::read(from_service.get(), &c, 1) == 1 && c != '\n') ready += c;
        ASSERT_EQ(ready, "ready");

        // A 2 x 3 icon.
        fw::Icon icon{std::vector<std::uint8_t>(2 * 3 * 4, 0x7f), 2, 3};
        fw::NotificationPlugin plugin(fw::NotificationSender{"tovrane", icon});
        fw::NotificationDescription plain;
        plain.title = "Plain";
        ASSERT_TRUE(plugin.show(plain).ok());
        fw::NotificationDescription named = plain;
        named.icon = "dialog-information";
        ASSERT_TRUE(plugin.show(named).ok());
        (void)service->kill();
        (void)service->wait();

        // Read only after the recorder has been killed and waited for, so nothing is still writing
        // to the file.
        const auto lines = test_support::lines_of(test_support::read_text(dir / "shown.jsonl"));
        ASSERT_EQ(lines.size(), 2u);
        // The image hint holds width 2, height 3, a row length of 2 * 4 = 8 bytes, the alpha flag,
        // 8 bits per sample, 4 channels and 2 * 3 * 4 = 24 bytes of pixels.
        EXPECT_EQ(*base::json::parse(lines[0]),
                  (Json{{"app_name", "Tovrane"},
                        {"app_icon", ""},
                        {"desktop-entry", "tovrane"},
                        {"image-data", Json::array({2, 3, 8, true, 8, 4, 24})}}));
        // The whole object is compared, so an `image-data` key next to the page's own icon would
        // fail here.
        EXPECT_EQ(*base::json::parse(lines[1]),
                  (Json{{"app_name", "Tovrane"}, {"app_icon", "dialog-information"}, {"desktop-entry", "tovrane"}}));
    }
    // Stands outside the inner block so that the bus, which was given this folder, is gone before
    // the folder is removed.
    fs::remove_all(dir);
}

}  // namespace
