// Server status, start-up error and the loading page's status texts.
#include <gtest/gtest.h>

#include "base/console.h"
#include "node_test_support.h"
#include "src/node/slots.h"
#include "src/node/status.h"
#include "src/node/timings.h"
#include "src/node/watchdog.h"

namespace tovrane::node {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHandle;

// Sets the process-wide server flags, start-up error and app handle, then checks the status they
// produce, the events sent out and the scripts written to the loading page. The base fixture gives
// each test a temporary home and a fixed PATH, and a derived one shortens the delays between
// loading texts. Flags and errors are often written directly, because the status is computed from
// that shared state at the moment of the call.
class NodeStatus : public ::testing::Test {
protected:
    // The final 1 replaces an inherited PATH, so the node version probe does not depend on the
    // shell that started the tests.
    void SetUp() override { ::setenv("PATH", "/usr/bin:/bin", 1); }
    testing::TempHome home_;
};

TEST(NodeEscapeJs, DoublesBackslashesFirstThenEscapesQuotesAndLineBreaks) {
    // The input is two characters, a backslash and a quote, and the result four: the backslash
    // doubled, then an escaped quote. Escaping the quote first would have its new backslash
    // doubled too, giving five.
    EXPECT_EQ(escape_js_single_quoted("\\'"), "\\\\\\'");
    EXPECT_EQ(escape_js_single_quoted("\r\n"), "\\r\\n");
    EXPECT_EQ(escape_js_single_quoted("a\"b\tč"), "a\"b\tč");
}

TEST_F(NodeStatus, StatusWordFollowsFlagsThenErrorThenLastRecordedWord) {
    EXPECT_EQ(get_server_status().status, "starting");
    EXPECT_FALSE(get_server_status().error_message.has_value());

    record_crash_status("Server crashed with exit code: 1");
    auto crashed = get_server_status();
    EXPECT_EQ(crashed.status, "crashed");
    EXPECT_FALSE(crashed.error_message.has_value());  // the message travels only in the event
    // The machine's node answers the version probe.
    EXPECT_TRUE(crashed.node_version.has_value());

    *STARTUP_ERROR().lock().guard = "boom";
    // The recorded word is still "crashed" and an error is set, so this shows the flag outranking
    // both. The error still travels beside the word.
    NODE_DOWNLOADING = true;
    auto downloading = get_server_status();
    EXPECT_EQ(downloading.status, "downloading");
    EXPECT_FALSE(downloading.running);
    EXPECT_EQ(downloading.error_message, "boom");

    // NODE_DOWNLOADING is still true, so "running" here means that readiness is looked at before
    // the download flag.
    SERVER_READY = true;
    auto ready = get_server_status();
    EXPECT_EQ(ready.status, "running");
    EXPECT_TRUE(ready.running);
    EXPECT_EQ(ready.error_message, "boom");
    // An absent error is written as null, so the key is present either way.
    EXPECT_EQ(base::json::dump(to_json(ServerStatus{true, "running", std::nullopt, std::string("v1")})),
              R"({"running":true,"status":"running","error_message":null,"node_version":"v1"})");
}

TEST_F(NodeStatus, WithoutHandleTheWordIsKeptAndTheEventDroppedWithALine) {
    base::console::Capture console;
    record_server_status("downloading");
    ASSERT_EQ(console.err_lines().size(), 1u);
    // rfind from position 0 matches only at the start, which leaves the reason after the colon
    // open.
    EXPECT_EQ(console.err_lines()[0].rfind("⚠️  Dropping server-status event `downloading`: ", 0), 0u);
    EXPECT_EQ(get_server_status().status, "downloading");
}

TEST_F(NodeStatus, EventsCarryRunningOnlyForTheExactWordAndErrorsRecordTheStage) {
    auto handle = std::make_shared<RecordingHandle>();
    // Must come before the first record call, or its event would be dropped and the indexes below
    // would shift.
    store_app_handle(handle);
    record_server_status("Running");
    record_server_status("running");
    // Unlike a direct write to STARTUP_ERROR, this both stores the text and sends an "error"
    // event.
    set_startup_error("It broke");
    record_crash_status("gone");
    const auto events = handle->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_FALSE(events[0].payload["running"].get<bool>());
    EXPECT_TRUE(events[1].payload["running"].get<bool>());
    EXPECT_EQ(events[2].payload["status"], "error");
    EXPECT_EQ(events[2].payload["error_message"], "It broke");
    EXPECT_EQ(events[3].payload["status"], "crashed");
    EXPECT_EQ(events[3].payload["error_message"], "gone");
    EXPECT_TRUE(events[3].payload["node_version"].is_null());
    EXPECT_EQ(get_startup_error(), "It broke");
}

class NodeLoadingStatus : public NodeStatus {
protected:
    void SetUp() override {
        // The override replaces the base SetUp, so PATH is only fixed if it is called here.
        NodeStatus::SetUp();
        auto& t = timings();
        // Far enough apart that a busy machine does not blur the steps.
        t.loading_status[0].delay = 300ms;
        t.loading_status[1].delay = 1000ms;
        t.loading_status[2].delay = 2000ms;
    }
};

TEST_F(NodeLoadingStatus, WritesEachTextOnScheduleThenEnds) {
    auto handle = std::make_shared<RecordingHandle>();
    // Returns after the schedule has ended, so the scripts can be counted without joining a
    // thread.
    ASSERT_TRUE(run_loading_status("loading status thread", handle));
    const auto scripts = handle->scripts();
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[0], "var el=document.getElementById('status');if(el)el.textContent='Setting up Agent Runtime...'");
    EXPECT_NE(scripts[2].find("This may take a few minutes on first run..."), std::string::npos);
}

