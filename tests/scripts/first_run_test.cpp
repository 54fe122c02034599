// The first run (scripts/run) installs what building and running the
// programs needs and builds only them: the test tools and the test and
// benchmark targets come with scripts/test and scripts/bench.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files/private_files.h"
#include "platform/process/child_output.h"
#include "platform/process/process.h"

namespace {

namespace fs = std::filesystem;
const fs::path kSource = TOVRANE_SOURCE_DIR;

// Standard output of `bash -c script`, or the failure.
std::string bash(const std::string& script) {
    platform::Command cmd("/bin/bash");
    cmd.arg("-c").arg(script).standard_input(platform::Stdio::null()).standard_output(platform::Stdio::piped());
    cmd.standard_error(platform::Stdio::piped());
    auto child = platform::spawn(std::move(cmd));
    if (!child) return "spawn failed: " + child.error();
    auto output = platform::read_both_outputs(child->take_stdout(), child->take_stderr());
    auto status = child->wait();
    if (!output || !status || !status->success()) return "failed: " + (output ? output->err : std::string());
    return output->out;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(FirstRun, InstallsNoTestToolAndBuildsNoTest) {
    const std::string setup = (kSource / "scripts" / "setup").string();
    const std::string lists = "eval \"$(sed -n '/^PACKAGES=(/,/^)/p; /^TEST_PACKAGES=(/,/^)/p' '" + setup + "')\"; ";
    const auto run_time = words(bash(lists + "printf '%s\\n' \"${PACKAGES[@]}\""));
    const auto test_only = words(bash(lists + "printf '%s\\n' \"${TEST_PACKAGES[@]}\""));
    ASSERT_THAT(run_time, testing::Contains("libwebkit2gtk-4.1-dev"));
    for (const char* tool : {"xvfb", "chromium", "stress-ng", "sox", "libgtest-dev", "libgmock-dev", "libbenchmark-dev",
                             "libcpp-httplib-dev", "xdotool", "dunst"}) {
        EXPECT_THAT(run_time, testing::Not(testing::Contains(tool))) << tool;
        EXPECT_THAT(test_only, testing::Contains(tool)) << tool;
    }
    // scripts/run calls setup without --tests, and the build without tests.
    EXPECT_EQ(bash("grep -c -- '--tests\\|TOVRANE_TESTS' '" + (kSource / "scripts" / "run").string() + "' || true"), "0\n");

    // A build folder configured as scripts/run does it has the programs and
    // no test or benchmark target.
    const fs::path dir = *platform::make_private_dir(fs::temp_directory_path(), "first-run-");
    const std::string targets = bash("cmake -S '" + kSource.string() + "' -B '" + dir.string() +
                                     "' >/dev/null && cmake --build '" + dir.string() + "' --target help");
    fs::remove_all(dir);
    const auto listed = words(targets);
    EXPECT_THAT(listed, testing::Contains("tovrane"));
    EXPECT_THAT(listed, testing::Contains("tovrane-meeting-media"));
    for (const char* test_target : {"update_flow_test", "install_test", "first_run_test", "call_detection_cycle"}) {
        EXPECT_THAT(listed, testing::Not(testing::Contains(test_target))) << test_target;
    }
}

}  // namespace
