// The database pre-flight with the real runtime and the packaged script.
#include <gtest/gtest.h>

#include "base/console.h"
#include "node_test_support.h"
#include "src/node/preflight.h"
#include "src/node/slots.h"
#include "src/node/timings.h"
#include "src/core/startup_metrics.h"

namespace tovrane::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = DatabasePreflightOutcome::State;

// Each test gets a temporary home of its own, so the database, package copies and logs it makes
// never meet those of another test.
class NodePreflight : public ::testing::Test {
protected:
    // The script, the migrations and the web folder follow the package passed in, while the
    // database stays in the temporary home. A test can therefore damage a copied package and leave
    // the shared one as it was.
    PreflightInputs inputs(const fs::path& package) const {
        const fs::path web = testing::web_dir(package);
        return PreflightInputs{testing::kBundledNode.string(), (web / "scripts" / "init-db.cjs").string(),
                               (web / "lib" / "db" / "migrations-sqlite").string(), web.string(),
                               (home_.data() / "data.db").string(), home_.dir().string()};
    }

    // Polls the shared outcome and keeps the last one read. If the 20 seconds run out it returns
    // that Pending outcome, so the caller's comparison with Completed fails and the test does not
    // hang.
    DatabasePreflightOutcome wait_outcome(const PreflightHandles& handles) {
        DatabasePreflightOutcome outcome;
        testing::wait_until(
            [&] {
                outcome = read_preflight_outcome(*handles.outcome);
                return outcome.state != State::Pending;
            },
            20000ms);
        return outcome;
    }

    testing::TempHome home_;
};

TEST_F(NodePreflight, CreatesTheDatabaseOnceAndThenFindsItUpToDate) {
    base::console::Capture console;
    auto first = run_database_preflight(inputs(testing::kPackageDir));
    EXPECT_EQ(first.state, State::Completed) << first.text;
    EXPECT_TRUE(fs::exists(home_.data() / "data.db"));
    EXPECT_TRUE(console.contains("✅ Database initialized successfully (took "));
    EXPECT_GT(LAST_DB_INIT_MS.load(), 0u);
    // The second run meets the data.db that the first one left at the same path, and an existing
    // database must count as success too.
    EXPECT_EQ(run_database_preflight(inputs(testing::kPackageDir)).state, State::Completed);
}

TEST_F(NodePreflight, ExitCodesBecomeTheirTexts) {
    const fs::path package = testing::copy_package(home_.dir() / "pkg");
    const fs::path migrations = testing::web_dir(package) / "lib" / "db" / "migrations-sqlite";
    // The test needs this statement to fail: without IF NOT EXISTS, SQLite refuses to create a
    // table that is already there.
    testing::write_file(migrations / "0003_broken.sql", "CREATE TABLE settings (key TEXT);\n");
    auto rolled_back = run_database_preflight(inputs(package));
    EXPECT_EQ(rolled_back.state, State::Failed);
    EXPECT_EQ(rolled_back.text,
              "[sqlite-migration] Database upgrade failed; startup stopped. The upgrade was rolled back, so the "
              "database is unchanged. The migration log has the details.");

    // The whole script is replaced, so the broken migration still lying in the copy no longer
    // matters and exit code 1 is all the pre-flight has to go by.
    testing::write_file(testing::web_dir(package) / "scripts" / "init-db.cjs", "process.exit(1)\n");
    auto other = run_database_preflight(inputs(package));
    EXPECT_EQ(other.text,
              "Database migration failed (exit code: 1); server startup stopped. The database was not changed. See "
              "the migration log for details.");

    auto in = inputs(package);
    in.node_path = (home_.dir() / "no-node").string();
    auto unstartable = run_database_preflight(in);
    // Searching backwards from position 0 can match only at the very start, so this compares the
    // prefix and leaves the reason after it open.
    EXPECT_EQ(unstartable.text.rfind("Failed to run database migration; server startup stopped: ", 0), 0u);
}

TEST_F(NodePreflight, RunsOncePerAttemptAndAMissingScriptStopsIt) {
    const fs::path package = testing::copy_package(home_.dir() / "pkg");
    fs::remove(testing::web_dir(package) / "scripts" / "init-db.cjs");
    auto handles = PreflightHandles::create();
    auto first = start_database_preflight(handles, inputs(package));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), PREFLIGHT_SCRIPT_MISSING);
    // The error is returned to the caller and also stored in the handles, where a reader that only
    // polls the outcome finds it.
    EXPECT_EQ(read_preflight_outcome(*handles.outcome).text, PREFLIGHT_SCRIPT_MISSING);
    // The script is still missing, so success with the same handles shows that the second call did
    // not look for it again.
    EXPECT_TRUE(start_database_preflight(handles, inputs(package)));  // a later launch skips it
}

TEST_F(NodePreflight, AnEarlierAttemptsRunIsWaitedForNotOverlapped) {
    const fs::path package = testing::copy_package(home_.dir() / "pkg");
    const fs::path log = home_.dir() / "runs.log";
    // Each run notes when it starts and ends.
    testing::write_file(testing::web_dir(package) / "scripts" / "init-db.cjs",
                        "const fs = require('fs');\n"
                        "fs.appendFileSync('" + log.string() + "', 'start\\n');\n"
                        "setTimeout(() => fs.appendFileSync('" + log.string() + "', 'end\\n'), 700);\n");
    // Two sets of handles stand for two attempts; with one set the second start would be skipped
    // and the log would hold a single run.
    auto earlier = PreflightHandles::create();
    auto later = PreflightHandles::create();
    ASSERT_TRUE(start_database_preflight(earlier, inputs(package)));
    // This pause is shorter than the 700 ms the script waits before noting its end, so the second
    // start is asked for while the first run is still open.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(start_database_preflight(later, inputs(package)));
    EXPECT_EQ(wait_outcome(earlier).state, State::Completed);
    EXPECT_EQ(wait_outcome(later).state, State::Completed);
    // Overlapping runs would have logged start, start, end, end.
    EXPECT_EQ(testing::read_file(log), "start\nend\nstart\nend\n");
}

}  // namespace
}  // namespace tovrane::node
