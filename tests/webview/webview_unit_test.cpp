// The backend-neutral parts of the window layer, driven through the headless
// backend: IPC answers, exit requests, window state, addresses and private
// files.
#include <algorithm>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webview/command_table.h"
#include "webview/headless/headless_app.h"
#include "webview/plugins/window_state.h"
#include "platform/files/private_files.h"
#include "platform/net/url.h"
#include "tests/support/wait.h"

namespace {

using fw::headless::HeadlessApp;
using testing::ElementsAre;

// The size differs from the 900 by 650 that the window state test sets, so a restored size there
// cannot be mistaken for the one a window opens with.
fw::WindowConfig window(const std::string& label, bool create = true) {
    fw::WindowConfig w;
    w.label = label;
    w.create = create;
    w.width = 1000;
    w.height = 700;
    return w;
}

// The identifier is also the name of the folder in which the window state test looks for the saved
// file, so the two have to agree.
fw::AppConfig config_with(std::vector<fw::WindowConfig> windows) {
    fw::AppConfig c;
    c.product_name = "Test";
    c.identifier = "org.example.fwtest";
    c.windows = std::move(windows);
    return c;
}

// The builder is used up by the build, so a test that starts two applications makes two builders.
// The loop is not started here; tests that need it run run_return on a thread of their own.
std::shared_ptr<HeadlessApp> build(fw::Builder builder, std::vector<fw::WindowConfig> windows = {window("main")}) {
    auto app = HeadlessApp::build(std::move(builder), config_with(std::move(windows)));
    EXPECT_TRUE(app.ok());
    return *app;
}

// A private folder with a unique name that lives as long as the object. Removal is recursive, so
// tests can leave files in it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        auto made = platform::make_private_dir(std::filesystem::temp_directory_path(), "fw-unit-");
        EXPECT_TRUE(made.ok());
        path = *made;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(FwIpc, AnswersComeBackAndAReleasedCallIsNotFound) {
    fw::Builder builder;
    // The handler shows three ways a call can end: answered at once, answered later from another
    // thread, and not answered at all.
    builder.invoke_handler([](fw::Invocation call, fw::Responder respond) {
        if (call.command == "echo") respond({true, call.args});
        if (call.command == "later") {
            // The responder is copied into the thread, because the handler returns before the
            // answer is given. The thread can be detached since the test waits for that answer.
            std::thread([respond] { respond({false, "late failure"}); }).detach();
        }
        // any other command: the responder is released unanswered
    });
    auto app = build(std::move(builder));
    auto echo = app->invoke({"main", "http://127.0.0.1:3416/", "echo", {{"a", 1}}, nullptr});
    EXPECT_TRUE(echo.ok);
    EXPECT_EQ(echo.value, (base::json::Json{{"a", 1}}));
    // invoke() returns once the answer is there, so a late failure is read in the same way as an
    // immediate one.
    auto later = app->invoke({"main", "http://127.0.0.1:3416/", "later", {}, nullptr});
    EXPECT_FALSE(later.ok);
    EXPECT_EQ(later.value, "late failure");
    // Dropping the last copy of the responder is itself answered, with the name of the command in
    // the text, so the caller is not left waiting.
    auto missing = app->invoke({"main", "http://127.0.0.1:3416/", "nope", {}, nullptr});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Command nope not found");
}

TEST(FwIpc, WithoutAHandlerEveryCallIsNotFound) {
    auto app = build(fw::Builder{});
    // With no handler installed the text is the same as for a command the handler ignores, so a
    // page cannot tell the two cases apart.
    auto answer = app->invoke({"main", "", "read_startup_timeline", {}, nullptr});
    EXPECT_EQ(answer.value, "Command read_startup_timeline not found");
}

TEST(FwRun, ExitRequestsCanBePreventedAndTheLastWindowEndsTheLoop) {
    // The loop's thread appends to this list while the test reads it, hence the mutex around both.
    std::vector<std::string> events;
    std::mutex mutex;
    auto app = build(fw::Builder{});
    int prevented = 0;
    std::thread loop([&] {
        const int code = app->run_return([&](fw::AppHandle&, const fw::RunEvent& e) {
            std::lock_guard lock(mutex);
            if (e.kind == fw::RunEvent::Kind::ExitRequested) {
                events.push_back("exit-requested:" + (e.code ? std::to_string(*e.code) : std::string("none")));
                // The increment comes after the comparison, so the first request sees 0 and is
                // prevented, while the second sees 1 and goes through.
                if (prevented++ == 0) e.prevent_exit();
            } else if (e.kind == fw::RunEvent::Kind::Exit) {
                events.push_back("exit");
            } else if (e.kind == fw::RunEvent::Kind::Ready) {
                events.push_back("ready");
            }
        });
        // Taken after run_return has returned, so the lock is not held while the callback needs
        // it. The code entry therefore comes after "exit".
        std::lock_guard lock(mutex);
        events.push_back("code:" + std::to_string(code));
    });
    ASSERT_TRUE(app->wait_running(std::chrono::seconds(30)));
    // The first request is prevented; closing the only window asks again,
    // without a code, and that one goes through.
    app->request_exit(7);
    // The close must not overtake the first exit request, or the wrong one would be prevented. The
    // result of the wait is not looked at, since a timeout shows up in the final comparison.
    const auto seen = [&] {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), "exit-requested:7") != events.end();
    };
    (void)test_support::wait_until(seen, std::chrono::seconds(30), std::chrono::milliseconds(5));
    EXPECT_TRUE(app->window("main")->request_close());
    // After the join the other thread is finished, so the events can be read without the lock.
    loop.join();
    // The final code is 0 because the request that went through had none. The 7 of the prevented
    // request is not kept.
    EXPECT_THAT(events, ElementsAre("ready", "exit-requested:7", "exit-requested:none", "exit", "code:0"));
}

