// The GTK backend with real WebKitGTK windows under the test display: IPC
// through the page bridge (with the calling frame's own address), events,
// navigation handlers and page loads, scrollbars, window geometry, the run
// loop, menus with their accelerators, menus and trays made by a page, the
// tray icon and message dialogs.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "webview/gtk/gtk_app.h"
#include "webview/plugin.h"
#include "webview/plugins/global_shortcut.h"
#include "platform/files/private_files.h"
#include "tests/support/fixture_server.h"
#include "tests/support/gtk_run.h"
// Xlib's macros clash with names of the HTTP library: it comes last.
#include "tests/support/desktop_session.h"
#include "tests/support/private_bus.h"
#include "platform/process/std_streams.h"
#include "tests/support/wait.h"

namespace {

using base::json::Json;
using test_support::FixtureServer;
using test_support::wait_until;

// Drives real WebKitGTK windows and checks what comes back from them. Typically a FixtureServer
// serves a page whose script calls through window.__TOVRANE__, a Recorder keeps those calls, and
// the driver lambda given to run() waits for them with wait_until. A server has to be started
// before its base() goes into a page or a window, and a Recorder or MenuLog has to outlive the
// run, because its handler points back at it. Both guard their lists with a mutex, since the
// driver polls while the app fills them. Final comparisons mostly follow run(), when the app has
// ended.
struct Call {
    std::string window;
    std::string origin;
    std::string command;
    Json args;
    std::map<std::string, std::string> headers;
};

// Records every call; "echo" resolves with its arguments, "fail" rejects
// with a structured value, anything else is left unanswered.
struct Recorder {
    // Guards calls: the handler appends to it while a driver may be searching it.
    std::mutex mutex;
    std::vector<Call> calls;

    // The returned handler captures this, so the recorder must stay in place for as long as the
    // app can deliver calls.
    fw::InvokeHandler handler() {
        return [this](fw::Invocation call, fw::Responder respond) {
            {
                // The lock ends with this inner block, before any answer is given. If answering
                // led straight to another call while the lock was held, that call would block on
                // the same mutex.
                std::lock_guard lock(mutex);
                calls.push_back({call.window, call.origin, call.command, call.args, call.headers});
            }
            if (call.command == "echo") respond({true, call.args});
            if (call.command == "ordered") {
                // The four keys are deliberately not in alphabetical order: sorting would put
                // error_message first. A step that sorts keys on the way to the page therefore
                // shows up in the order the page reports.
                base::json::OrderedJson record = base::json::OrderedJson::object();
                record["running"] = true;
                record["status"] = "running";
                record["error_message"] = nullptr;
                record["node_version"] = "v22";
                respond({true, std::move(record)});
            }
            if (call.command == "fail") respond({false, Json{{"code", "x"}}});
        };
    }
    // Gives the earliest call of that name, as a copy, so the result stays valid after the lock is
    // released and while calls keeps growing. Tests that expect a name to repeat use args_of or
    // read calls.
    std::optional<Call> find(const std::string& command) {
        std::lock_guard lock(mutex);
        for (const auto& c : calls) {
            if (c.command == command) return c;
        }
        return std::nullopt;
    }
    bool has(const std::string& command) { return find(command).has_value(); }
    // Copies the arguments of the matching calls in the order of arrival, which lets a test check
    // both how many came and which came first.
    std::vector<Json> args_of(const std::string& command) {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (const auto& c : calls) {
            if (c.command == command) out.push_back(c.args);
        }
        return out;
    }
};

// The size is relied on by the menu repaint test, which expects more than 640 by 400 page pixels
// inside a window of 640 by 480.
fw::WindowConfig window_config(const std::string& label, const std::string& url) {
    fw::WindowConfig w;
    w.label = label;
    w.url = url;
    w.title = "fw test " + label;
    w.width = 640;
    w.height = 480;
    return w;
}

class GtkFixture : public testing::Test {
protected:
    void SetUp() override {
        auto dir = platform::make_private_dir(std::filesystem::temp_directory_path(), "fw-gtk-");
        ASSERT_TRUE(dir.ok());
        dir_ = *dir;
        // Set before the app is built, so what it looks up under these two names leads to the
        // test's own folder, which TearDown removes.
        setenv("LOCALAPPDATA", dir_.c_str(), 1);
        setenv("APPDATA", dir_.c_str(), 1);
    }
    void TearDown() override {
        // WebKit's network process may still be closing its files there as
        // the test ends: a file that goes while the folder is walked is
        // walked again.
        std::error_code ec;
        (void)test_support::wait_until([&] {
            // The error_code overload reports a failure instead of throwing out of the predicate.
            // Success is judged by whether the folder still exists, so an error on one round just
            // leads to another.
            std::filesystem::remove_all(dir_, ec);
            return !std::filesystem::exists(dir_);
        });
        EXPECT_FALSE(std::filesystem::exists(dir_)) << ec.message();
    }

    // Callers compare what the app recorded after this returns, in places without a lock, so it
    // must not return while handlers can still run.
    int run(fw::Builder builder, std::vector<fw::WindowConfig> windows,
            const std::function<void(const fw::AppHandlePtr&)>& driver) {
        fw::AppConfig config;
        config.identifier = "org.example.fwgtk";
        config.windows = std::move(windows);
        return test_support::run_gtk_app(std::move(builder), std::move(config), driver);
    }

