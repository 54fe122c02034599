// The desktop program's start-up, run as a real process.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program_run.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using test_support::lines_of;
using test_support::read_text;

struct Outcome {
    int code = -1;
    std::string out, err;
};

std::string read_file(const fs::path& p) { return read_text(p); }

// The program runs until its window is closed: once its set-up is complete
// (in its output or in its start-up log) the test closes the window.
constexpr const char* kSetupDone = "\"outcome\":\"completed\",\"phase\":\"shell_setup\"";

class Entry : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tovrane-entry-XXXXXX";
        home_ = ::mkdtemp(tmpl);
    }
    // The ending program's children (the server, the web view's helpers)
    // may still write their last files for a moment after it exits.
    void TearDown() override {
        EXPECT_TRUE(test_support::wait_until([&] {
            std::error_code ec;
            fs::remove_all(home_, ec);
            return !ec;
        }));
    }

    // Starts the program with a clean environment. `closed_streams` starts it
    // the way a desktop menu does: without standard output and error.
    Outcome run(std::vector<std::string> args, std::vector<std::string> extra_env = {}, bool closed_streams = false) {
        const fs::path product = home_ / (extra_env.empty() ? ".tovrane-cn" : ".tovrane");
        test_support::ProgramRun program(home_, {args, extra_env, closed_streams});
        EXPECT_TRUE(program.started());
        Outcome r;
        const bool ready = program.wait_for([&] {
            return program.out().find(kSetupDone) != std::string::npos ||
                   read_file(product / "data" / "logs" / "startup.log").find(kSetupDone) != std::string::npos;
        });
        r.code = ready ? program.close_and_wait() : program.wait_exit();
        r.out = program.out();
        r.err = program.err();
        return r;
    }

    fs::path log_path(const char* product = ".tovrane-cn") const { return home_ / product / "data" / "logs" / "startup.log"; }

    fs::path home_;
};

TEST_F(Entry, WithoutStreamsEverythingGoesToTheStartupLog) {
    const Outcome r = run({}, {}, true);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    const auto lines = lines_of(read_file(log_path()));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("[StartupNative] {\"event\":\"startup_native_phase\"", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"phase\":\"logging_ready\""), std::string::npos);
    EXPECT_EQ(lines[1], "╔══════════════════════════════════════╗");
    EXPECT_EQ(lines[2], "║       Tovrane GTK App v0.6.17        ║");
    EXPECT_EQ(lines[3], "╚══════════════════════════════════════╝");
    EXPECT_EQ(lines[4], "📄 Startup log: " + log_path().string());
    for (const char* sub : {"storage", "logs", "memory"}) {
        EXPECT_TRUE(fs::is_directory(home_ / ".tovrane-cn" / "data" / sub)) << sub;
    }
}

// A start from a menu on a machine without an X server: the log is in place
// before the display is looked for, so the one line that says so lands in it.
TEST_F(Entry, WithoutStreamsAndDisplayTheLogStartsAndThenSaysWhatIsMissing) {
    test_support::ProgramRun program(home_, {{}, {"DISPLAY=", "WAYLAND_DISPLAY="}, true});
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(), 1);
    const auto lines = lines_of(read_file(log_path()));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[StartupNative] {\"event\":\"startup_native_phase\"", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"phase\":\"logging_ready\""), std::string::npos) << lines[0];
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "❌ cannot open a display: no X server (DISPLAY is not set)"), 1);
    for (const auto& line : lines) EXPECT_EQ(line.find("PANIC"), std::string::npos) << line;
}

TEST_F(Entry, FromATerminalNothingIsRedirected) {
    const Outcome r = run({});
    EXPECT_EQ(r.code, 0);
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[4], "📄 Startup log: " + log_path().string());
    EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(Entry, LogRotatesOnlyWhenLargerThanFiveMebibytes) {
    fs::create_directories(log_path().parent_path());
    const std::uintmax_t limit = 5u * 1024 * 1024;
    std::ofstream(log_path().string() + ".1") << "older copy";
    {
        std::ofstream(log_path(), std::ios::binary) << std::string(limit, 'x');
        ASSERT_EQ(run({}, {}, true).code, 0);
        EXPECT_GT(fs::file_size(log_path()), limit);  // continued
        EXPECT_EQ(read_file(log_path().string() + ".1"), "older copy");
    }
    {
        std::ofstream(log_path(), std::ios::binary | std::ios::trunc) << std::string(limit + 1, 'y');
        ASSERT_EQ(run({}).code, 0);  // rotation happens with a terminal too
        // The server of the earlier run may still add its last lines to the
        // file it holds open, which is now the rotated copy.
        const std::string rotated = read_file(log_path().string() + ".1");
        EXPECT_EQ(rotated.substr(0, limit + 1), std::string(limit + 1, 'y'));
        EXPECT_EQ(rotated.find("older copy"), std::string::npos);
        ASSERT_EQ(run({}, {}, true).code, 0);
        const std::string fresh = read_file(log_path());
        EXPECT_LT(fresh.size(), limit);
        EXPECT_EQ(fresh.rfind("[StartupNative] ", 0), 0u);
    }
}

TEST_F(Entry, RegionVariableChoosesTheProductFolder) {
    ASSERT_EQ(run({}, {"TOVRANE_REGION=intl"}, true).code, 0);
    EXPECT_TRUE(fs::exists(log_path(".tovrane")));
    EXPECT_FALSE(fs::exists(home_ / ".tovrane-cn"));
}

TEST_F(Entry, CaptureWorkerSwitchOnlyAsTheFirstArgument) {
    const Outcome worker = run({"--vodovuzez-capture-worker", "123"});
    EXPECT_EQ(worker.code, 1);
    EXPECT_EQ(worker.out, "");
    EXPECT_FALSE(fs::exists(home_ / ".tovrane-cn"));

    const Outcome later = run({"other", "--vodovuzez-capture-worker"});
    EXPECT_EQ(later.code, 0);
    EXPECT_NE(later.out.find("Tovrane GTK App"), std::string::npos);
}

TEST_F(Entry, DataFolderFailureIsAWarningAndStartGoesOn) {
    fs::create_directories(home_ / ".tovrane-cn");
    std::ofstream(home_ / ".tovrane-cn" / "data") << "a file where the folder belongs";
    const Outcome r = run({});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("⚠️  Warning: Failed to initialize data directories: Failed to create directory "),
              std::string::npos)
        << r.err;
}

}  // namespace
