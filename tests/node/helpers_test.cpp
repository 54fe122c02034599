// Version texts, the manifest, download addresses, durations, folders and
// the capture-log housekeeping.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "base/console.h"
#include "node_test_support.h"
#include "platform/process/process_info.h"
#include "src/node/download.h"
#include "src/node/production_start.h"
#include "src/node/runtime.h"
#include "src/node/slots.h"

namespace tovrane::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the helpers around the node runtime: version and manifest parsing, the download address,
// text for durations and exit statuses, the home lookup, and the handling of folders and stderr
// logs. The address and home tests change environment variables of the whole process and leave the
// ones they touch unset. The NodeFolders tests work on real files in a temporary folder of their
// own. The displaced stderr text lives in a process-wide slot, which outlasts the test that fills
// it.
TEST(NodeVersion, ParsesMajorMinorAndTheLeadingDigitsOfThePatch) {
    struct Case {
        const char* text;
        std::optional<VersionTriple> triple;
    } cases[] = {
        {"v22.23.4", VersionTriple{22, 23, 4}},
        {" 22.23.4 ", VersionTriple{22, 23, 4}},
        {"v22.23.4-nightly", VersionTriple{22, 23, 4}},
        {"22.23.4-rc1.9", VersionTriple{22, 23, 4}},
        {"+22.+23.4", VersionTriple{22, 23, 4}},
        {"22.23.4.9", VersionTriple{22, 23, 4}},
        {"v22", std::nullopt},
        {"22.23", std::nullopt},
        {"22.x.1", std::nullopt},
        {"22.23.rc", std::nullopt},
        {"4294967296.0.0", std::nullopt},
        {"vv22.1.1", std::nullopt},
    };
    // All three numbers are required. Outer blanks, one leading "v" and a plus sign are accepted,
    // and the patch ends at its first non-digit, so "22.23.4-rc1.9" gives 22, 23, 4 while "rc" has
    // no digits and fails. 4294967296 is 2^32, one more than 32 unsigned bits hold.
    for (const auto& c : cases) EXPECT_EQ(parse_node_version(c.text), c.triple) << c.text;
}

TEST(NodeManifest, BuiltInTextParsesAndTheReaderIsStrict) {
    const auto* entry = runtime_platform_entry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->archive, "node-v22.23.4-linux-x64.tar.gz");
    EXPECT_EQ(entry->executable, "bin/node");
    EXPECT_EQ(node_runtime_manifest().version, PINNED_NODE_VERSION);
    EXPECT_EQ(node_runtime_manifest().platforms.size(), 5u);

    // An unknown key such as "extra" is tolerated, but a repeated "version", a missing
    // "executable" or a missing "version" makes the reader refuse the text.
    EXPECT_TRUE(parse_node_runtime_manifest(R"({"version":"1","platforms":{"x":{"archive":"a","sha256":"b","executable":"c","extra":1}}})"));
    EXPECT_FALSE(parse_node_runtime_manifest(R"({"version":"1","version":"2","platforms":{}})"));
    EXPECT_FALSE(parse_node_runtime_manifest(R"({"version":"1","platforms":{"x":{"archive":"a","sha256":"b"}}})"));
    EXPECT_FALSE(parse_node_runtime_manifest(R"({"platforms":{}})"));
}

TEST(NodeDownloadUrl, OverrideNamesTheArchiveFolderItself) {
    const auto source = DownloadSource::built_in();
    ::unsetenv("NODEJS_DIST_BASE_URL");
    EXPECT_EQ(download_url(source), "https://nodejs.org/dist/v22.23.4/node-v22.23.4-linux-x64.tar.gz");
    ::setenv("NODEJS_DIST_BASE_URL", " http://mirror.example/node// ", 1);
    EXPECT_EQ(download_url(source), "http://mirror.example/node/node-v22.23.4-linux-x64.tar.gz");
    ::setenv("NODEJS_DIST_BASE_URL", "   ", 1);
    EXPECT_EQ(download_url(source), "https://nodejs.org/dist/v22.23.4/node-v22.23.4-linux-x64.tar.gz");
    ::unsetenv("NODEJS_DIST_BASE_URL");
}

// A duration uses the largest unit that gives at least 1, with two decimals: 845310 microseconds
// become 845.31ms. A death by signal maps to 128 plus its number, as in shells, so signal 9 gives
// 137.
TEST(NodeHelpers, DurationsAndExitStatuses) {
    EXPECT_EQ(format_duration(1500ms), "1.50s");
    EXPECT_EQ(format_duration(std::chrono::microseconds(845310)), "845.31ms");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(1500)), "1.50µs");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(7)), "7.00ns");
    EXPECT_EQ(exit_status_display(platform::ExitStatus{true, 1, 0}), "exit code: 1");
    EXPECT_EQ(exit_status_display(platform::ExitStatus{false, 0, 9}), "signal: 9 (SIGKILL)");
    EXPECT_EQ(exit_code_of(platform::ExitStatus{false, 0, 9}), 137);
}

// An empty USERPROFILE still wins over a filled APPDATA, because being set is what counts. HOME is
// used once both are unset, and with none of the three the result is empty.
TEST(NodeHelpers, HomeTextTakesTheFirstSetVariableEvenWhenEmpty) {
    ::setenv("USERPROFILE", "", 1);
    ::setenv("APPDATA", "/roaming", 1);
    EXPECT_EQ(home_dir_text(), "");
    ::unsetenv("USERPROFILE");
    EXPECT_EQ(home_dir_text(), "/roaming");
    ::unsetenv("APPDATA");
    ::setenv("HOME", "/home/x", 1);
    EXPECT_EQ(home_dir_text(), "/home/x");
    ::unsetenv("HOME");
    EXPECT_EQ(home_dir_text(), "");
}