    std::filesystem::path dir_;
};

TEST_F(GtkFixture, PageCallsAnswerAndEachFrameSpeaksWithItsOwnAddress) {
    // Two servers listen on two ports, which makes the iframe a different origin from the page
    // around it. With one server the two addresses would differ in their path alone.
    FixtureServer frame;
    frame.routes().Get("/frame", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<script>window.__TOVRANE__.invoke('from-frame', {})</script>", "text/html");
    });
    // The frame's server starts first because its address is written into the outer page's HTML.
    ASSERT_GT(frame.start(), 0);
    FixtureServer page;
    const std::string frame_url = frame.base() + "/frame";
    page.routes().Get("/", [frame_url](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"(<script>
          var T = window.__TOVRANE__;
          T.invoke('echo', {n: 1, s: 'x'}).then(function (v) { T.invoke('resolved', v); });
          T.invoke('fail').catch(function (e) { T.invoke('rejected', {error: e}); });
          T.invoke('unknown').catch(function (e) { T.invoke('not-found', {error: e}); });
          T.invoke('direct', {webkit: typeof window.webkit});
        </script><iframe src=")" + frame_url + R"("></iframe>)",
                        "text/html");
    });
    ASSERT_GT(page.start(), 0);

    Recorder recorder;
    fw::Builder builder;
    builder.invoke_handler(recorder.handler());
    run(std::move(builder), {window_config("main", page.base() + "/")}, [&](const fw::AppHandlePtr&) {
        EXPECT_TRUE(wait_until([&] {
            return recorder.has("resolved") && recorder.has("rejected") && recorder.has("not-found") &&
                   recorder.has("from-frame") && recorder.has("direct");
        }));
    });
    // The page sends "resolved" from the answer to "echo", so finding it also proves that "echo"
    // was recorded.
    ASSERT_TRUE(recorder.has("resolved"));
    EXPECT_EQ(recorder.find("echo")->window, "main");
    // The origin recorded for an ordinary page is its whole address with the path, hence the
    // trailing slash here and "/frame" for the iframe below.
    EXPECT_EQ(recorder.find("echo")->origin, page.base() + "/");
    EXPECT_EQ(recorder.find("resolved")->args, (Json{{"n", 1}, {"s", "x"}}));
    EXPECT_EQ(recorder.find("rejected")->args, (Json{{"error", {{"code", "x"}}}}));
    // The Recorder has no branch for "unknown" and drops it without an answer, so this text comes
    // from the bridge. The page gets a rejection instead of a promise that never settles.
    EXPECT_EQ(recorder.find("not-found")->args, (Json{{"error", "Command unknown not found"}}));
    // The page's own world cannot reach the message handler directly.
    EXPECT_EQ(recorder.find("direct")->args, (Json{{"webkit", "undefined"}}));
    ASSERT_TRUE(recorder.has("from-frame"));
    EXPECT_EQ(recorder.find("from-frame")->origin, frame_url);
}

// Bytes cross as arrays of numbers, as the body or inside the arguments;
// headers arrive with lower-case names.
TEST_F(GtkFixture, PageCallsCarryBytesAndHeaders) {
    FixtureServer page;
    page.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        // The first call passes bytes as the whole body, the second inside an object. subarray(1)
        // is a view that starts at the second byte of a two-byte buffer, so a conversion that took
        // the underlying buffer would send 7 as well.
        res.set_content(R"(<script>
          var T = window.__TOVRANE__;
          T.invoke('body', new Uint8Array([1, 2, 255]), {headers: {Path: '%2Ftmp%2Fa', options: '{}'}});
          T.invoke('nested', {rid: 3, data: new Uint8Array([7, 8]).subarray(1), buffer: new ArrayBuffer(2)});
        </script>)",
                        "text/html");
    });
    ASSERT_GT(page.start(), 0);
    Recorder recorder;
    fw::Builder builder;
    builder.invoke_handler(recorder.handler());
    run(std::move(builder), {window_config("main", page.base() + "/")}, [&](const fw::AppHandlePtr&) {
        EXPECT_TRUE(wait_until([&] { return recorder.has("body") && recorder.has("nested"); }));
    });
    ASSERT_TRUE(recorder.has("body") && recorder.has("nested"));
    // The 255 shows that bytes arrive unsigned; read as signed it would be -1.
    EXPECT_EQ(recorder.find("body")->args, (Json{1, 2, 255}));
    // Only the header names change: Path becomes path, while the percent-encoded value is passed
    // on undecoded.
    EXPECT_EQ(recorder.find("body")->headers,
              (std::map<std::string, std::string>{{"options", "{}"}, {"path", "%2Ftmp%2Fa"}}));
    // The view over [7, 8] from index 1 gives [8], and the new two-byte ArrayBuffer gives [0, 0].
    EXPECT_EQ(recorder.find("nested")->args,
              (Json{{"rid", 3}, {"data", Json::array({8})}, {"buffer", Json::array({0, 0})}}));
    // A call made without the options argument has an empty header map, not leftovers from the
    // call before it.
    EXPECT_TRUE(recorder.find("nested")->headers.empty());
}

// A call is judged by the security origin of the frame that makes it: a
// sandboxed frame of the page's own address has an opaque origin ("null",
// which no grant matches); a frame that inherits its parent's origin speaks
// with that origin. Results keep the key order their command gave them.
TEST_F(GtkFixture, FramesSpeakWithTheirSecurityOriginAndResultsKeepTheirKeyOrder) {
    FixtureServer page;
    page.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        // The loop wraps an array 200 times, which is deeper than the message reader accepts. The
        // sandbox attribute grants scripts but not allow-same-origin, which makes that frame's
        // origin opaque; the srcdoc frame has no address of its own and inherits one.
        res.set_content(R"(<script>
          var T = window.__TOVRANE__;
          T.invoke('ordered').then(function (v) { T.invoke('keys', {keys: Object.keys(v).join(',')}); });
          var deep = []; for (var i = 0; i < 200; i++) deep = [deep];
          T.invoke('deep', {deep: deep}).catch(function (e) { T.invoke('refused', {error: e}); });
        </script>
        <iframe sandbox="allow-scripts" src="/sandboxed"></iframe>
        <iframe srcdoc="<script>window.__TOVRANE__.invoke('from-srcdoc', {})</script>"></iframe>)",
                        "text/html");
    });
    page.routes().Get("/sandboxed", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<script>window.__TOVRANE__.invoke('from-sandbox', {})</script>", "text/html");
    });
    ASSERT_GT(page.start(), 0);

    Recorder recorder;
    fw::Builder builder;
    builder.invoke_handler(recorder.handler());
    run(std::move(builder), {window_config("main", page.base() + "/")}, [&](const fw::AppHandlePtr&) {
        // "refused" is among the awaited names so that the later check for a missing "deep" runs
        // after that message has been dealt with, not before it arrived.
        EXPECT_TRUE(wait_until([&] {
            return recorder.has("keys") && recorder.has("from-sandbox") && recorder.has("from-srcdoc") &&
                   recorder.has("refused");
        }));
    });
    ASSERT_TRUE(recorder.has("keys"));
    // Object.keys lists string keys in insertion order, so this is the order in which the Recorder
    // filled the record, seen from the page.
    EXPECT_EQ(recorder.find("keys")->args, (Json{{"keys", "running,status,error_message,node_version"}}));
    EXPECT_EQ(recorder.find("ordered")->origin, page.base() + "/");
    // A message the strict reader refuses is answered with the reason.
    EXPECT_FALSE(recorder.has("deep"));
    // The refusal reaches the page as a rejected promise, although the handler was never called
    // for that message.
    ASSERT_TRUE(recorder.has("refused"));
    // rfind with position 0 can match at the start only, which makes this a prefix test. The
    // reason after the prefix is left open.
    EXPECT_EQ(recorder.find("refused")->args["error"].get<std::string>().rfind("invalid IPC message: ", 0), 0u)
        << recorder.find("refused")->args.dump();
    ASSERT_TRUE(recorder.has("from-sandbox"));
    // This is the four-letter string that browsers use for an opaque origin, not a JSON null or an
    // empty string.
    EXPECT_EQ(recorder.find("from-sandbox")->origin, "null");
    ASSERT_TRUE(recorder.has("from-srcdoc"));
    EXPECT_EQ(recorder.find("from-srcdoc")->origin, page.base() + "/");
}

