// The desktop program builds the media program's registry in the background
// once after its set-up, and skips that when the registry is already there.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/program_run.h"
#include "tests/support/pulse_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two runs share one home folder, and that folder carries the registry from the first to the
// second. The first must report a build, the file must then lie in the cache, and the second must
// report a skip.
TEST(RegistryPrewarmProgram, BuiltOnceThenSkipped) {
    const fs::path dir = test_support::neutral_temp_dir();
    fs::create_directories(dir / "home");
    {
        const auto started = std::chrono::steady_clock::now();
        test_support::ProgramRun program(dir / "home", {});
        ASSERT_TRUE(program.started());
        const std::string built = "[MeetingMedia] Registry pre-warm built in ";
        ASSERT_TRUE(program.wait_for([&] { return program.out().find(built) != std::string::npos; }, 90s))
            << program.out() << program.err();
        // The clock starts before the launch, so this is a lower bound on launch plus build: the
        // message may not come sooner than 10 s in, nor later than the 90 s wait above.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
        const auto at = program.out().find(built) + built.size();
        EXPECT_NE(program.out().find(" ms", at), std::string::npos);
        EXPECT_EQ(program.close_and_wait(), 0);
    }
    bool registry = false;
    // The folder must exist by now, since this iterator throws on a missing path. A match at any
    // depth counts, whatever stands between prefix and suffix.
    for (const auto& e : fs::recursive_directory_iterator(dir / "home" / ".cache")) {
        const std::string name = e.path().filename().string();
        registry = registry || (name.starts_with("meeting-gst-") && name.ends_with(".bin"));
    }
    EXPECT_TRUE(registry);
    {
        test_support::ProgramRun program(dir / "home", {});
        ASSERT_TRUE(program.started());
        EXPECT_TRUE(program.wait_for(
            [&] {
                return program.out().find("[MeetingMedia] Registry pre-warm skipped: registry already built") !=
                       std::string::npos;
            },
            60s))
            << program.out() << program.err();
        EXPECT_EQ(program.close_and_wait(), 0);
    }
    fs::remove_all(dir);
}

}  // namespace
