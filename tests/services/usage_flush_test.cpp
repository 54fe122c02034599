/*
 * Checks how unsent usage events are kept on disk and how the program waits for its page to flush
 * them before exit. A save writes a temporary file beside the record and renames it into place, so
 * the tests block one step after another and look at what remains. The exit flush emits an event
 * and then waits until confirm_usage_flush is called or the time runs out. Its started flag and
 * sender slot are globals, which must be reset before each flush test. The page's part is played
 * by a thread that the emitted event starts.
 */
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/console.h"
#include "src/core/panic_guard.h"
#include "src/update/relaunch.h"
#include "src/services/usage_flush.h"
#include "tests/support/test_app.h"
#include "tests/support/emit_recorder.h"
#include "tests/support/temp_profile.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::read_text;
using testing::write_text;

class PendingUsage : public testing::TempProfileTest {
protected:
    fs::path file() const { return product_dir() / "pending_usage_events.json"; }
    // In the same folder as the record, so the final rename stays within one file system.
    fs::path tmp_file() const { return product_dir() / "pending_usage_events.json.tmp"; }
};

// A missing file reads as the default document, while a saved empty text reads back as empty.
TEST_F(PendingUsage, DefaultUntilSavedThenTheTextVerbatim) {
    auto first = read_pending_usage();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, R"({"events":[],"schemaVersion":1})");
    // Reading must not create the folder; the first save below has to make it.
    EXPECT_FALSE(fs::exists(product_dir()));

    // Not JSON, with a newline and a multi-byte character: stored as given.
    for (const std::string& text : {std::string("not json {\n  é"), std::string("")}) {
        // The second round replaces the longer text of the first with nothing, so leftover bytes
        // would show.
        ASSERT_TRUE(save_pending_usage(text));
        EXPECT_EQ(read_text(file()), text);
        EXPECT_FALSE(fs::exists(tmp_file()));
        auto back = read_pending_usage();
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, text);
    }
}

// Same functions through the command layer: success without a result arrives as null, and a
// failure arrives as its text with ok false.
TEST_F(PendingUsage, PagesReachTheFileThroughTheirCommands) {
    const auto saved = testing::invoke("save_pending_usage", {{"json", R"({"events":[1]})"}});
    EXPECT_TRUE(saved.ok);
    EXPECT_TRUE(saved.value.is_null());
    const auto read = testing::invoke("read_pending_usage");
    EXPECT_TRUE(read.ok);
    // The reply is the stored text as one JSON string, not the parsed object.
    EXPECT_EQ(read.value, R"({"events":[1]})");
    EXPECT_TRUE(testing::invoke("confirm_usage_flush").value.is_null());
    EXPECT_TRUE(testing::invoke("consume_relaunch_error").value.is_null());

    write_text(file(), "\xff");
    const auto bad = testing::invoke("read_pending_usage");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "Failed to read pending usage: stream did not contain valid UTF-8");
}