class NodeFolders : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(dir_); }
    // The initializer runs for each test, since gtest builds a new fixture object every time.
    fs::path dir_ = testing::make_temp_dir("node-folders");
};

TEST_F(NodeFolders, RealDirectoryRefusesLinksAndFiles) {
    EXPECT_TRUE(ensure_real_directory(dir_ / "a" / "b"));
    // The link points to a real directory, so the refusal has to come from looking at the link
    // itself and not at its target.
    fs::create_directory_symlink(dir_ / "a", dir_ / "link");
    auto linked = ensure_real_directory(dir_ / "link");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), (dir_ / "link").string() + " is not a real directory");
    testing::write_file(dir_ / "file", "x");
    auto file = ensure_real_directory(dir_ / "file");
    ASSERT_FALSE(file);
    // Only the start of the message is compared, as the rest describes the underlying error.
    EXPECT_EQ(file.error().rfind("failed to create " + (dir_ / "file").string() + ": ", 0), 0u);
}

TEST_F(NodeFolders, StderrCaptureReadsTheStartOnly) {
    // 100 KiB is 102400 bytes, above the 65536 that are kept. The marker overwrites the first five
    // bytes, so reading the end of the file instead would miss it.
    std::string big(100 * 1024, 'x');
    big.replace(0, 5, "start");
    testing::write_file(dir_ / "big.log", big);
    const auto text = read_stderr_capture(dir_ / "big.log");
    EXPECT_EQ(text.size(), 65536u);
    EXPECT_EQ(text.substr(0, 5), "start");
    testing::write_file(dir_ / "blank.log", " \n\t\n");
    // Text made of whitespace alone trims to nothing; no path and a missing file give the same
    // empty result instead of an error.
    EXPECT_EQ(read_stderr_capture(dir_ / "blank.log"), "");
    EXPECT_EQ(read_stderr_capture(std::nullopt), "");
    EXPECT_EQ(read_stderr_capture(dir_ / "missing.log"), "");
}

TEST_F(NodeFolders, DisplacedStderrKeepsTextTaggedAndDeletesTheFile) {
    testing::write_file(dir_ / "a.log", "  oops\n");
    store_displaced_startup_stderr(dir_ / "a.log", 42);
    EXPECT_FALSE(fs::exists(dir_ / "a.log"));
    // The lock is a temporary that ends with this statement, so kept is a copy and the next store
    // call can take the lock.
    auto kept = *DISPLACED_STARTUP_STDERR().lock().guard;
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->pid, 42);
    EXPECT_EQ(kept->text, "oops");
    testing::write_file(dir_ / "b.log", "");
    store_displaced_startup_stderr(dir_ / "b.log", 43);
    // An empty capture leaves the earlier entry for 42 in place, yet its file is deleted all the
    // same.
    EXPECT_EQ((*DISPLACED_STARTUP_STDERR().lock().guard)->pid, 42);
    EXPECT_FALSE(fs::exists(dir_ / "b.log"));
}

TEST_F(NodeFolders, PruningRemovesOnlyOtherProcessesLogsOlderThanAWeek) {
    const auto own = std::to_string(platform::current_pid());
    const auto now = std::chrono::system_clock::now();
    // Creates a file and sets its access and modification times back by the given age, so no test
    // has to wait for a log to grow old.
    auto make = [&](const std::string& name, std::chrono::seconds age) {
        testing::write_file(dir_ / name, "x");
        const auto when = std::chrono::system_clock::to_time_t(now - age);
        struct utimbuf times {when, when};
        ::utime((dir_ / name).c_str(), &times);
    };
    // A week is 604800 seconds. The minute on either side keeps the time the test itself takes
    // from moving a file across the limit.
    const auto old = std::chrono::seconds(604800 + 60);
    make("node_stderr_" + own + "_5.log", old);
    make("node_stderr_12_3.log", old);
    make("node_stderr_+13_3.log", old);
    make("node_stderr_14_3.log", std::chrono::seconds(604800 - 60));
    // These are old enough but do not fit the pattern of a process number and a second number: one
    // part is missing, not numeric, negative, too large for 32 bits or followed by another, or the
    // name differs altogether.
    for (const char* keep : {"node_stderr_12.log", "node_stderr_12_x.log", "node_stderr_-12_3.log",
                             "node_stderr_4294967296_1.log", "node_stderr_12_3_4.log", "other.log"}) {
        make(keep, old);
    }
    // The two removed are 12_3 and +13_3, since a plus sign still reads as a number. The log of
    // this process stays despite its age.
    EXPECT_EQ(prune_stale_stderr_logs(dir_), 2u);
    EXPECT_FALSE(fs::exists(dir_ / "node_stderr_12_3.log"));
    EXPECT_FALSE(fs::exists(dir_ / "node_stderr_+13_3.log"));
    EXPECT_TRUE(fs::exists(dir_ / ("node_stderr_" + own + "_5.log")));
    EXPECT_TRUE(fs::exists(dir_ / "node_stderr_14_3.log"));
    EXPECT_TRUE(fs::exists(dir_ / "node_stderr_12_3_4.log"));
    // A folder that does not exist counts as nothing to prune.
    EXPECT_EQ(prune_stale_stderr_logs(dir_ / "missing"), 0u);
}

}  // namespace
}  // namespace tovrane::node
