// The dispatcher: argument reading, how commands run and answer, the panic
// guard around their bodies, and the check in front of it all.
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/panic.h"
#include "src/ipc/ipc_tool.h"
#include "src/power/power.h"
#include "src/capture/screen_capture_cancel.h"
#include "src/update/relaunch.h"
#include "tests/support/test_app.h"

namespace tovrane {
namespace {

using base::json::Json;
using base::json::OrderedJson;
using testing::invoke;
using testing::recording_app;

// Returns a reference into the command table. Tests that replace a body copy the entry first,
// which keeps its name, kind and guard and leaves the table itself unchanged.
const CommandEntry& entry(std::string_view name) {
    for (const auto& e : command_table()) {
        if (e.name == name) return e;
    }
    // A misspelt name ends the test with that name in the message instead of yielding some other
    // entry.
    throw std::runtime_error("no command " + std::string(name));
}

TEST(Arguments, EachKindIsReadAndTheFirstFailureRejectsTheCall) {
    struct Case {
        const char* command;
        Json args;
        std::string answer;  // the rejection text
    };
    // All of these calls end in a rejection, and the text tells how far they got. A body's own
    // message, such as "File not found", proves that the arguments were accepted: the key "extra"
    // is ignored, and a fileSize of 0 passes where -1 and 1.5 do not. With several keys missing,
    // the first one read is reported, so an empty object for the recording start names chatId.
    const Case cases[] = {
        {"file_exists_custom", Json::object(),
         "invalid args `path` for command `file_exists_custom`: command file_exists_custom missing required key path"},
        {"file_exists_custom", {{"path", 5}},
         "invalid args `path` for command `file_exists_custom`: invalid type: integer `5`, expected a string"},
        {"file_exists_custom", {{"path", nullptr}},
         "invalid args `path` for command `file_exists_custom`: invalid type: null, expected a string"},
        {"copy_file_to_clipboard", {{"path", "/no/such/file"}, {"extra", 1}}, "File not found: /no/such/file"},
        {"file_exists_custom", Json::binary({1, 2}),
         "invalid args `path` for command `file_exists_custom`: command file_exists_custom expected a value for key "
         "path but the IPC call used a bytes payload"},
        // Arguments accepted; this handle has no notification plugin.
        {"send_notification", {{"title", "t"}, {"body", "b"}, {"requestPermission", nullptr}},
         "the notification plugin is not registered"},
        {"send_notification", {{"title", "t"}, {"body", "b"}, {"data", {{"a", "x"}, {"b", 1}}}},
         "invalid args `data` for command `send_notification`: invalid type: integer `1`, expected a string"},
        {"start_update_download", {{"downloadUrl", "u"}, {"fileSize", 0}}, "Untrusted update download URL: u"},
        {"start_update_download", {{"downloadUrl", "u"}, {"fileSize", -1}},
         "invalid args `fileSize` for command `start_update_download`: invalid value: integer `-1`, expected u64"},
        {"start_update_download", {{"downloadUrl", "u"}, {"fileSize", 1.5}},
         "invalid args `fileSize` for command `start_update_download`: invalid type: floating point `1.5`, expected "
         "u64"},
        {"start_native_meeting_recording", {{"chatId", "c"}, {"recordingId", "r"}, {"system", false}},
         "invalid args `recovery` for command `start_native_meeting_recording`: command "
         "start_native_meeting_recording missing required key recovery"},
        {"start_native_meeting_recording", Json::object(),
         "invalid args `chatId` for command `start_native_meeting_recording`: command "
         "start_native_meeting_recording missing required key chatId"},
        {"poll_native_meeting_recording", Json::object(),
         "invalid args `recordingId` for command `poll_native_meeting_recording`: command "
         "poll_native_meeting_recording missing required key recordingId"},
        {"list_workspace_artifacts", {{"chatId", "."}, {"executionIds", nullptr}}, "invalid_chat_id"},
        {"list_workspace_artifacts", {{"chatId", "c"}, {"executionIds", {"a", 1}}},
         "invalid args `executionIds` for command `list_workspace_artifacts`: invalid type: integer `1`, expected a "
         "string"},
        {"set_prevent_sleep", {{"enabled", "yes"}},
         "invalid args `enabled` for command `set_prevent_sleep`: invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        const auto response = invoke(c.command, c.args);
        EXPECT_FALSE(response.ok) << c.command << " " << c.args;
        // The text is wrapped as JSON because a rejection carries its message as a JSON string.
        EXPECT_EQ(response.value, OrderedJson(c.answer)) << c.command << " " << c.args;
    }
}

TEST(Arguments, BodiesSeeAbsentOptionalsAndNullJsonValues) {
    // The copy keeps the real name while its body is swapped for one that returns what it was able
    // to read.
    CommandEntry echo = entry("send_notification");
    echo.body = [](const CommandCall& call) {
        OrderedJson out = OrderedJson::object();
        out["title"] = call.text("title");
        // Reports whether a value is present, not the value: an explicit null and a missing key
        // both give false in the two calls below.
        out["requestPermission"] = call.opt_flag("requestPermission").has_value();
        const auto data = call.opt_text_map("data");
        // The optional map becomes null when absent, so the dumped text tells a missing map from a
        // present one.
        out["data"] = data ? OrderedJson(*data) : OrderedJson(nullptr);
        return resolved(std::move(out));
    };
    CommandEntry recovery = entry("start_native_meeting_recording");
    // value() hands over the raw JSON, so a null reaches the body. The key must still be there:
    // leaving recovery out is rejected in the cases above.
    recovery.body = [](const CommandCall& call) { return resolved(Json{{"recovery", call.value("recovery")}}); };
    const std::vector<CommandEntry> table{echo, recovery};

    auto a = invoke(table, "send_notification", {{"title", "t"}, {"body", "b"}, {"requestPermission", nullptr}});
    // The dump is compared as text, so the keys must come out in the order the body inserted them,
    // which OrderedJson preserves.
    EXPECT_EQ(base::json::dump(a.value), R"({"title":"t","requestPermission":false,"data":null})");
    auto b = invoke(table, "send_notification", {{"title", "t"}, {"body", "b"}, {"data", {{"k", "v"}}}});
    EXPECT_EQ(base::json::dump(b.value), R"({"title":"t","requestPermission":false,"data":{"k":"v"}})");
    auto c = invoke(table, "start_native_meeting_recording",
                    {{"chatId", "c"}, {"recordingId", "r"}, {"system", true}, {"recovery", nullptr}});
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(base::json::dump(c.value), R"({"recovery":null})");
}

TEST(Dispatch, UnknownNamesAreReleasedUnanswered) {
    bool answered = false;
    // Differs from a real command by its capital G alone, which shows that names are matched with
    // regard to case.
    const fw::Invocation call{"main", "http://127.0.0.1:3416/", "Get_power_status", Json::object()};
    // False means that the dispatcher did not take the call. The responder must stay untouched
    // then, so that the caller can still give the answer.
    EXPECT_FALSE(dispatch_command(call, recording_app(), [&](fw::InvokeResponse) { answered = true; }));
    EXPECT_FALSE(answered);
}

TEST(Dispatch, PowerStatusFollowsTheFlag) {
    EXPECT_EQ(base::json::dump(invoke("get_power_status").value), R"({"preventSleepActive":false})");
    // The flag is shared by the whole process, so the test sets it back to false at the end for
    // those that follow.
    PREVENT_SLEEP_ACTIVE.store(true);
    // A bytes payload does no harm here because the command reads no arguments; one that needs a
    // key rejects such a payload.
    EXPECT_EQ(base::json::dump(invoke("get_power_status", Json::binary({7})).value), R"({"preventSleepActive":true})");
    PREVENT_SLEEP_ACTIVE.store(false);
}

TEST(Dispatch, CancelWakesCapturesThatWatchAndNotLaterOnes) {
    auto& signal = SCREEN_CAPTURE_CANCEL();
    const auto before = signal.counter();
    // Taken before the thread starts, so a cancel that comes before the thread is waiting still
    // counts as a change and is not lost.
    const auto watch = signal.watch();
    std::atomic<bool> woken{false};
    std::thread capture([&] { woken = signal.wait_changed_for(watch, std::chrono::seconds(10)); });
    const auto response = invoke("cancel_screen_capture");
    // Joined before woken is read, so the thread has stored its result by then.
    capture.join();
    EXPECT_TRUE(response.ok);
    EXPECT_TRUE(response.value.is_null());
    EXPECT_TRUE(woken);
    EXPECT_EQ(signal.counter(), before + 1);

    // A watch taken after the cancel starts from the new count. The earlier cancel must not end a
    // later capture, so the short wait runs out and returns false.
    const auto later = signal.watch();
    EXPECT_FALSE(signal.changed(later));
    EXPECT_FALSE(signal.wait_changed_for(later, std::chrono::milliseconds(20)));
}

TEST(Dispatch, RestartCommandsSetTheFlagAndAskForExit) {
    for (const char* command : {"restart_for_update", "restart_app", "relaunch_app"}) {
        // Cleared in each round, so that each command has to set the flag itself and cannot pass
        // on what the one before it left behind.
        update::RELAUNCH_REQUESTED.store(false);
        auto app = recording_app();
        // A new capture for each round, so exactly one line is expected from each command.
        base::console::Capture console;
        const auto response = invoke(command, Json::object(), app);
        EXPECT_TRUE(response.ok && response.value.is_null()) << command;
        EXPECT_TRUE(update::RELAUNCH_REQUESTED.load()) << command;
        // The recording app notes the exit code it was asked for, so the test process keeps
        // running.
        EXPECT_EQ(app->requested_exit(), 0) << command;
        EXPECT_EQ(console.out_lines(), std::vector<std::string>{"🔄 Relaunch requested"});
    }
    // Leaves the shared flag clear for later tests.
    update::RELAUNCH_REQUESTED.store(false);
}

TEST(Dispatch, StartupTimelineIsServed) {
    const auto response = invoke("read_startup_timeline");
    ASSERT_TRUE(response.ok);
    EXPECT_TRUE(response.value.contains("stages"));
}

// A guarded body that panics on its first call only.
CommandBody panics_once(std::shared_ptr<std::atomic<int>> calls) {
    // The counter is held through a shared pointer because the body is copied into the entry and
    // then into the table, and the copies must count together.
    return [calls](const CommandCall&) {
        // fetch_add returns the count before the addition: 0 on the first call, which panics, and
        // 1 on the second, which answers "fine".
        if (calls->fetch_add(1) == 0) base::panic("boom");
        return resolved("fine");
    };
}

TEST(PanicGuard, APanicInAGuardedBodyRejectsThatCallAndTheNextCallWorks) {
    for (const char* name : {"get_host_os", "check_for_update", "list_workspace_artifacts"}) {
        CommandEntry e = entry(name);
        e.body = panics_once(std::make_shared<std::atomic<int>>(0));
        const std::vector<CommandEntry> table{e};
        // One argument object serves all three commands, since keys that a command does not read
        // are ignored.
        const Json args = {{"prefix", "p"}, {"chatId", "c"}};
        const auto first = invoke(table, name, args);
        EXPECT_FALSE(first.ok) << name;
        EXPECT_EQ(first.value, OrderedJson(std::string(name) + " failed unexpectedly: boom"));
        // Uses the same table, and so the same counter. Success here shows that the panic was
        // confined to the first call and left the entry usable.
        const auto second = invoke(table, name, args);
        EXPECT_TRUE(second.ok) << name;
        EXPECT_EQ(second.value, OrderedJson("fine"));
    }
}

TEST(PanicGuard, ServerStatusAnswersAPanicWithAnErrorStatus) {
    CommandEntry e = entry("get_server_status");
    e.body = panics_once(std::make_shared<std::atomic<int>>(0));
    const auto response = invoke(std::vector<CommandEntry>{e}, "get_server_status");
    // Unlike the guarded commands above, this one resolves after a panic: the failure travels
    // inside an ordinary status value, so callers must look at "status" and not just at ok.
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(base::json::dump(response.value),
              R"({"running":false,"status":"error","error_message":"get_server_status failed unexpectedly: boom","node_version":null})");
}

TEST(PanicGuard, AnUnguardedBlockingTaskThatDiesStillAnswers) {
    CommandEntry e = entry("capture_composer_screenshot");
    // The return type has to be written out: a lambda that only throws would be deduced as void
    // and would not fit a command body. The exception is a plain runtime_error, so the text "task
    // panicked" also covers throws that do not come from base::panic.
    e.body = [](const CommandCall&) -> fw::InvokeResponse { throw std::runtime_error("lost"); };
    const auto response = invoke(std::vector<CommandEntry>{e}, "capture_composer_screenshot", {{"hideTovrane", true}});
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.value, OrderedJson("capture_composer_screenshot join error: task panicked: lost"));
}

const config::ApplicationContext& context() {
    // Built on the first call and then shared by the tests; the reference stays valid until the
    // program ends.
    static const config::ApplicationContext ctx = config::build_application_context();
    return ctx;
}

fw::InvokeResponse handle(const fw::Invocation& call, const PluginHandler& plugins = {}) {
    // The lambda fills this by reference and it is read as soon as handle_invocation returns. The
    // helper therefore suits calls that are answered before that point.
    std::optional<fw::InvokeResponse> out;
    handle_invocation(call, context(), config::ServerTrust::Trusted, recording_app(),
                      [&](fw::InvokeResponse r) { out = r; }, plugins);
    EXPECT_TRUE(out) << call.command;
    // A missing answer turns into a failed response, so the calling test carries on with a
    // readable value instead of dereferencing an empty optional.
    return out.value_or(fw::InvokeResponse{false, "no answer"});
}

TEST(Invocation, TheCheckStandsBeforeTheDispatcherAndThePlugins) {
    const std::string server = "http://127.0.0.1:3416/";
    EXPECT_EQ(handle({"main", server, "get_system_locale", Json::object()}).value,
              OrderedJson("Command get_system_locale not allowed by ACL"));
    // check_invocation returns the refusal text, or an empty optional when the call may go on.
    // Here the port alone differs from the server's address, and that is enough to refuse a
    // command which is allowed from port 3416.
    EXPECT_EQ(*check_invocation({"main", "http://127.0.0.1:4000/", "get_power_status", {}}, context(),
                                 config::ServerTrust::Trusted),
              "Command get_power_status not allowed by ACL");
    EXPECT_FALSE(check_invocation({"main", server, "get_power_status", {}}, context(), config::ServerTrust::Trusted));
    // The same page and command as the line before: with the server not trusted, the address alone
    // is not enough.
    EXPECT_EQ(*check_invocation({"main", server, "get_power_status", {}}, context(), config::ServerTrust::Untrusted),
              "Command get_power_status not allowed by ACL");
    EXPECT_TRUE(handle({"main", server, "get_power_status", Json::object()}).ok);
    // This call passes the check, but no plugin handler was given, so the answer is "not found"
    // rather than "not allowed by ACL".
    EXPECT_EQ(handle({"main", server, "plugin:fs|exists", Json::object()}).value,
              OrderedJson("Command plugin:fs|exists not found"));

    std::vector<std::uint64_t> seen;
    // The handler receives the scope ids found for the call and returns true to say that it has
    // taken the call and answered it.
    const PluginHandler plugins = [&](const fw::Invocation&, const std::vector<std::uint64_t>& scopes,
                                      fw::Responder& respond) {
        seen = scopes;
        respond(resolved(true));
        return true;
    };
    EXPECT_TRUE(handle({"main", server, "plugin:fs|read_file", Json::object()}, plugins).ok);
    // Shows that the scopes reach the plugin along with the call, so it can apply them itself.
    EXPECT_EQ(seen, std::vector<std::uint64_t>{2});
}

TEST(ConsoleHandle, EventsAndExitRequestsBecomeJsonLines) {
    base::console::Capture console;
    // This handle writes each event and exit request to standard error as one JSON line, the form
    // that the shortcut tests read back.
    ConsoleAppHandle app;
    EXPECT_TRUE(app.emit("server-status", Json{{"running", true}}));
    // emit_to puts the window's name in "target", while plain emit leaves it null. A null payload
    // is still written out as a key.
    EXPECT_TRUE(app.emit_to("main", "tovrane-native-drop", nullptr));
    // Asking for an exit only writes a line; the process goes on, and the checks below depend on
    // that.
    app.request_exit(0);
    EXPECT_EQ(console.err_lines(),
              (std::vector<std::string>{R"({"event":"server-status","target":null,"payload":{"running":true}})",
                                        R"({"event":"tovrane-native-drop","target":"main","payload":null})",
                                        R"({"exit_requested":0})"}));
}

TEST(Answers, BytesAreArraysOfNumbers) {
    // The values cover both ends of the range and one above 127, which would turn negative if
    // bytes were read as signed.
    const std::uint8_t bytes[] = {0, 137, 255};
    EXPECT_EQ(base::json::dump(bytes_to_json(bytes)), "[0,137,255]");
}

}  // namespace
}  // namespace tovrane
