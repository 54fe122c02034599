// The desktop program starts the call detector once during its set-up.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/program_run.h"
#include "tests/support/pulse_daemon.h"

namespace {

namespace fs = std::filesystem;
using test_support::PulseDaemon;

// Works on the whole err text so far, so a repeated line from an earlier cycle is still counted.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Marks the end of a cycle. It is logged below info level, which is why the program runs with the
// debug filter.
constexpr const char* kCycleDone = "[MeetingCallDetection] cycle done";

TEST(CallDetectionProgram, TheProgramDetectsARunningCallOnce) {
    const fs::path dir = test_support::neutral_temp_dir();
    {
        // The inner block ends the program and the daemon before remove_all() deletes the
        // directories they work in.
        PulseDaemon daemon(dir / "pulse");
        ASSERT_TRUE(daemon.start());
        PulseDaemon::copy_pacat(dir / "apps" / "zoom");
        // Recording starts before the program does, so the call is already there for its first
        // cycles.
        auto zoom = daemon.record(dir / "apps" / "zoom", "testmic");
        const std::string detected =
            fmt::format("[MeetingCallDetection] call detected application=zoom pid={} source=testmic", zoom.id());

        fs::create_directories(dir / "home");
        test_support::ProgramRun program(
            dir / "home", {{}, {"PULSE_SERVER=" + daemon.server(), "TOVRANE_LOG=tovrane::microphone_detection=debug"}});
        ASSERT_TRUE(program.started());
        EXPECT_TRUE(program.wait_for([&] { return program.err().find(detected) != std::string::npos; }))
            << program.err();
        // Two more cycles: a second detector thread would log it again.
        const std::size_t cycles = count_of(program.err(), kCycleDone);
        // Taken relative to the cycles already logged: after 3, it waits for 5.
        EXPECT_TRUE(program.wait_for([&] { return count_of(program.err(), kCycleDone) >= cycles + 2; }, std::chrono::seconds(60)))
            << program.err();
        // Detected calls are logged on change, so one detector leaves a single line however many
        // cycles have passed.
        EXPECT_EQ(count_of(program.err(), detected), 1u) << program.err();
        EXPECT_EQ(count_of(program.err(), "available=true"), 1u) << program.err();
        // The detector's thread is still cycling at this point and must not keep the program from
        // exiting with 0.
        EXPECT_EQ(program.close_and_wait(), 0);
        (void)zoom.kill();
    }
    fs::remove_all(dir);
}

}  // namespace
