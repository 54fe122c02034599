// Judging node executables and finding one.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/console.h"
#include "node_test_support.h"
#include "src/node/runtime.h"

namespace tovrane::node {
namespace {

namespace fs = std::filesystem;
const fs::path kFakeNode = fs::path(TOVRANE_BUILD_DIR) / "tests" / "fake_node";

// The fake node takes its answers from environment variables, which a started process inherits
// from the test. Tests set them before a probe and the fixture removes them afterwards.
class NodeRuntime : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a variable left set would steer the fake
    // node in later tests run by the same process.
    void TearDown() override {
        ::unsetenv("FAKE_NODE_VERSION");
        ::unsetenv("FAKE_NODE_EVAL_EXIT");
        ::unsetenv("FAKE_NODE_RUNS");
    }

    // A copy of the fake node at `path`: a file of its own, so what was
    // learnt about another copy does not stand for it.
    fs::path fake_node_at(const fs::path& path) const {
        fs::create_directories(path.parent_path());
        // Copying without options fails when the target exists. Removing it first also makes the
        // copy a new file and not new contents in the old one, which the probe count test needs
        // when it replaces its node.
        fs::remove(path);
        fs::copy_file(kFakeNode, path);
        return path;
    }

    testing::TempHome home_;
};

// The lower bound is v22.23.4 and the major must stay 22. So v22.23.3 is one patch short and a
// bare v22 also counts as too low, while v23.1.0 and v20.11.1 fail on the major and get the text
// about native modules. Answers that are no version, such as 22.23.4 without its v, are refused
// without a line.
TEST_F(NodeRuntime, VersionTestAcceptsOnlyTheSupportedRange) {
    struct Case {
        const char* version;
        bool accepted;
        // A null text means that nothing may be printed, which holds for accepted versions and for
        // unreadable ones alike.
        const char* text;  // the rejection line's distinctive part, or none
    } cases[] = {
        {"v22.23.4", true, nullptr},
        {"v22.24.0", true, nullptr},
        {"v22.23.4-nightly", true, nullptr},
        {"v22.23.3", false, "is v22.23.3, requires v22.23.4 within v22.x"},
        {"v22", false, "is v22, requires v22.23.4 within v22.x"},
        {"v23.1.0", false, "is v23.1.0, requires v22.x (bundled native modules are built against"},
        {"v20.11.1", false, "is v20.11.1, requires v22.x (bundled native modules are built against"},
        {"22.23.4", false, nullptr},
        {"", false, nullptr},
        {"vfoo", false, nullptr},
    };
    // Gives the ten cases the paths copies/0/node to copies/9/node, so no case is answered from
    // the probe of an earlier one.
    int copy = 0;
    for (const auto& c : cases) {
        ::setenv("FAKE_NODE_VERSION", c.version, 1);
        const fs::path node = fake_node_at(home_.dir() / "copies" / std::to_string(copy++) / "node");
        // Made anew in each round, so the line count below covers this case alone.
        base::console::Capture console;
        EXPECT_EQ(check_node_version(node.string()), c.accepted) << c.version;
        const auto lines = console.out_lines();
        if (c.text) {
            ASSERT_EQ(lines.size(), 1u) << c.version;
            EXPECT_NE(lines[0].find(c.text), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.version;
        }
    }
}

// One executable reached as a fixed location, as the first search path
// match, through every search path entry and by a direct run is probed
// once; the status's version comes from the same probe. A file put in its
// place is a new executable and is probed again.
TEST_F(NodeRuntime, ProbesOfOneExecutableRunOncePerStart) {
    const fs::path node = fake_node_at(home_.dir() / ".local" / "bin" / "node");
    const fs::path runs = home_.dir() / "runs";
    ::setenv("FAKE_NODE_RUNS", runs.c_str(), 1);
    ::setenv("FAKE_NODE_VERSION", "v23.1.0", 1);
    ::setenv("PATH", (node.parent_path().string() + ":" + node.parent_path().string()).c_str(), 1);
    base::console::Capture console;
    EXPECT_FALSE(find_system_node(home_.dir().string()));
    const std::string rejection = "Node.js at " + node.string() + " is v23.1.0";
    const auto lines = console.out_lines();
    // The count is one line for the fixed location, one for the first search path match, two for
    // the search path entries, since PATH names the folder twice, and one for the direct run: 1 +
    // 1 + 2 + 1 = 5. Every route reports the refusal, although the executable ran once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(rejection) != std::string::npos; }),
              5);
    // The version is kept even though the runtime was refused.
    EXPECT_EQ(system_node_version(), std::optional<std::string>("v23.1.0"));
    // The fake node logs its runs here. A refused version ends the check, so no -e run follows.
    EXPECT_EQ(testing::read_file(runs), "--version\n");

    fake_node_at(node);
    ::setenv("FAKE_NODE_VERSION", "v22.23.4", 1);
    EXPECT_TRUE(check_node_version(node.string()));
    // The new file adds two runs: --version, and then -e, because an accepted version goes on to
    // the core module test.
    EXPECT_EQ(testing::read_file(runs), "--version\n--version\n-e\n");
}

TEST_F(NodeRuntime, BrokenCoreModulesAndShellWrappersAreRefused) {
    ::setenv("FAKE_NODE_VERSION", "v22.23.4", 1);
    ::setenv("FAKE_NODE_EVAL_EXIT", "1", 1);
    base::console::Capture console;
    // The version passes here, so the refusal can come only from the -e run, which the fake node
    // ends with exit code 1.
    EXPECT_FALSE(check_node_version(kFakeNode.string()));
    EXPECT_NE(console.out_lines().at(0).find("reports v22 but require('path') failed"), std::string::npos);

    const fs::path wrapper = home_.dir() / "node";
    // The script prints a supported version and is made executable below, so neither its answer
    // nor its permissions can be the reason for the refusal.
    testing::write_file(wrapper, "#!/bin/sh\necho v22.23.4\n");
    ::chmod(wrapper.c_str(), 0755);
    EXPECT_FALSE(check_node_version(wrapper.string()));
    // Index 1, because the same capture already holds the fake node's refusal at index 0.
    EXPECT_EQ(console.out_lines().at(1), "⚠️  Node.js at " + wrapper.string() +
                                             " is a shell wrapper script, not a binary executable");
}

TEST_F(NodeRuntime, TheMachinesOldNodeIsRefusedAndTheBundledOneOffered) {
    base::console::Capture console;
    // This test starts no background search, so the call has to search by itself.
    EXPECT_FALSE(take_prefetched_system_node(home_.dir().string()));
    // This relies on the test machine having a v20 node at /usr/bin/node.
    EXPECT_TRUE(console.contains("Node.js at /usr/bin/node is v20."));
    EXPECT_TRUE(console.contains("⚠️  No usable system Node.js was found"));

    auto bundled = bundled_node_runtime(testing::kPackageDir);
    ASSERT_TRUE(bundled);
    EXPECT_EQ(*bundled, testing::kBundledNode.string());
    EXPECT_TRUE(console.contains("📦 Using the Node.js runtime bundled with the app"));
    // The temporary home carries no runtime, so the result is empty and the fallback to a download
    // is announced.
    EXPECT_FALSE(bundled_node_runtime(home_.dir()));
    EXPECT_TRUE(console.contains("⚠️  The app bundle does not carry a Node.js runtime — falling back to downloading one"));
}

TEST_F(NodeRuntime, ProductCopyIsFoundFirstAndNamedAsSuch) {
    const fs::path copy = home_.product() / "node" / "node";
    fs::create_directories(copy.parent_path());
    fs::copy_file(testing::kBundledNode, copy);
    // The copy must be in place before this call, or the background search could finish without
    // seeing it.
    start_runtime_prefetch();
    start_runtime_prefetch();  // a second call starts nothing
    base::console::Capture console;
    auto found = take_prefetched_system_node(home_.dir().string());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, copy.string());
    EXPECT_TRUE(console.contains("ℹ️  Runtime at " + copy.string() + " is the copy previously downloaded by Tovrane"));
    // The background result is taken; the next start searches by itself.
    EXPECT_TRUE(take_prefetched_system_node(home_.dir().string()));
    EXPECT_TRUE(console.contains("🔍 Searching for system Node.js..."));
}