TEST_F(NodeLoadingStatus, StopsSoonAfterReadinessOrAnError) {
    auto ready_early = std::make_shared<RecordingHandle>();
    std::thread ready([] {
        std::this_thread::sleep_for(30ms);
        SERVER_READY = true;
    });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_loading_status("loading status thread", ready_early));
    ready.join();
    // Readiness comes at 30ms, before the first text at 300ms. The limit lies well under the last
    // delay of 2000ms, so waiting out the schedule would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_TRUE(ready_early->scripts().empty());

    // Left true, readiness would end the second run at once and hide the effect of the error.
    SERVER_READY = false;
    auto failed_later = std::make_shared<RecordingHandle>();
    std::thread fail([] {
        std::this_thread::sleep_for(1500ms);
        *STARTUP_ERROR().lock().guard = "failed";
    });
    ASSERT_TRUE(run_loading_status("loading status thread", failed_later));
    fail.join();
    // The error at 1500ms falls after the second text and before the third.
    EXPECT_EQ(failed_later->scripts().size(), 2u);
}

TEST_F(NodeLoadingStatus, MissingMainWindowSkipsTheTexts) {
    auto no_window = std::make_shared<RecordingHandle>(testing::kPackageDir, false);
    ASSERT_TRUE(run_loading_status("loading status thread", no_window));
    EXPECT_TRUE(no_window->scripts().empty());
}

TEST_F(NodeStatus, RestartWithoutHandleChangesNothing) {
    *STARTUP_ERROR().lock().guard = "earlier";
    // Readiness and the error both hold values that a restart would have to reset, so clearing
    // them before the handle is looked up would show below.
    SERVER_READY = true;
    base::console::Capture console;
    auto result = restart_server();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("cannot restart the Next.js server: no application handle is available", 0), 0u);
    EXPECT_TRUE(SERVER_READY.load());
    EXPECT_EQ(get_startup_error(), "earlier");
    // The progress line is printed before the missing handle ends the call.
    EXPECT_EQ(console.out_lines(), std::vector<std::string>{"🔄 Restarting Next.js server..."});
}

}  // namespace
}  // namespace tovrane::node