TEST_F(GtkFixture, EventsReachListenersOfAllWindowsOrOfOne) {
    FixtureServer page;
    // One route serves both windows: the path's word goes into the command names, so /one reports
    // ready-one and heard-one.
    page.routes().Get(R"(/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
        const std::string who = req.matches[1];
        // The script calls listen before it sends "ready", so a driver that has seen "ready" can
        // emit without racing the registration.
        res.set_content("<script>var T = window.__TOVRANE__;"
                        "T.listen('ping', function (e) { T.invoke('heard-" + who + "', {event: e.event, payload: e.payload}); });"
                        "T.invoke('ready-" + who + "');</script>",
                        "text/html");
    });
    ASSERT_GT(page.start(), 0);
    Recorder recorder;
    fw::Builder builder;
    builder.invoke_handler(recorder.handler());
    run(std::move(builder), {window_config("one", page.base() + "/one"), window_config("two", page.base() + "/two")},
        [&](const fw::AppHandlePtr& app) {
            ASSERT_TRUE(wait_until([&] { return recorder.has("ready-one") && recorder.has("ready-two"); }));
            // The targeted event goes out first. After the broadcast both windows have heard
            // "ping", and hearing it would no longer tell the two kinds apart.
            ASSERT_TRUE(app->emit_to("two", "ping", Json{{"to", "two"}}).ok());
            ASSERT_TRUE(wait_until([&] { return recorder.has("heard-two"); }));
            EXPECT_FALSE(recorder.has("heard-one"));
            ASSERT_TRUE(app->emit("ping", Json{{"to", "all"}}).ok());
            EXPECT_TRUE(wait_until([&] { return recorder.has("heard-one"); }));
        });
    ASSERT_TRUE(recorder.has("heard-one"));
    // find returns the first "heard-one", so this also catches a targeted event that reached
    // window "one" late: its payload would be "two" instead of "all".
    EXPECT_EQ(recorder.find("heard-one")->args, (Json{{"event", "ping"}, {"payload", {{"to", "all"}}}}));
    // Window "two" hears both events, and its first is the one addressed to it.
    EXPECT_EQ(recorder.find("heard-two")->args, (Json{{"event", "ping"}, {"payload", {{"to", "two"}}}}));
}

// A page registers a global shortcut with a callback of its own as the
// channel; each press and release of the keys runs that callback.
TEST_F(GtkFixture, AShortcutPressRunsThePageCallbackGivenAsItsChannel) {
    FixtureServer page;
    page.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        // transformCallback gives the page function an id, and the prefix before that id marks the
        // string as a channel. Both outcomes are reported, so a refused registration ends the wait
        // with its reason instead of running into the time limit.
        res.set_content(R"(<script>
          var T = window.__TOVRANE__;
          var id = T.transformCallback(function (message) { T.invoke('heard', message); });
          T.invoke('plugin:global-shortcut|register', {shortcuts: ['Alt+Shift+J'], handler: '__CHANNEL__:' + id})
            .then(function () { T.invoke('registered'); }, function (e) { T.invoke('refused', {error: e}); });
        </script>)",
                        "text/html");
    });
    ASSERT_GT(page.start(), 0);
    Recorder recorder;
    fw::Builder builder;
    builder.plugin(std::make_unique<fw::GlobalShortcutPlugin>());
    // Plugin commands go to their plugin, as the program's dispatcher sends them.
    builder.invoke_handler([record = recorder.handler()](fw::Invocation call, fw::Responder respond) {
        constexpr std::string_view PREFIX = "plugin:global-shortcut|";
        if (call.command.starts_with(PREFIX)) {
            // With the prefix cut off, "plugin:global-shortcut|register" reaches the plugin as
            // "register".
            const auto command = call.command.substr(PREFIX.size());
            call.app->plugin("global-shortcut")->handle_command(command, call, respond);
            // Returning here keeps plugin commands out of the recorder, which sees just what the
            // page itself reports.
            return;
        }
        record(std::move(call), std::move(respond));
    });
    run(std::move(builder), {window_config("main", page.base() + "/")}, [&](const fw::AppHandlePtr&) {
        ASSERT_TRUE(wait_until([&] { return recorder.has("registered") || recorder.has("refused"); }));
        ASSERT_TRUE(recorder.has("registered")) << recorder.find("refused")->args;
        ASSERT_TRUE(test_support::xdotool({"keydown", "alt+shift+j"}));
        // The release comes once the press is heard, so the two cannot merge.
        const bool pressed_heard = wait_until([&] { return recorder.args_of("heard").size() >= 1; });
        // The keys are released before the press is asserted. If the assertion came first, its
        // failure would leave the driver with Alt and Shift still held down on the display.
        ASSERT_TRUE(test_support::xdotool({"keyup", "alt+shift+j"}));
        ASSERT_TRUE(pressed_heard);
        EXPECT_TRUE(wait_until([&] { return recorder.args_of("heard").size() >= 2; }));
    });
    const auto heard = recorder.args_of("heard");
    // Exactly two: a press repeated while the keys are held, or a release reported twice, would
    // fail here.
    ASSERT_EQ(heard.size(), 2u);
    ASSERT_TRUE(heard[0].contains("id"));
    EXPECT_TRUE(heard[0]["id"].is_number_unsigned());
    // The id is not known in advance, so the first message is compared with its own id. The
    // release must then carry that same id.
    EXPECT_EQ(heard[0], (Json{{"id", heard[0]["id"]}, {"shortcut", "Alt+Shift+J"}, {"state", "Pressed"}}));
    EXPECT_EQ(heard[1], (Json{{"id", heard[0]["id"]}, {"shortcut", "Alt+Shift+J"}, {"state", "Released"}}));
}