TEST_F(NodeRuntime, SearchPathCopiesWithTheProductNameAreSkipped) {
    // The folder name contains .tovrane while the file in it is a usable node, so only the path
    // can make the search skip it.
    const fs::path dir = home_.dir() / ".tovrane-elsewhere";
    fs::create_directories(dir);
    fs::copy_file(testing::kBundledNode, dir / "node");
    ::setenv("PATH", (dir.string() + ":/usr/bin").c_str(), 1);
    base::console::Capture console;
    // Only the last resort, a direct run of "node", takes the copy.
    auto direct = find_system_node(home_.dir().string());
    ASSERT_TRUE(direct);
    // The direct run of "node" is answered with the full path of the executable, not with the bare
    // name.
    EXPECT_EQ(*direct, (dir / "node").string());
    EXPECT_TRUE(console.contains("⚠️  .tovrane Node.js is not v22.x"));
    EXPECT_FALSE(console.contains("✅ Found valid Node.js in PATH"));
    EXPECT_TRUE(console.contains("✅ Found valid Node.js via direct invocation: " + (dir / "node").string()));

    const fs::path plain = home_.dir() / "plain";
    fs::create_directories(plain);
    fs::copy_file(testing::kBundledNode, plain / "node");
    ::setenv("PATH", ("/usr/bin:" + plain.string()).c_str(), 1);
    // The old node in /usr/bin comes first in PATH, so the search has to go on past a refused
    // match to reach the usable copy in the second folder.
    auto found = find_system_node(home_.dir().string());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (plain / "node").string());
    EXPECT_TRUE(console.contains("✅ Found valid Node.js in PATH: " + (plain / "node").string()));
}

}  // namespace
}  // namespace tovrane::node
