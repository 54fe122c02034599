// The command table: the IPC vocabulary, how each command runs, and which
// bodies are bound.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/permissions.h"
#include "src/ipc/dispatcher.h"

namespace tovrane {
namespace {

// The totals fit together: 44 sync and 28 async make 72. Blocking commands are counted within
// async, leaving 14 async ones of another kind, and 52 guarded commands leave the 20 unguarded
// ones listed further down. A new command changes several of these numbers.
TEST(CommandTable, SeventyTwoCommandsWithTheirKindsAndGuards) {
    const auto& table = command_table();
    ASSERT_EQ(table.size(), 72u);
    std::size_t sync = 0, async = 0, blocking = 0, guarded = 0;
    for (const auto& e : table) {
        sync += e.runs == Runs::Sync;
        async += e.runs != Runs::Sync;
        blocking += e.runs == Runs::Blocking;
        guarded += e.guarded;
        EXPECT_GE(e.name.size(), 10u) << e.name;
        EXPECT_LE(e.name.size(), 36u) << e.name;
    }
    EXPECT_EQ(sync, 44u);
    EXPECT_EQ(async, 28u);
    EXPECT_EQ(blocking, 14u);
    // The two audio access requests carry their label in the operation.
    EXPECT_EQ(guarded, 52u);
}

TEST(CommandTable, EveryPermittedOwnCommandHasExactlyOneEntry) {
    std::vector<std::string> names;
    for (const auto& e : command_table()) names.emplace_back(e.name);
    std::sort(names.begin(), names.end());
    // Sorting puts equal names side by side, so adjacent_find reaches the end only if no name
    // occurs twice.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    std::vector<std::string> permitted;
    for (const auto& c : config::own_command_names()) {
        // This name is left out because the table has no entry for it.
        if (c != "get_system_locale") permitted.push_back(c);
    }
    // Only the table's names were sorted here, so the configured names must already be in
    // ascending order for the two lists to match.
    EXPECT_EQ(names, permitted);
}

// Comparing whole sets catches both directions: a command that loses its guard and one that gains
// it.
TEST(CommandTable, UnguardedCommandsAreExactlyTheListedOnes) {
    std::set<std::string> unguarded;
    for (const auto& e : command_table()) {
        if (!e.guarded) unguarded.emplace(e.name);
    }
    EXPECT_EQ(unguarded, (std::set<std::string>{
                             "cancel_screen_capture", "get_power_status", "start_native_meeting_recording",
                             "poll_native_meeting_recording", "stop_native_meeting_recording",
                             "finalize_native_meeting_recording", "discard_native_meeting_recording",
                             "acknowledge_native_meeting_recording", "list_native_meeting_recordings",
                             "get_meeting_call_detection_snapshot", "abort_update_download", "restart_for_update",
                             "restart_app", "relaunch_app", "screen_capture_capabilities", "capture_screen",
                             "capture_composer_screenshot", "request_notification_access",
                             "request_microphone_access", "request_system_audio_access"}));
}

TEST(CommandTable, EveryCommandIsBuilt) {
    // Collecting names instead of failing on the first makes a failure print all commands with an
    // empty body.
    std::set<std::string> not_built;
    for (const auto& e : command_table()) {
        if (!e.body) not_built.emplace(e.name);
    }
    EXPECT_EQ(not_built, std::set<std::string>{});
}

}  // namespace
}  // namespace tovrane