// Each document names the events it hears anew: the one that replaced a
// page hears what it listens to, even when it starts listening late.
TEST_F(GtkFixture, AnEventReachesTheListenersOfTheDocumentTheWindowNowShows) {
    FixtureServer page;
    page.routes().Get("/first", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<script>var T = window.__TOVRANE__;"
                        "T.listen('ping', function () { T.invoke('heard-first'); });"
                        "T.invoke('ready-first');</script>",
                        "text/html");
    });
    page.routes().Get("/second", [](const httplib::Request&, httplib::Response& res) {
        // The delay puts the listen call well after the document has loaded, so a list of events
        // taken once at load time would miss it.
        res.set_content("<script>var T = window.__TOVRANE__;"
                        "setTimeout(function () {"
                        "  T.listen('ping', function (e) { T.invoke('heard-second', e.payload); });"
                        "  T.invoke('ready-second');"
                        "}, 300);</script>",
                        "text/html");
    });
    ASSERT_GT(page.start(), 0);
    Recorder recorder;
    fw::Builder builder;
    builder.invoke_handler(recorder.handler());
    run(std::move(builder), {window_config("one", page.base() + "/first")}, [&](const fw::AppHandlePtr& app) {
        ASSERT_TRUE(wait_until([&] { return recorder.has("ready-first"); }));
        auto one = app->get_webview("one");
        ASSERT_TRUE(one);
        ASSERT_TRUE(one->navigate(page.base() + "/second").ok());
        ASSERT_TRUE(wait_until([&] { return recorder.has("ready-second"); }));
        // Sent after "ready-second", when the first document is gone and the second one is
        // listening.
        ASSERT_TRUE(app->emit("ping", Json{{"n", 1}}).ok());
        ASSERT_TRUE(wait_until([&] { return recorder.has("heard-second"); }));
    });
    // The old document's listener must not answer for the same window. Its absence is checked
    // after the new listener was heard, so the event had been delivered by then.
    EXPECT_FALSE(recorder.has("heard-first"));
    ASSERT_TRUE(recorder.has("heard-second"));
    EXPECT_EQ(recorder.find("heard-second")->args, (Json{{"n", 1}}));
}

// The web processes this test program started.
int web_processes() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        // /proc also holds entries such as "self" and "meminfo"; names made of digits alone are
        // processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        // A process can end between the listing and this read. The line then stays empty, no
        // parenthesis is found, and the entry is skipped.
        std::string line;
        std::getline(stat, line);
        // The name stands in parentheses and may contain a closing one itself, so the last one
        // ends it. In "12 (a) b) S 7" this leaves "S 7" for the fields that follow.
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        // Stays 0 when the line is cut short, which matches no test program's own id.
        long ppid = 0;
        rest >> state >> ppid;
        // Linux keeps 15 characters of a process name, so the 16 letters of WebKitWebProcess
        // appear without the last one. Only direct children count, which leaves out web processes
        // of other programs on the machine.
        if (ppid == getpid() && line.substr(open + 1, close - open - 1) == "WebKitWebProces") ++count;
    }
    return count;
}

// A hidden helper window that shares the main window's web process starts
// none of its own: it loads nothing until it is sent somewhere, waits for
// the main window's page to finish loading, and then shows its own page,
// with its own bridge, in the main window's process.
TEST_F(GtkFixture, AHelperWindowShowsItsPageInTheMainWindowsWebProcess) {
    FixtureServer page;
    page.routes().Get(R"(/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
        const std::string who = req.matches[1];
        // Holds back the main window's second page for 400 ms, long enough for the helper's
        // navigation to be requested while that page is still loading.
        if (who == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(400));
        res.set_content("<script>window.__TOVRANE__.invoke('ready-" + who + "');</script>", "text/html");
    });
    ASSERT_GT(page.start(), 0);
    Recorder recorder;
    fw::Builder builder;
    builder.invoke_handler(recorder.handler());
    fw::WindowConfig helper = window_config("helper", "about:blank");
    helper.visible = false;
    helper.shares_web_process_of = "main";
    // The helper is listed before the window whose process it shares, so the setup has to work
    // when the named window comes later in the list.
    run(std::move(builder), {helper, window_config("main", page.base() + "/first")}, [&](const fw::AppHandlePtr& app) {
        ASSERT_TRUE(wait_until([&] { return recorder.has("ready-first"); }));
        // Two windows exist by now, yet one process: the helper has not started a second.
        EXPECT_EQ(web_processes(), 1);
        auto main = app->get_webview("main");
        auto side = app->get_webview("helper");
        ASSERT_TRUE(main && side);
        EXPECT_EQ(*side->url(), "about:blank");
        // Sent off while the main window's next page is still on its way.
        ASSERT_TRUE(main->navigate(page.base() + "/slow").ok());
        ASSERT_TRUE(side->navigate(page.base() + "/helper").ok());
        ASSERT_TRUE(wait_until([&] { return recorder.has("ready-slow") && recorder.has("ready-helper"); }));
        // Counted again after the helper has shown a real page, since that is when a process of
        // its own would have appeared.
        EXPECT_EQ(web_processes(), 1);
        EXPECT_EQ(*side->url(), page.base() + "/helper");
        // The first navigation had to wait for the main window; this one shows that the helper can
        // still be sent elsewhere afterwards.
        ASSERT_TRUE(side->navigate(page.base() + "/again").ok());
        EXPECT_TRUE(wait_until([&] { return recorder.has("ready-again"); }));
    });
    std::lock_guard lock(recorder.mutex);
    std::vector<std::string> order;
    for (const auto& c : recorder.calls) order.push_back(c.window + " " + c.command);
    // The order carries the proof: "slow" was held back for 400 ms and still comes before
    // "helper", so the helper waited for it. The exact list also rules out extra loads.
    EXPECT_THAT(order, testing::ElementsAre("main ready-first", "main ready-slow", "helper ready-helper",
                                            "helper ready-again"));
}

TEST_F(GtkFixture, NavigationHandlerRefusesAndPageLoadsAreReported) {
    FixtureServer page;
    page.routes().Get(R"(/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<title>" + std::string(req.matches[1]) + "</title>", "text/html");
    });
    ASSERT_GT(page.start(), 0);
    std::mutex mutex;
    std::vector<std::string> loads;
    fw::Builder builder;
    // Turns each report into one line such as "main started" followed by the address, so that
    // order, window and address are compared together at the end.
    builder.on_page_load([&](fw::WebView& w, const fw::PageLoadEvent& e) {
        std::lock_guard lock(mutex);
        loads.push_back(w.label() + (e.kind == fw::PageLoadEvent::Kind::Started ? " started " : " finished ") + e.url);
    });
    const std::string start = page.base() + "/start";
    run(std::move(builder), {}, [&](const fw::AppHandlePtr& app) {
        // No window is in the config, because the navigation handler is passed to create_window.
        // It returns true to let an address load, so "blocked" anywhere in the address refuses it.
        auto created = app->create_window(window_config("main", start),
                                          [](const std::string& url) { return url.find("blocked") == std::string::npos; });
        ASSERT_TRUE(created.ok());
        auto main = *created;
        auto view = app->get_webview("main");
        ASSERT_TRUE(view);
        // eval_with_result returns the value as JSON text, so a string comes back with its quotes:
        // the title start is compared as "start" in quotes.
        ASSERT_TRUE(wait_until([&] { return fw::gtk::eval_with_result(*main, "document.title").value_or("") == "\"start\""; }));
        // Refused, whether the page or the program asks for it.
        ASSERT_TRUE(fw::gtk::eval_with_result(*main, "location.href = '/blocked'; 1").ok());
        // The call succeeds although the handler refuses the address. The refusal shows in the
        // list of loads, not in this result.
        ASSERT_TRUE(view->navigate(page.base() + "/blocked").ok());
        ASSERT_TRUE(view->navigate(page.base() + "/next").ok());
        ASSERT_TRUE(wait_until([&] { return fw::gtk::eval_with_result(*main, "document.title").value_or("") == "\"next\""; }));
        EXPECT_EQ(*view->url(), page.base() + "/next");
        // Text that is no address at all fails in the call itself, unlike an address the handler
        // turns down.
        EXPECT_FALSE(view->navigate("not a url").ok());
    });
    std::lock_guard lock(mutex);
    // An exact list: a refused address must produce neither a start nor a finish, and /next must
    // load once.
    EXPECT_THAT(loads, testing::ElementsAre("main started " + start, "main finished " + start,
                                            "main started " + page.base() + "/next",
                                            "main finished " + page.base() + "/next"));
}