TEST(FwWindows, CloseCanBePreventedAndWindowsAreFoundByLabel) {
    auto app = build(fw::Builder{}, {window("main"), window("other")});
    std::thread loop([&] { app->run_return(nullptr); });
    ASSERT_TRUE(app->wait_running(std::chrono::seconds(30)));
    auto main = app->get_window("main");
    ASSERT_NE(main, nullptr);
    // Prevents any close of this window, so request_close() reports false and the window stays
    // findable by its label.
    main->on_window_event([](fw::Window&, const fw::WindowEvent& e) { e.prevent_close(); });
    EXPECT_FALSE(app->window("main")->request_close());
    EXPECT_NE(app->get_window("main"), nullptr);
    // This window has no handler, so the close goes through and its label is free right after the
    // call.
    EXPECT_TRUE(app->window("other")->request_close());
    EXPECT_EQ(app->get_window("other"), nullptr);
    // destroy() does not ask the handler, which would have refused. As this is the last window,
    // the loop ends and the join below can return.
    app->window("main")->destroy();
    // The handle taken earlier outlives the window. Using it is allowed, but it reports an error.
    EXPECT_FALSE(main->show().ok());
    loop.join();
}

TEST(FwWindowState, SavesAndRestoresSizePositionAndSkipsDeniedWindows) {
    TempDir dir;
    // The state file is looked for under this folder, so the variable must be set before the first
    // application is built. It keeps the test out of the user's own settings.
    setenv("APPDATA", dir.path.c_str(), 1);
    // Both runs need the same plugin options but a builder of their own, so this makes a new one
    // each time.
    auto make_builder = [] {
        fw::WindowStatePlugin::Options options;
        options.flags = fw::state_flags::SIZE | fw::state_flags::POSITION | fw::state_flags::MAXIMIZED |
                        fw::state_flags::VISIBLE;
        options.denylist = {"overlay"};
        fw::Builder builder;
        builder.plugin(std::make_unique<fw::WindowStatePlugin>(options));
        return builder;
    };
    {
        // The first application lives in its own block, so it is gone before the second one is
        // built and reads the file.
        auto app = build(make_builder(), {window("main"), window("overlay")});
        std::thread loop([&] { app->run_return(nullptr); });
        ASSERT_TRUE(app->wait_running(std::chrono::seconds(30)));
        // A negative position is valid, for example on a screen to the left of the main one, and
        // has to survive as a signed number.
        ASSERT_TRUE(app->window("main")->set_position({-5000, 42}).ok());
        ASSERT_TRUE(app->window("main")->set_size({900, 650}).ok());
        ASSERT_TRUE(app->window("overlay")->set_position({10, 10}).ok());
        // Saved explicitly while the windows still exist, so the contents are fixed before the
        // exit is requested.
        ASSERT_TRUE(fw::save_window_state(*app, fw::state_flags::ALL).ok());
        app->request_exit(0);
        loop.join();
    }
    std::ifstream in(dir.path / "org.example.fwtest" / ".window-state.json");
    std::stringstream text;
    text << in.rdbuf();
    auto saved = base::json::parse(text.str());
    ASSERT_TRUE(saved.ok()) << text.str();
    // The denied window was moved above just like the other, so its absence comes from the list
    // and not from a lack of changes.
    EXPECT_FALSE(saved->contains("overlay"));
    EXPECT_EQ((*saved)["main"]["x"], -5000);
    EXPECT_EQ((*saved)["main"]["width"], 900);

    // The same identifier leads this second application to the file the first one wrote, and the
    // saved state is applied by the time the loop is running.
    auto again = build(make_builder(), {window("main"), window("overlay")});
    std::thread loop([&] { again->run_return(nullptr); });
    ASSERT_TRUE(again->wait_running(std::chrono::seconds(30)));
    EXPECT_EQ(*again->window("main")->outer_position(), (fw::PhysicalPosition{-5000, 42}));
    EXPECT_EQ(*again->window("main")->inner_size(), (fw::PhysicalSize{900, 650}));
    // The overlay was at 10, 10 in the first run and opens at 0, 0 here, so nothing was restored
    // for it.
    EXPECT_EQ(*again->window("overlay")->outer_position(), (fw::PhysicalPosition{0, 0}));
    again->request_exit(0);
    loop.join();
    // Later tests run in the same process and would otherwise be pointed at a folder that has been
    // removed.
    unsetenv("APPDATA");
}

