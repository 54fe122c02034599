// Sleep prevention and wake detection through the real program: a fake
// logind on a private bus for the lock that quitting must release, and
// libfaketime for a wall clock that jumps while the program runs.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files/private_files.h"
#include "platform/process/process.h"
#include "tests/support/fixture_page.h"
#include "tests/support/program_run.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Json;
using test_support::FixturePage;
using test_support::lines_of;
using test_support::ProgramRun;
using test_support::read_text;
using testing::Contains;
using testing::HasSubstr;

// Compares whole lines, so "closed 1" is not found in a line "closed 10", and a message with more
// text after it does not count as a match.
bool has_line(const std::string& text, const std::string& line) {
    const auto lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives a test a private directory for the bus socket, logs, reports and package. TearDown removes
// it with its contents, so processes that use it should be gone by the end of the test body.
class DesktopPower : public testing::Test {
protected:
    void SetUp() override { home_ = *platform::make_private_dir(fs::temp_directory_path(), "desktop-power-"); }
    void TearDown() override { fs::remove_all(home_); }

    // Output goes to null so that a helper neither fills a pipe nobody reads nor mixes with the
    // test's own output. An empty bus leaves the variable unset by this call, which is how the bus
    // daemon itself is started. A failed spawn gives nullopt for the caller to assert on; stopping
    // the child is the caller's task too.
    std::optional<platform::Child> start(const std::string& program, const std::vector<std::string>& args,
                                         const std::string& bus = {}) {
        platform::Command cmd(program);
        cmd.args(args).standard_output(platform::Stdio::null()).standard_error(platform::Stdio::null());
        if (!bus.empty()) cmd.env("DBUS_SYSTEM_BUS_ADDRESS", bus);
        auto child = platform::spawn(std::move(cmd));
        if (!child) return std::nullopt;
        return std::move(*child);
    }

    fs::path home_;
};

TEST_F(DesktopPower, QuittingWhileSleepIsPreventedReleasesTheLock) {
    const std::string bus = "unix:path=" + (home_ / "system_bus").string();
    const fs::path log = home_ / "logind.log";
    auto daemon = start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + bus});
    ASSERT_TRUE(daemon);
    // The fake logind connects to this socket as it starts, so the bus has to have made it first.
    ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(home_ / "system_bus"); }));
    auto logind = start(TOVRANE_SOURCE_DIR "/tests/tools/fake-logind", {log.string()}, bus);
    ASSERT_TRUE(logind);
    // "ready" has to be in the log before the program starts, or the program's request for a lock
    // could arrive with nobody there to answer it.
    ASSERT_TRUE(test_support::wait_until([&] { return has_line(read_text(log), "ready"); }));

    FixturePage page(home_ / "reports");
    ProgramRun::Options options;
    options.program = test_support::make_package(home_ / "package", test_support::kPageServicesWebApp);
    options.env = {page.env(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus};
    {
        ProgramRun program(home_, options);
        ASSERT_EQ(page.wait_reported("events", 1).size(), 1U) << program.out() << program.err();
        // Both commands go out in one batch and the results are read in the same order: null for
        // the switch, then the status that the switch has brought about.
        page.calls(Json::array({{{"command", "set_prevent_sleep"}, {"args", {{"enabled", true}}}},
                                {{"command", "get_power_status"}}}));
        const auto results = page.wait_reported("results", 2);
        ASSERT_EQ(results.size(), 2U);
        EXPECT_EQ(results[0]["value"], nullptr);
        EXPECT_EQ(results[1]["value"], Json({{"preventSleepActive", true}}));
        // The number after "inhibit" is the lock's; "closed 1" further down refers to this same
        // lock.
        EXPECT_TRUE(has_line(read_text(log), "inhibit 1 sleep|Tovrane|The pages asked to keep the computer awake|block"));

        EXPECT_EQ(program.close_and_wait(), 0);
        EXPECT_TRUE(has_line(program.out(), "🔋 Prevent-sleep assertion active"));
        EXPECT_TRUE(has_line(program.out(), "🔋 Prevent-sleep assertion released on exit")) << program.out();
    }
    // The fake logind is a separate process and may log the closing a little after the program has
    // exited, so the log is polled rather than read once.
    EXPECT_TRUE(test_support::wait_until([&] { return has_line(read_text(log), "closed 1"); }));
    // The fake logind goes before the bus it is connected to. Each child is waited for after the
    // kill, so that no zombie is left behind.
    for (auto* child : {&logind, &daemon}) {
        (void)(*child)->kill();
        (void)(*child)->wait();
    }
}

// The wall clock of the whole program (and its server) jumps 200 s ahead
// while the detector pauses on the monotonic clock.
TEST_F(DesktopPower, AWallClockJumpIsReportedToTheServerAsAWake) {
    const fs::path stamp = home_ / "faketime";
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the program, started further down, first reads it.
    std::ofstream(stamp) << "+0\n";
    ProgramRun::Options options;
    // The cache duration makes libfaketime look at the file again after a second, so the later
    // rewrite reaches the running processes. Leaving the monotonic clock alone keeps pauses at
    // their real length; otherwise the jump would shorten the pause as well.
    options.env = {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                   "FAKETIME_TIMESTAMP_FILE=" + stamp.string(), "FAKETIME_CACHE_DURATION=1",
                   "DONT_FAKE_MONOTONIC=1"};
    ProgramRun program(home_, options);
    // The jump has to fall between two readings of a detector that is already running, and the
    // report needs a server that listens, so both lines are awaited before the clock is moved.
    ASSERT_TRUE(program.wait_for([&] {
        return has_line(program.out(), "🔋 Power monitor started (wall-clock gap detector)");
    }, 60s)) << program.out() << program.err();
    ASSERT_TRUE(program.wait_for([&] { return program.out().find("[server] listening") != std::string::npos; }, 60s));

    std::ofstream(stamp) << "+200\n";
    // Both texts are searched in one copy of the output: the first is the sender's word, the
    // second shows that the server received the event.
    const auto reported = [&] {
        const auto out = program.out();
        return out.find("✅ Power event 'did-wake' reported to Node") != std::string::npos &&
               out.find("[power] did-wake reported by the desktop program") != std::string::npos;
    };
    // The detector pauses 30 s between its readings, so 35 s covers the rest of one pause. The gap
    // is that pause plus the jump, about 30 + 200 = 230 s, and the text below stops at "2" because
    // the exact second varies.
    EXPECT_TRUE(program.wait_for(reported, 35s)) << program.out();
    EXPECT_THAT(program.out(), HasSubstr("🔋 Wake-from-sleep detected (gap of 2"));
    EXPECT_EQ(program.close_and_wait(), 0);
}

}  // namespace