// The scrollbar takes room beside the page: no overlay indicator that
// fades in and out, repainting the view, whenever the pointer passes.
TEST_F(GtkFixture, APageTallerThanItsWindowHasAPermanentScrollbar) {
    run(fw::Builder{}, {window_config("main", "about:blank")}, [&](const fw::AppHandlePtr& app) {
        auto main = app->get_window("main");
        ASSERT_TRUE(main);
        // innerWidth includes a classic scrollbar and clientWidth does not, so the difference is
        // the room it takes; an overlay scrollbar gives 0. The 5000 px body overflows the 480 px
        // window, and setting the height again on a later try changes nothing.
        const std::string gutter =
            "document.body.style.height = '5000px'; innerWidth - document.documentElement.clientWidth";
        std::string width;
        EXPECT_TRUE(wait_until([&] {
            // Empty means the script gave no result yet, which must not pass for a width.
            width = fw::gtk::eval_with_result(*main, gutter).value_or("");
            return !width.empty() && width != "0";
        })) << "scrollbar width: " << width;
    });
}

// Without a compositing manager X keeps nothing of a covered window: what a
// menu covered must be painted again when it closes, with nothing else
// happening on the page.
TEST_F(GtkFixture, WhatAMenuCoveredIsPaintedAgainWhenItCloses) {
    test_support::DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    test_support::XDisplay x;
    ASSERT_TRUE(x.ok());
    // A compositing manager for screen 0 owns this selection. With one running, window contents
    // would be kept and the test would pass without any repainting.
    ASSERT_FALSE(x.selection_owned("_NET_WM_CM_S0")) << "the test display has a compositing manager";
    // %23 is an encoded "#": written plainly it would begin the address's fragment and cut the
    // colour off. The page is then one flat colour that can be counted by exact pixel value.
    const std::string page = "data:text/html,<body style='margin:0;background:%23b03020'>";
    run({}, {window_config("main", page)}, [&](const fw::AppHandlePtr& app) {
        auto main = app->get_window("main");
        ASSERT_TRUE(main);
        fw::Submenu menu{"File", {}};
        for (int i = 0; i < 8; ++i) {
            // Eight long entries make the open menu large enough to hide well over the 20,000 page
            // pixels that the check below looks for.
            menu.items.push_back(*fw::MenuItem::custom("item" + std::to_string(i), "A menu item that is rather long", true));
        }
        ASSERT_TRUE(main->set_menu(std::make_shared<fw::MenuBar>(fw::MenuBar{{menu}})).ok());
        auto id = fw::gtk::x11_window_id(*main);
        ASSERT_TRUE(id);
        ASSERT_TRUE(test_support::xdotool({"windowactivate", "--sync", std::to_string(*id)}));
        const auto red = [](std::uint32_t p) { return p == 0xb03020; };
        // A fully red client area of 640 by 480 has 307,200 pixels. The limit of 256,000 leaves 80
        // rows for the menu bar and still excludes a page that is half painted.
        ASSERT_TRUE(wait_until([&] { return x.count_pixels(*id, red) > 640u * 400u; }, std::chrono::seconds(60)))
            << "the page never showed: " << x.count_pixels(*id, red);
        // Taken with the menu bar in place and the menu still closed, so it is the picture that
        // has to return exactly.
        const auto before = x.area_pixels(*id);
        const std::size_t shown = x.count_pixels(*id, red);

        const auto area = x.geometry(*id);
        ASSERT_TRUE(area);
        // The point 15 right and 10 down from the window's corner lies on the first entry of the
        // menu bar.
        ASSERT_TRUE(test_support::xdotool({"mousemove", std::to_string(area->x + 15), std::to_string(area->y + 10),
                                           "click", "1"}));
        // Proves that the menu covered part of the page; otherwise the comparison after closing
        // would hold without a repaint. shown is above 256,000, so the unsigned subtraction cannot
        // wrap.
        ASSERT_TRUE(wait_until([&] { return x.count_pixels(*id, red) < shown - 20'000u; }))
            << "the menu never opened over the page";
        ASSERT_TRUE(test_support::xdotool({"key", "Escape"}));
        EXPECT_TRUE(wait_until([&] { return x.area_pixels(*id) == before; }))
            << "page pixels shown now: " << x.count_pixels(*id, red) << " of " << shown;
    });
}

TEST_F(GtkFixture, WindowsMoveResizeAndReportMonitors) {
    run(fw::Builder{}, {window_config("main", "about:blank")}, [&](const fw::AppHandlePtr& app) {
        auto main = app->get_window("main");
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(main->set_position({100, 120}).ok());
        ASSERT_TRUE(main->set_size({800, 600}).ok());
        // Position and size are polled together because the window manager applies them later, and
        // one could still disturb the other.
        EXPECT_TRUE(wait_until([&] {
            return main->outer_position().value_or({}) == fw::PhysicalPosition{100, 120} &&
                   main->inner_size().value_or({}) == fw::PhysicalSize{800, 600};
        }));
        EXPECT_EQ(*main->is_visible(), true);
        EXPECT_EQ(*main->is_maximized(), false);
        auto monitors = main->available_monitors();
        ASSERT_TRUE(monitors.ok());
        ASSERT_FALSE(monitors->empty());
        EXPECT_GT(monitors->front().work_area_size.width, 0u);
        EXPECT_EQ(monitors->front().scale_factor, 1.0);
        ASSERT_TRUE(main->hide().ok());
        // Checked once, without polling: the answer has to change by the time hide() returns.
        EXPECT_EQ(*main->is_visible(), false);
        // Hiding unmaps the window but must not destroy it, so its X id can still be read.
        EXPECT_TRUE(fw::gtk::x11_window_id(*main).has_value());
    });
}

TEST_F(GtkFixture, ExitRequestsCarryTheirCodeAndCanBePrevented) {
    fw::AppConfig config;
    config.identifier = "org.example.fwgtk";
    config.windows = {window_config("main", "about:blank")};
    // Built here and not through run(), because this test needs the run loop's events and its exit
    // code.
    auto app = fw::gtk::build(fw::Builder{}, config);
    ASSERT_TRUE(app.ok());
    auto handle = (*app)->handle();
    std::vector<std::string> seen;
    // Declared outside the callback so that the thread can be joined after the loop has ended.
    std::thread driver;
    const int code = (*app)->run_return([&](fw::AppHandle&, const fw::RunEvent& e) {
        switch (e.kind) {
            case fw::RunEvent::Kind::Ready:
                // Started on Ready, so the requests meet a running loop, and from another thread,
                // so the loop stays free to handle them.
                driver = std::thread([handle] {
                    handle->request_exit(5);
                    // The pause lets the first request be refused before the second arrives, so
                    // the two are seen apart.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    handle->request_exit(3);
                });
                break;
            case fw::RunEvent::Kind::ExitRequested:
                seen.push_back("requested " + std::to_string(e.code.value_or(-1)));
                // Code 5 alone is held back. The loop must go on after that and still accept the
                // next request.
                if (e.code == 5) e.prevent_exit();
                break;
            case fw::RunEvent::Kind::Exit: seen.push_back("exit"); break;
            default: break;
        }
    });
    // A thread that is still joinable when it is destroyed ends the program.
    driver.join();
    // The result is the code of the request that went through; the refused 5 leaves no trace in
    // it.
    EXPECT_EQ(code, 3);
    EXPECT_THAT(seen, testing::ElementsAre("requested 5", "requested 3", "exit"));
}

TEST_F(GtkFixture, APanicInAHandlerEndsTheLoopAndComesOut) {
    fw::Builder builder;
    // The panic is raised inside a callback that runs under the toolkit's C loop, through which a
    // C++ exception cannot be relied on to pass. It has to be caught there and raised again from
    // run_return.
    builder.on_page_load([](fw::WebView&, const fw::PageLoadEvent& e) {
        if (e.kind == fw::PageLoadEvent::Kind::Finished) base::panic("handler broke");
    });
    fw::AppConfig config;
    config.identifier = "org.example.fwgtk";
    config.windows = {window_config("main", "about:blank")};
    auto app = fw::gtk::build(std::move(builder), config);
    ASSERT_TRUE(app.ok());
    // No event callback is given, so the exception can come from nowhere but the page-load
    // handler.
    EXPECT_THROW((*app)->run_return(nullptr), base::Panic);
}

// Collects the ids of chosen menu items.
struct MenuLog {
    std::mutex mutex;
    std::vector<std::string> ids;
    // Captures this, so the log has to be declared before the run that uses it.
    fw::MenuEventHandler handler() {
        return [this](fw::AppHandle&, const fw::MenuEvent& e) {
            std::lock_guard lock(mutex);
            ids.push_back(e.id);
        };
    }
    // Returns a copy, so a polling test holds the lock just for the copying and can compare at
    // leisure.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return ids;
    }
};

TEST_F(GtkFixture, AcceleratorsReachTheMenuWhileThePageHasTheFocus) {
    test_support::DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    FixtureServer page;
    // The page keeps the focus in a text field and tries to swallow every
    // Ctrl chord.
    page.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        // The listener is registered on the document for the capture phase, so it runs before the
        // text field gets the key. Cancelling there is the strongest way a page can claim a chord,
        // and the menu must still get it.
        res.set_content(R"(<input id="field" autofocus><script>
          document.addEventListener('keydown', function (e) { if (e.ctrlKey) e.preventDefault(); }, true);
        </script>)",
                        "text/html");
    });
    ASSERT_GT(page.start(), 0);
    MenuLog log;
    run({}, {window_config("main", page.base() + "/")}, [&](const fw::AppHandlePtr& app) {
        auto main = app->get_window("main");
        // CmdOrCtrl stands for Ctrl on this platform, which is why ctrl+q and ctrl+shift+d are
        // pressed below.
        fw::Submenu menu{"App",
                         {*fw::MenuItem::custom("quit", "Quit", true, "CmdOrCtrl+Q"), fw::MenuItem::separator(),
                          *fw::MenuItem::custom("docs", "Docs", true, "CmdOrCtrl+Shift+D")}};
        ASSERT_TRUE(main->set_menu(std::make_shared<fw::MenuBar>(fw::MenuBar{{menu}})).ok());
        app->on_menu_event(log.handler());
        auto id = fw::gtk::x11_window_id(*main);
        ASSERT_TRUE(id);
        ASSERT_TRUE(test_support::xdotool({"windowactivate", "--sync", std::to_string(*id)}));
        // An active window is not enough, since the keys must go through the page. The expression
        // yields false without focus and the element's id with it, so the one comparison covers
        // both conditions.
        ASSERT_TRUE(wait_until([&] {
            return fw::gtk::eval_with_result(*main, "document.hasFocus() && document.activeElement.id").value_or("") ==
                   "\"field\"";
        }));
        ASSERT_TRUE(test_support::press_keys_in(*id, "ctrl+q"));
        ASSERT_TRUE(test_support::press_keys_in(*id, "ctrl+shift+d"));
        EXPECT_TRUE(wait_until([&] { return log.seen().size() == 2; }));
    });
    // Each chord must fire once and in the order pressed; a key handled by both page and menu
    // could have added a second entry.
    EXPECT_THAT(log.seen(), testing::ElementsAre("quit", "docs"));
}