TEST(FwWindowState, SavingWithoutThePluginIsAnError) {
    auto app = build(fw::Builder{});
    // The state belongs to the plugin, so without it the call reports an error instead of writing
    // an empty file.
    EXPECT_FALSE(fw::save_window_state(*app, fw::state_flags::ALL).ok());
}

// The one table: declared arguments are checked in order before the body,
// which then reads them as declared.
TEST(CommandTable, DeclaredArgumentsAreCheckedBeforeTheBodyRuns) {
    using fw::ArgKind;
    // Counts how often the body ran, which separates a refusal by the body from one made while
    // checking arguments.
    int runs = 0;
    // One entry gives the name, how it runs, the declared arguments and the body. The declared
    // kinds have to fit the accessors used in the body: u32 for "n" and opt_number for "by", which
    // may be left out.
    const std::vector<fw::CommandEntry> table{
        {"scale", fw::Runs::Sync, {{"n", ArgKind::U32}, {"by", ArgKind::OptNumber}},
         [&runs](const fw::CommandCall& c) -> base::Result<base::json::Json> {
             ++runs;
             if (c.u32("n") == 0) return base::err("nothing to scale");
             return base::json::Json(c.u32("n") * c.opt_number("by").value_or(1.0));
         }},
    };
    // The responder writes to a local by reference. That works because the entry runs
    // synchronously and the answer is there when serve() returns; otherwise "unanswered" would
    // come back.
    const auto call = [&](base::json::Json args) {
        fw::InvokeResponse out{false, "unanswered"};
        fw::Responder respond = [&out](fw::InvokeResponse r) { out = std::move(r); };
        EXPECT_TRUE(fw::serve(table, "scale", fw::Invocation{"main", "", "scale", std::move(args)}, respond,
                              fw::NullArgument::Given));
        return out;
    };
    // 3 times 1.5 is 4.5. The next call leaves out "by" and passes the argument check, since 0 is
    // a valid u32, and it is the body that refuses it.
    EXPECT_EQ(call({{"n", 3}, {"by", 1.5}}).value, base::json::OrderedJson(4.5));
    EXPECT_EQ(call({{"n", 0}}).value, base::json::OrderedJson("nothing to scale"));
    // The body's own refusal counts as a run, so two calls give two.
    EXPECT_EQ(runs, 2);
    const std::vector<std::pair<base::json::Json, std::string>> refused{
        {base::json::Json::object(), "invalid args `n` for command `scale`: command scale missing required key n"},
        {{{"n", -1}}, "invalid args `n` for command `scale`: invalid value: integer `-1`, expected u32"},
        {{{"n", 1}, {"by", "x"}}, "invalid args `by` for command `scale`: invalid type: string \"x\", expected f64"},
    };
    for (const auto& [args, text] : refused) {
        const auto out = call(args);
        EXPECT_FALSE(out.ok) << args;
        EXPECT_EQ(out.value, base::json::OrderedJson(text)) << args;
    }
    // Still 2 after three refused calls, so the body was not entered for any of them.
    EXPECT_EQ(runs, 2);
    fw::Responder ignore = [](fw::InvokeResponse) {};
    // A command missing from the table returns false, which lets a caller try elsewhere.
    EXPECT_FALSE(fw::serve(table, "other", fw::Invocation{}, ignore, fw::NullArgument::Given));
}