// The steps build on each other's files, so their order matters. The error prefix tells which step
// of a save failed: "create dir", "write" or "commit".
TEST_F(PendingUsage, ReadAndSaveFailures) {
    write_text(file(), "\xff\xfe");
    EXPECT_EQ(read_pending_usage().error(), "Failed to read pending usage: stream did not contain valid UTF-8");

    // A stale temporary file is overwritten; one that cannot be written
    // leaves the record as it was.
    write_text(file(), "kept");
    // A folder at the temporary path makes opening it for writing fail. The record is not touched
    // before that write has succeeded.
    fs::create_directories(tmp_file());
    EXPECT_EQ(save_pending_usage("new").error(), "Failed to write pending usage: Is a directory (os error 21)");
    EXPECT_EQ(read_text(file()), "kept");
    // Clears the way, so that the next save gets as far as the rename.
    fs::remove(tmp_file());

    // A folder in the record's place: the read and the rename fail; the
    // temporary file does not stay behind.
    fs::remove(file());
    // Now the temporary file can be written, but a file cannot be renamed over a folder.
    fs::create_directories(file() / "inner");
    EXPECT_EQ(read_pending_usage().error(), "Failed to read pending usage: Is a directory (os error 21)");
    EXPECT_EQ(save_pending_usage("x").error(), "Failed to commit pending usage: Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(tmp_file()));

    // The product folder cannot be made: a file sits where it would go.
    fs::remove_all(product_dir());
    write_text(product_dir(), "");
    EXPECT_EQ(save_pending_usage("x").error(), "Failed to create dir: Not a directory (os error 20)");

    // No product folder at all.
    ::unsetenv("HOME");
    ::unsetenv("USERPROFILE");
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    ::setenv("TOVRANE_REGION", "intl", 1);
    // The lookup's error is passed on without the "Failed to" prefix, for both reading and saving.
    EXPECT_EQ(read_pending_usage().error(), "USERPROFILE environment variable not set");
    EXPECT_EQ(save_pending_usage("x").error(), "USERPROFILE environment variable not set");
}

class UsageFlush : public ::testing::Test {
protected:
    void SetUp() override {
        // The flush runs once per process; without this reset each later test's flush would return
        // at once.
        USAGE_FLUSH_STARTED.store(false);
        // Empties the slot even if an earlier test left the mutex poisoned.
        lock_recovering(USAGE_FLUSH_SENDER(), "test")->reset();
    }
    void TearDown() override {
        // Destroying a thread that is still joinable would end the process. The flush can return
        // before the page thread has made its last confirmation.
        if (page_.joinable()) page_.join();
    }

    // A page that confirms `after` the event reached it, `times` times.
    void page_confirms(std::chrono::milliseconds after, int times = 1) {
        app_.on_emit([this, after, times](const testing::EmitRecorder::Emitted&) {
            // Expects one event per test: assigning to page_ while it is joinable would terminate.
            // The values are captured by copy, so the thread does not touch the fixture.
            page_ = std::thread([after, times] {
                std::this_thread::sleep_for(after);
                for (int i = 0; i < times; ++i) confirm_usage_flush();
            });
        });
    }

    std::chrono::milliseconds timed_flush(UsageFlushTimings timings) {
        const auto start = Clock::now();
        flush_usage_before_exit(app_, timings);
        // Rounds down to whole milliseconds, so 299.9 ms counts as 299 and fails a lower bound of
        // 300.
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

    testing::EmitRecorder app_;
    std::thread page_;
};

TEST_F(UsageFlush, ConfirmationEndsTheWaitAndTwoConfirmationsAreHarmless) {
    page_confirms(150ms, 2);
    base::console::Capture console;
    // A wait far longer than the page's answer: only the confirmation
    // can end it early, however busy the machine.
    const auto took = timed_flush({10000ms});
    // The page's 150 ms start after the clock does, so a shorter time would mean the flush did not
    // wait for it.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 9000ms);
    EXPECT_EQ(console.out_lines(), std::vector<std::string>{"[usage_flush] Frontend confirmed flush"});
    EXPECT_TRUE(console.err_lines().empty());

    const auto emitted = app_.emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].target, "");
    EXPECT_EQ(emitted[0].event, "app-exit-requested");
    EXPECT_TRUE(emitted[0].payload.is_null());
    // The slot is empty again after the flush, so a late confirmation finds no one to wake.
    EXPECT_FALSE(lock_recovering(USAGE_FLUSH_SENDER(), "test")->has_value());
}

TEST_F(UsageFlush, TimesOutOnceAndRunsOncePerProcess) {
    confirm_usage_flush();  // before any flush: changes nothing
    base::console::Capture console;
    // No page is set up here, so the full wait must pass.
    const auto took = timed_flush({300ms});
    EXPECT_GE(took, 300ms);
    EXPECT_EQ(console.err_lines(),
              std::vector<std::string>{"[usage_flush] Timed out waiting for frontend flush; proceeding"});
    confirm_usage_flush();  // after the flush: the slot is empty

    // A second exit neither emits nor waits.
    EXPECT_LT(timed_flush({10000ms}), 9000ms);
    EXPECT_EQ(app_.emitted().size(), 1u);
    EXPECT_EQ(console.err_lines().size(), 1u);
}

// An emit error is printed but does not cut the wait short: the page still answers after 100 ms,
// and both lines appear.
TEST_F(UsageFlush, FailedEmissionStillWaitsForTheFlush) {
    app_.fail_emits("no window");
    page_confirms(100ms);
    base::console::Capture console;
    EXPECT_LT(timed_flush({10000ms}), 9000ms);
    EXPECT_EQ(console.err_lines(), std::vector<std::string>{"[usage_flush] Failed to emit app-exit-requested: no window"});
    EXPECT_EQ(console.out_lines(), std::vector<std::string>{"[usage_flush] Frontend confirmed flush"});
}

TEST_F(UsageFlush, PoisonedSenderSlotIsTakenOver) {
    try {
        // The guard is released while the exception unwinds, which marks the mutex as poisoned.
        auto held = USAGE_FLUSH_SENDER().lock();
        throw std::runtime_error("holder panicked");
    } catch (const std::runtime_error&) {
    }
    // Without this check the test could pass on a healthy mutex and prove nothing.
    ASSERT_TRUE(USAGE_FLUSH_SENDER().is_poisoned());
    page_confirms(50ms);
    base::console::Capture console;
    EXPECT_LT(timed_flush({10000ms}), 9000ms);
    EXPECT_TRUE(console.contains("[usage_flush] Frontend confirmed flush"));
}

}  // namespace
}  // namespace tovrane