fw::Icon square_icon() {
    fw::Icon icon;
    icon.width = 16;
    icon.height = 16;
    // 16 by 16 pixels at four bytes each make 1024 bytes, and 0xff throughout is opaque white.
    icon.rgba.assign(16 * 16 * 4, 0xff);
    return icon;
}

TEST_F(GtkFixture, TrayIconSitsInTheTrayReportsClicksAndShowsItemChanges) {
    // This test needs a tray host on the display, which the true asks for; the test without a host
    // passes false.
    test_support::DesktopSession desktop(true);
    ASSERT_TRUE(desktop.ok());
    MenuLog log;
    std::mutex mutex;
    std::vector<std::string> clicks;
    // Kept outside the tray's config because the test changes this same item after the tray has
    // been made, and the menu has to follow.
    auto later = *fw::MenuItem::custom("later", "Later", false);
    run({}, {window_config("main", "about:blank")}, [&](const fw::AppHandlePtr& app) {
        fw::TrayConfig tray;
        tray.id = "fw-tray";
        tray.icon = square_icon();
        tray.tooltip = "Tray";
        tray.menu = {*fw::MenuItem::custom("first", "First", true), later};
        // With the menu kept off the left button, a left click is free to be reported as an icon
        // event.
        tray.menu_on_left_click = false;
        tray.on_menu_event = log.handler();
        tray.on_icon_event = [&](fw::AppHandle&, const fw::TrayIconEvent& e) {
            // The context clicks further down reach this handler too and would add entries to the
            // list.
            if (e.button != fw::TrayIconEvent::Button::Left) return;
            std::lock_guard lock(mutex);
            clicks.push_back(e.state == fw::TrayIconEvent::ButtonState::Down ? "down" : "up");
        };
        ASSERT_TRUE(app->create_tray(tray).ok());
        // The tray host places an embedded icon a moment later: the area
        // counts once it is on the screen and the same twice in a row.
        std::optional<fw::gtk::TrayArea> area;
        ASSERT_TRUE(wait_until([&] {
            const auto now = fw::gtk::tray_icon_area(*app);
            const bool settled = now && area && now->x == area->x && now->y == area->y &&
                                 now->width == area->width && now->height == area->height && now->x >= 0 &&
                                 now->y >= 0 && now->width > 0 && now->height > 0;
            // Remembered for the next try. On the first one area is empty, so at least two
            // readings are needed before the place counts as settled.
            area = now;
            return settled;
        }));
        const test_support::XDisplay::Rect rect{area->x, area->y, static_cast<unsigned>(area->width),
                                                static_cast<unsigned>(area->height)};
        ASSERT_TRUE(test_support::click_at(rect));
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            // One click makes two events, the press and the release.
            return clicks.size() == 2;
        }));

        // The menu opens on the context click; the disabled last item cannot
        // be chosen until it is enabled.
        const auto choose_last = [&] {
            ASSERT_TRUE(test_support::click_at(rect, 3));
            ASSERT_TRUE(test_support::wait_for_popup_menu(getpid()));
            // Up in a freshly opened menu goes to the last entry that can be chosen. While "later"
            // is disabled that is "first"; once it is enabled, the same keys choose "later".
            ASSERT_TRUE(test_support::xdotool({"key", "Up", "Return"}));
        };
        choose_last();
        ASSERT_TRUE(wait_until([&] { return log.seen().size() == 1; }));
        later->set_enabled(true);
        later->set_text("Now");
        // The widgets follow on the main thread, before anything posted later.
        std::promise<void> applied;
        // applied is captured by reference, which holds because the driver waits on the next line
        // until the callback has run.
        app->run_on_main_thread([&applied] { applied.set_value(); });
        applied.get_future().wait();
        choose_last();
        ASSERT_TRUE(wait_until([&] { return log.seen().size() == 2; }));
    });
    EXPECT_THAT(clicks, testing::ElementsAre("down", "up"));
    // The second choice is still reported as "later": the new text "Now" changes the label, not
    // the id.
    EXPECT_THAT(log.seen(), testing::ElementsAre("first", "later"));
}