// A plugin's table is built once with its member functions as bodies; a
// call the table lacks is left alone, and one without an application is
// refused before its arguments are read.
class CounterPlugin : public fw::TablePlugin {
public:
    // The base is told to treat a null argument as missing and which text to answer when a call
    // comes without an application.
    CounterPlugin() : TablePlugin("counter", {fw::NullArgument::Missing, "the counter has no application"}) {
        // Bodies can have different return types: add gives a plain status, which becomes an
        // answer without a value of its own, and total gives the whole response.
        set_table({{"add", fw::Runs::Sync, {{"n", fw::ArgKind::U32}}, member(&CounterPlugin::add)},
                   {"total", fw::Runs::Sync, {}, member(&CounterPlugin::total)}});
    }

private:
    base::Status add(const fw::CommandCall& c) {
        total_ += c.u32("n");
        return {};
    }
    fw::InvokeResponse total(const fw::CommandCall&) const { return fw::resolved(total_); }

    // Kept between calls and wider than the 32-bit arguments, so a sum beyond 4294967295 does not
    // wrap.
    std::uint64_t total_ = 0;
};

TEST(CommandTable, APluginServesItsTableThroughItsMembers) {
    CounterPlugin plugin;
    auto app = build(fw::Builder{});
    const auto call = [&](std::string_view command, base::json::Json args, fw::AppHandlePtr with) {
        fw::InvokeResponse out{false, "unanswered"};
        fw::Responder respond = [&out](fw::InvokeResponse r) { out = std::move(r); };
        fw::Invocation inv{"main", "", std::string(command), std::move(args)};
        inv.app = std::move(with);
        EXPECT_TRUE(plugin.handle_command(command, inv, respond)) << command;
        return out;
    };
    EXPECT_TRUE(call("add", {{"n", 2}}, app).ok);
    EXPECT_TRUE(call("add", {{"n", 5}}, app).ok);
    // 2 and 5 give 7, which shows that the calls reach the same object.
    EXPECT_EQ(call("total", base::json::Json::object(), app).value, base::json::OrderedJson(7));
    // Null under "n" is reported as a missing key, following the choice made in the constructor.
    const auto missing = call("add", {{"n", nullptr}}, app);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, base::json::OrderedJson("invalid args `n` for command `add`: command add missing required key n"));
    // "x" would be refused as an argument too. That the text speaks of the application shows which
    // check comes first.
    const auto gone = call("add", {{"n", "x"}}, nullptr);
    EXPECT_EQ(gone.value, base::json::OrderedJson("the counter has no application"));
    // The total is unchanged, so neither refused call reached add.
    EXPECT_EQ(call("total", base::json::Json::object(), app).value, base::json::OrderedJson(7));
    // Declining a command must leave the responder untouched, since someone else may still answer
    // it. Calling this one fails the test.
    fw::Responder untouched = [](fw::InvokeResponse) { ADD_FAILURE() << "answered a command the table lacks"; };
    EXPECT_FALSE(plugin.handle_command("subtract", fw::Invocation{}, untouched));
}

