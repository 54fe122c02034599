/*
 * Checks the startup timeline kept in memory and the metrics file written below the data folder.
 * Recorded phases are printed and added to the timeline up to a limit, while metrics are saved
 * until the first success and then left alone. Both the stages and that stop belong to the process
 * and not to the fixture, so the expected counts need a process in which no other test has
 * recorded anything. The fixture renews only the home folder.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/json.h"
#include "platform/process/process_info.h"
#include "src/core/startup_metrics.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartupMetrics : public ::testing::Test {
protected:
    // Points USERPROFILE at a new temporary folder and clears the region, so the built-in one
    // applies. metrics_file relies on both: its .tovrane-cn part comes from that region.
    void SetUp() override {
        char tmpl[] = "/tmp/tovrane-metrics-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::setenv("USERPROFILE", dir_.c_str(), 1);
        ::unsetenv("TOVRANE_REGION");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path metrics_file() const { return dir_ / ".tovrane-cn" / "data" / "startup_metrics.json"; }
    // Parses the file as it is on disk at the moment of the call. The result is dereferenced
    // unchecked, so the file must exist and hold valid JSON.
    base::json::Json file_json() const {
        std::ifstream in(metrics_file());
        std::stringstream s;
        s << in.rdbuf();
        return *base::json::parse(s.str());
    }

    fs::path dir_;
};

TEST_F(StartupMetrics, TimelineStartsAtLaunchAndPrintsCompactSortedLines) {
    init_startup_session();
    // Capturing begins after the session has started, so the single expected line belongs to
    // logging_ready.
    base::console::Capture console;
    record_startup_phase("logging_ready", "completed");
    const auto lines = console.out_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "[StartupNative] {\"event\":\"startup_native_phase\",\"launch_at_ms\":";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // The elapsed time differs from run to run, so the text before and after it is matched
    // separately.
    EXPECT_NE(lines[0].find(",\"stage\":{\"elapsedMs\":"), std::string::npos);
    EXPECT_NE(lines[0].find("\"outcome\":\"completed\",\"phase\":\"logging_ready\"},\"startup_id\":\"st_"), std::string::npos);

    auto timeline = read_startup_timeline();
    ASSERT_TRUE(timeline);
    const auto& stages = (*timeline)["stages"];
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(base::json::dump(stages[0]), R"({"elapsedMs":0,"outcome":"started","phase":"process_launch"})");
    EXPECT_EQ(stages[1]["phase"], "logging_ready");
    const std::string id = (*timeline)["startupId"];
    // The id is made of the launch time and the process id, in the form st_<milliseconds>-<pid>.
    EXPECT_EQ(id, "st_" + std::to_string((*timeline)["launchAtMs"].get<std::uint64_t>()) + "-" +
                      std::to_string(platform::current_pid()));
}

TEST_F(StartupMetrics, TimelineHoldsAtMost96Stages) {
    // The process_launch stage is number 1 and the loop adds 94, for i from 1 to 94, which makes
    // 95. One more phase fits and the next is dropped.
    for (int i = 1; i < 95; ++i) record_startup_phase("p", "x");
    base::console::Capture console;
    record_startup_phase("ninety-sixth", "stored");
    record_startup_phase("ninety-seventh", "dropped");
    // Only the stored phase prints a line; the dropped one leaves no trace on the console either.
    EXPECT_EQ(console.out_lines().size(), 1u);
    const auto stages = (*read_startup_timeline())["stages"];
    ASSERT_EQ(stages.size(), 96u);
    EXPECT_EQ(stages[95]["phase"], "ninety-sixth");
}

TEST_F(StartupMetrics, FileIsWrittenUpToTheFirstSuccessOnly) {
    init_launch_reference();
    base::console::Capture console;
    // The numbers reappear in the file as dbInitMs 0, nextjsBootMs 1500 and attemptTotalMs 2500.
    // The missing last argument becomes a null serverReadyMs. A failure does not end the
    // recording, so the next call may still replace the file.
    persist_startup_metrics(false, "system", 0, 1500ms, 2500ms, std::string("no answer"), std::nullopt);
    auto first = file_json();
    EXPECT_EQ(first["success"], false);
    EXPECT_TRUE(first["serverReadyMs"].is_null());
    EXPECT_EQ(first["error"], "no answer");
    EXPECT_EQ(first["dbInitMs"], 0);
    EXPECT_EQ(first["nextjsBootMs"], 1500);
    EXPECT_EQ(first["attemptTotalMs"], 2500);

    // The first success replaces the earlier failure and ends the writing. The two calls after it,
    // one failed and one successful, change nothing, so 321 and 800 stay in the file.
    persist_startup_metrics(true, "bundled", 321, 900ms, 1000ms, std::nullopt, 800ms);
    persist_startup_metrics(false, "bundled", 5, 1ms, 1ms, std::string("later failure"), std::nullopt);
    persist_startup_metrics(true, "bundled", 5, 1ms, 1ms, std::nullopt, 1ms);
    auto kept = file_json();
    EXPECT_EQ(kept["success"], true);
    EXPECT_EQ(kept["nodeSource"], "bundled");
    EXPECT_EQ(kept["serverReadyMs"], 800);
    EXPECT_EQ(kept["dbInitMs"], 321);
    EXPECT_EQ(kept["schemaVersion"], 1);
    EXPECT_TRUE(kept["error"].is_null());
    EXPECT_EQ(kept["startupId"], startup_id());
    // Four calls but two lines: one for the first failure and one for the first success.
    EXPECT_EQ(console.out_lines().size(), 2u);
    EXPECT_EQ(console.out_lines()[1].rfind("📊 Startup metrics recorded: {\"appLaunchToServerReadyMs\":", 0), 0u);

    // The commands: the text comes back unparsed; a clear makes it null for good.
    auto text = read_startup_metrics();
    ASSERT_TRUE(text);
    // The command returns the file's content as a JSON string, so it has to be parsed once more
    // before it can be compared.
    EXPECT_EQ(*base::json::parse(text->get<std::string>()), kept);
    EXPECT_TRUE(clear_startup_metrics());
    EXPECT_TRUE(clear_startup_metrics());  // missing file: still fine
    EXPECT_TRUE(read_startup_metrics()->is_null());
    // Removing the file does not start the recording anew: the success reached earlier still
    // blocks this write.
    persist_startup_metrics(false, "bundled", 5, 1ms, 1ms, std::string("after clear"), std::nullopt);
    EXPECT_TRUE(read_startup_metrics()->is_null());
    // No temporary file is left beside the metrics file.
    EXPECT_FALSE(fs::exists(metrics_file().string() + ".tmp"));
}

TEST_F(StartupMetrics, WriteFailureIsReportedNotThrown) {
    // The data folder's parent is a file: the folder cannot be created.
    std::ofstream(dir_ / ".tovrane-cn") << "x";
    base::console::Capture console;
    persist_startup_metrics(false, "system", 0, 1ms, 1ms, std::string("e"), std::nullopt);
    const auto err = console.err_lines();
    ASSERT_EQ(err.size(), 1u);
    // Only the beginning is compared, because the rest carries the reason of the failed folder
    // creation.
    EXPECT_EQ(err[0].rfind("⚠️  Failed to persist startup metrics: Failed to create dir: ", 0), 0u) << err[0];
}

}  // namespace
}  // namespace tovrane