// Calls "plugin:{module}|{command}" as the page of window "main" would and
// returns the answer; a rejection fails the test.
Json page_call(const fw::AppHandlePtr& app, const std::string& key, Json args) {
    // In "plugin:menu|new" the bar is at 11. The module starts after the 7 characters of
    // "plugin:", so it is the 4 characters "menu", and the command after the bar is "new".
    const auto bar = key.find('|');
    fw::Invocation inv{"main", "tovrane-app://localhost", key, std::move(args), app};
    // Starts as a failure, so a plugin that accepts the command but never responds fails the check
    // below with "no answer".
    fw::InvokeResponse out{false, "no answer"};
    // The answer is written into a local variable, so this helper suits commands that respond
    // before handle_command returns, not ones that answer later.
    fw::Responder respond = [&](fw::InvokeResponse r) { out = std::move(r); };
    fw::Plugin* plugin = app->plugin(key.substr(7, bar - 7));
    EXPECT_TRUE(plugin && plugin->handle_command(key.substr(bar + 1), inv, respond)) << key;
    EXPECT_TRUE(out.ok) << key << ": " << out.value_text();
    return Json(out.value);
}

// The page's objects go when a page starts loading: the first page is
// loaded before any is made.
bool page_loaded(fw::Window& window) {
    // The state is read as JSON text, hence the inner quotes. A script that cannot run yet counts
    // as not loaded and is tried again.
    return wait_until([&] {
        return fw::gtk::eval_with_result(window, "document.readyState").value_or("") == "\"complete\"";
    });
}

TEST_F(GtkFixture, APageMadeMenuBarFollowsItsItemsAndAPageMadeTraySitsInTheTray) {
    test_support::DesktopSession desktop(true);
    ASSERT_TRUE(desktop.ok());
    run({}, {window_config("main", "about:blank")}, [&](const fw::AppHandlePtr& app) {
        auto main = app->get_window("main");
        ASSERT_TRUE(page_loaded(*main));
        // Three kinds of entry in one submenu: a plain item, a separator and, through its
        // "checked" key, a check item.
        const Json file_options = {{"text", "File"},
                                   {"items",
                                    {{{"id", "open"}, {"text", "Open"}},
                                     {{"item", "Separator"}},
                                     {{"id", "autosave"}, {"text", "Autosave"}, {"checked", true}}}}};
        const Json menu = page_call(app, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {file_options}}}}});
        // Objects made by a page are named by number: the first element of the answer is the "rid"
        // that later calls pass back.
        page_call(app, "plugin:menu|set_as_window_menu", {{"rid", menu[0]}});
        // Texts are given as paths, so an entry under File reads "File/Open". The separator has no
        // text and does not appear, which leaves three texts for the submenu and its three
        // entries.
        const auto texts = [&] { return fw::gtk::menu_bar_texts(*main).value_or(std::vector<std::string>{}); };
        EXPECT_TRUE(wait_until([&] {
            return texts() == std::vector<std::string>{"File", "File/Open", "File/Autosave"};
        })) << testing::PrintToString(texts());

        const Json file = page_call(app, "plugin:menu|items", {{"rid", menu[0]}, {"kind", "Menu"}}).at(0);
        const Json open = page_call(app, "plugin:menu|get", {{"rid", file[0]}, {"kind", "Submenu"}, {"id", "open"}});
        // The item is changed after the bar is already in the window. The wait below therefore
        // checks that existing widgets follow, not just that a new bar is built correctly.
        page_call(app, "plugin:menu|set_text", {{"rid", open[0]}, {"kind", "MenuItem"}, {"text", "Open File"}});
        page_call(app, "plugin:menu|append",
                  {{"rid", file[0]}, {"kind", "Submenu"}, {"items", {{{"id", "quit"}, {"text", "Quit"}}}}});
        EXPECT_TRUE(wait_until([&] {
            return texts() == std::vector<std::string>{"File", "File/Open File", "File/Autosave", "File/Quit"};
        })) << testing::PrintToString(texts());

        const fw::Icon icon = square_icon();
        const Json image = page_call(app, "plugin:image|new",
                                     {{"rgba", icon.rgba}, {"width", icon.width}, {"height", icon.height}});
        // The tray's menu names the existing File submenu by its number and kind, so the same
        // object serves the menu bar and the tray at once.
        const Json tray = page_call(app, "plugin:tray|new",
                                    {{"options",
                                      {{"id", "page-tray"},
                                       {"icon", image},
                                       {"tooltip", "Page tray"},
                                       {"menu", Json::array({file[0], "Submenu"})}}}});
        EXPECT_EQ(tray[1], "page-tray");
        // Polled because the tray host embeds the icon some time after the tray has been made.
        EXPECT_TRUE(wait_until([&] { return fw::gtk::tray_icon_area(*app).has_value(); }));
        EXPECT_TRUE(app->tray_shown("page-tray"));
        page_call(app, "plugin:tray|set_tooltip", {{"rid", tray[0]}, {"tooltip", "Still here"}});
        page_call(app, "plugin:tray|remove_by_id", {{"id", "page-tray"}});
        // Not polled: the icon has to be gone by the time the removal returns.
        EXPECT_FALSE(fw::gtk::tray_icon_area(*app).has_value());
    });
}