// A null under a required key is a value of the wrong type for the program
// and the core modules, and a missing key for the plugins.
TEST(CommandArgs, NullUnderARequiredKeyIsGivenOrMissingAsTheTableSays) {
    const base::json::Json args{{"k", nullptr}};
    EXPECT_EQ(fw::CommandArgs("c", args, fw::NullArgument::Given).text("k").error(),
              "invalid args `k` for command `c`: invalid type: null, expected a string");
    EXPECT_EQ(fw::CommandArgs("c", args, fw::NullArgument::Missing).text("k").error(),
              "invalid args `k` for command `c`: command c missing required key k");
    // For an optional argument the setting makes no difference: null reads as absent and is not an
    // error.
    for (const auto null : {fw::NullArgument::Given, fw::NullArgument::Missing}) {
        const auto optional = fw::CommandArgs("c", args, null).opt_text("k");
        ASSERT_TRUE(optional.ok());
        EXPECT_FALSE(optional->has_value());
    }
}

TEST(Url, OriginsOfAddresses) {
    using platform::url::Origin;
    EXPECT_EQ(platform::url::origin_of("http://127.0.0.1:3416/"), (Origin{"http", "127.0.0.1", 3416}));
    // Scheme and host are put in lower case, and a missing port is filled in from the scheme, 80
    // for http. Two spellings of one address therefore compare equal.
    EXPECT_EQ(platform::url::origin_of("HTTP://LOCALHOST/x?y"), (Origin{"http", "localhost", 80}));
    EXPECT_EQ(platform::url::origin_of("https://example.com:443/a"), (Origin{"https", "example.com", 443}));
    // Addresses without a host have no origin. The answer is nullopt and not an empty origin,
    // which could compare equal to another.
    EXPECT_EQ(platform::url::origin_of("about:blank"), std::nullopt);
    EXPECT_EQ(platform::url::origin_of("file:///tmp/x.html"), std::nullopt);
    EXPECT_EQ(platform::url::origin_of("not a url"), std::nullopt);
}

TEST(Url, FileAddressesRoundTrip) {
    // The name has characters that must be escaped: the space becomes %20, the ü its two UTF-8
    // bytes %C3%BC, and the # becomes %23, as it would otherwise start a fragment. The slashes
    // stay.
    const std::filesystem::path p = "/tmp/a dir/ü#1.html";
    auto url = platform::url::file_url_from_path(p);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, "file:///tmp/a%20dir/%C3%BC%231.html");
    EXPECT_EQ(platform::url::file_url_to_path(*url), p);
    // A relative path has no file address, and an http address has no path, so both directions can
    // fail.
    EXPECT_FALSE(platform::url::file_url_from_path("relative/x.html").ok());
    EXPECT_EQ(platform::url::file_url_to_path("http://127.0.0.1/"), std::nullopt);
}

TEST(PrivateFiles, FolderAndCopyAreOwnerOnlyAndNeverReplaceAFile) {
    TempDir dir;
    struct stat st {};
    ASSERT_EQ(::stat(dir.path.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type, which stat puts in the same
    // field.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto source = dir.path / "source.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // copy reads it.
    std::ofstream(source) << "hello";
    const auto copy = dir.path / "copy.txt";
    ASSERT_TRUE(platform::copy_to_new_private_file(source, copy).ok());
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(copy);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "hello");
    // An existing file or a planted link is never written through.
    std::filesystem::create_symlink(dir.path / "elsewhere", dir.path / "link.txt");
    // The copy already exists from above. The link below points to a file that does not exist, so
    // following it would create "elsewhere", which the check after it rules out.
    EXPECT_FALSE(platform::copy_to_new_private_file(source, copy).ok());
    EXPECT_FALSE(platform::copy_to_new_private_file(source, dir.path / "link.txt").ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path / "elsewhere"));
    // A source that is missing is reported as an error too.
    EXPECT_FALSE(platform::copy_to_new_private_file(dir.path / "missing", dir.path / "other.txt").ok());
}

}  // namespace