TEST_F(GtkFixture, APageMadeContextMenuPopsUpInTheWindowAndFlipsItsCheckItem) {
    test_support::DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    MenuLog log;
    run({}, {window_config("main", "about:blank")}, [&](const fw::AppHandlePtr& app) {
        app->on_menu_event(log.handler());
        auto main = app->get_window("main");
        auto id = fw::gtk::x11_window_id(*main);
        ASSERT_TRUE(id);
        // The popup is worked by keys from xdotool, so the window is made active first.
        ASSERT_TRUE(test_support::xdotool({"windowactivate", "--sync", std::to_string(*id)}));
        ASSERT_TRUE(page_loaded(*main));
        const Json autosave = {{"id", "autosave"}, {"text", "Autosave"}, {"checked", true}};
        const Json menu =
            page_call(app, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", Json::array({autosave})}}}});
        const Json check = page_call(app, "plugin:menu|items", {{"rid", menu[0]}, {"kind", "Menu"}}).at(0);
        // The place is given in physical pixels, so a scale factor does not move it.
        page_call(app, "plugin:menu|popup",
                  {{"rid", menu[0]}, {"kind", "Menu"}, {"at", {{"Physical", {{"x", 40}, {"y", 40}}}}}});
        ASSERT_TRUE(test_support::wait_for_popup_menu(getpid()));
        // Nothing is selected when the menu opens; Down moves to its single entry and Return
        // chooses it.
        ASSERT_TRUE(test_support::xdotool({"key", "Down", "Return"}));
        ASSERT_TRUE(wait_until([&] { return log.seen().size() == 1; }));
        // The item was made checked, so choosing it must leave it unchecked, and the page's own
        // object has to report that. The question comes after the log entry, when the choice has
        // been handled.
        EXPECT_EQ(page_call(app, "plugin:menu|is_checked", {{"rid", check[0]}, {"kind", "Check"}}), false);
    });
    EXPECT_THAT(log.seen(), testing::ElementsAre("autosave"));
}

TEST_F(GtkFixture, WithoutATrayHostTheTrayWaitsUnshownAndDialogsStillShow) {
    test_support::DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    run({}, {window_config("main", "about:blank")}, [&](const fw::AppHandlePtr& app) {
        fw::TrayConfig tray;
        tray.id = "fw-tray";
        tray.icon = square_icon();
        // The tray is made and waits for a host; none shows it.
        ASSERT_TRUE(app->create_tray(tray).ok());
        EXPECT_TRUE(app->has_tray("fw-tray"));
        EXPECT_FALSE(app->tray_shown("fw-tray"));
        EXPECT_FALSE(fw::gtk::tray_icon_area(*app).has_value());

        ASSERT_TRUE(app->show_message_dialog({"About Test", "Test v1", fw::MessageDialog::Kind::Info}).ok());
        test_support::XDisplay x;
        std::optional<::Window> dialog;
        // The assignment inside the predicate keeps the id of the window found, which the closing
        // step needs.
        ASSERT_TRUE(wait_until([&] { return (dialog = x.find_window(::getpid(), "About Test")).has_value(); }));
        x.request_close(*dialog);
        // The dialog must really go away after the request, which also shows that it did not need
        // the missing tray host.
        EXPECT_TRUE(wait_until([&] { return !x.find_window(::getpid(), "About Test").has_value(); }));
    });
}

// The pages' prefers-color-scheme follows the Settings portal's choice and
// each change of it (tests/tools/settings-portal on a bus of the test's own).
TEST_F(GtkFixture, ThePagesColorSchemeFollowsTheSettingsPortal) {
    test_support::PrivateBus bus(dir_);
    ASSERT_TRUE(bus.ok());
    // Set before the app is built, so that the app connects to the private bus and not to the one
    // of the desktop running the tests.
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
    platform::Command cmd("/usr/bin/python3");
    // The argument is the colour scheme the portal starts with: 1 asks for dark and 2, sent later,
    // for light.
    cmd.arg(TOVRANE_SOURCE_DIR "/tests/tools/settings-portal").arg("1");
    // Both ends are pipes: the output tells when the portal is ready, and the input changes its
    // setting while the app runs.
    cmd.standard_input(platform::Stdio::piped()).standard_output(platform::Stdio::piped());
    auto portal = platform::spawn(std::move(cmd));
    ASSERT_TRUE(portal);
    platform::UniqueFd to_portal = portal->take_stdin();
    platform::UniqueFd from_portal = portal->take_stdout();
    // Reading stops at the first newline. If the portal ends early, the stream ends too and the
    // text differs from "ready", so the test fails here instead of hanging.
    std::string ready;
    char c = 0;
    while (::read(from_portal.get(), &c, 1) == 1 && c != '\n') ready += c;
    ASSERT_EQ(ready, "ready");
    run({}, {window_config("main", "about:blank")}, [&](const fw::AppHandlePtr& app) {
        auto main = app->get_window("main");
        ASSERT_TRUE(page_loaded(*main));
        const auto dark = [&] {
            // The media query is evaluated anew on each call, in the same document, so a change
            // has to reach a page that is already loaded.
            return fw::gtk::eval_with_result(*main, "matchMedia('(prefers-color-scheme: dark)').matches").value_or("");
        };
        EXPECT_TRUE(wait_until([&] { return dark() == "true"; }));
        // The newline ends the command; the portal then announces the new value, and the page must
        // follow without a reload.
        ASSERT_TRUE(platform::write_all(to_portal.get(), "2\n"));
        EXPECT_TRUE(wait_until([&] { return dark() == "false"; }));
    });
    (void)portal->kill();
    (void)portal->wait();
}

}  // namespace
