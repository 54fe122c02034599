// The framework plugins a page calls: dialog, shell, global-shortcut and
// the commands of opener and notification that need no desktop service,
// driven through the headless backend. The walk over the permission table
// checks that every plugin key it grants to these plugins is served.
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_context.h"
#include "webview/plugins/dialog.h"
#include "webview/plugins/global_shortcut.h"
#include "webview/headless/headless_app.h"
#include "webview/plugins/notification.h"
#include "webview/plugins/opener.h"
#include "webview/plugins/shell.h"
#include "webview/plugin_args.h"
#include "tests/support/page_callbacks.h"
#include "tests/support/scripted_keyboard.h"
#include "tests/support/wait.h"

namespace {

using base::json::Json;
using fw::headless::HeadlessApp;
using namespace std::chrono_literals;

// Builds an application configured with one window, "main", the label call() sends by default. The
// loop is not started, so a test that needs the window's page creates it or runs the loop itself.
// The product name matters too, because the message dialog test expects it as the title when a
// call gives none. Settings passed in plugins become the application's plugin configuration, for
// example {"shell": {"open": false}}.
std::shared_ptr<HeadlessApp> headless(Json plugins = Json::object()) {
    fw::AppConfig config;
    config.product_name = "Tovrane CN";
    config.identifier = "org.example.plugins";
    config.plugins = std::move(plugins);
    fw::WindowConfig main;
    main.label = "main";
    config.windows = {main};
    auto app = HeadlessApp::build(fw::Builder{}, config);
    EXPECT_TRUE(app.ok());
    return *app;
}

// What came of one command: handled is what handle_command returned, and future carries the
// answer, which may arrive later and from another thread. A shared_future is used so that get()
// can be const and be called repeatedly.
struct Answer {
    bool handled = false;
    std::shared_future<fw::InvokeResponse> future;

    // The answer once given; "no answer" when none came in time.
    fw::InvokeResponse get() const {
        // The bounded wait turns a missing answer into a failed comparison instead of a hung run.
        // If the last copy of the responder was dropped unanswered, the future counts as ready and
        // get() throws std::future_error.
        if (future.wait_for(30s) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }
    // The text is the answer's JSON form, so a string answer carries its quotes and is compared
    // with quoted(...), while null and true are compared bare.
    std::string text() const { return get().value_text(); }
};

// Sends one command to the plugin directly, as a page in the given window would, and returns
// without waiting. The plugin may keep a copy of the responder after this function returns, so the
// promise and the flag are held by shared pointers.
Answer call(fw::Plugin& plugin, std::string_view command, Json args, fw::AppHandlePtr app,
            std::string window = "main") {
    auto promise = std::make_shared<std::promise<fw::InvokeResponse>>();
    Answer answer;
    answer.future = promise->get_future().share();
    fw::Invocation invocation{window, "http://127.0.0.1:3416/", std::string(command), std::move(args), std::move(app)};
    // A responder that is dropped unanswered leaves the promise broken.
    auto once = std::make_shared<std::atomic<bool>>(false);
    // Setting a promise twice throws, so the exchange lets the first answer through and drops
    // later ones. The flag is atomic because two answers could come from different threads.
    fw::Responder respond = [promise, once](fw::InvokeResponse r) {
        if (!once->exchange(true)) promise->set_value(std::move(r));
    };
    // A false result means the plugin does not know the command. Nothing answers it here, so tests
    // of that case look at handled and leave the future alone.
    answer.handled = plugin.handle_command(command, invocation, respond);
    return answer;
}

// Going through the JSON writer also escapes the text: a line break becomes a backslash and an n,
// as the shell test's path with a line break needs.
std::string quoted(const std::string& text) { return base::json::dump(Json(text)); }

// ------------------------------------------------------------ grants

TEST(PluginGrants, EveryGrantedKeyOfThesePluginsIsServed) {
    auto app = headless();
    fw::DialogPlugin dialog;
    fw::ShellPlugin shell;
    fw::OpenerPlugin opener;
    fw::NotificationPlugin notification;
    fw::GlobalShortcutPlugin shortcuts;
    // The names must be spelled as in the permission keys, since a key whose plugin name is not
    // found here is skipped without a failure.
    const std::map<std::string, fw::Plugin*> plugins{{"dialog", &dialog},
                                                     {"shell", &shell},
                                                     {"opener", &opener},
                                                     {"notification", &notification},
                                                     {"global-shortcut", &shortcuts}};
    std::set<std::string> served;
    for (const auto& [key, grants] : config::build_application_context().acl.allowed) {
        if (!key.starts_with("plugin:")) continue;
        const auto bar = key.find('|');
        // The prefix "plugin:" is seven characters long. In "plugin:dialog|open" the bar is at 13,
        // so substr(7, 6) gives "dialog" and the command starts at 14 with "open".
        const auto name = key.substr(7, bar - 7);
        auto it = plugins.find(name);
        if (it == plugins.end()) continue;
        // Arguments are left out, so nothing is shown, opened or registered.
        const auto answer = call(*it->second, key.substr(bar + 1), Json::object(), app);
        // A refusal for missing arguments still counts as served. What must not happen is that the
        // plugin declines the command or answers that it was not found.
        EXPECT_TRUE(answer.handled) << key;
        EXPECT_THAT(answer.text(), testing::Not(testing::HasSubstr("not found"))) << key;
        served.insert(key);
    }
    // 2 dialog, 1 shell, 2 opener, 17 notification, 3 global-shortcut.
    EXPECT_EQ(served.size(), 25u);
    // A key no window is granted is not served either.
    EXPECT_FALSE(call(dialog, "save", Json::object(), app).handled);
    EXPECT_FALSE(call(opener, "open_path", Json::object(), app).handled);
}

// ------------------------------------------------------------ dialog

TEST(DialogPlugin, MessageButtonsAndWhatEachAnswers) {
    auto app = headless();
    fw::DialogPlugin dialog;
    // One row of the table. The pressed index counts into the labels as shown, not into the order
    // the page gave them.
    struct Case {
        Json buttons;
        std::vector<std::string> shown;
        std::optional<std::size_t> pressed;  // none: the dialog is closed
        std::string answer;
    };
    // The confirming button is shown last, so custom labels appear reversed: Save, Discard, Back
    // become Back, Discard, Save, and index 1 is Discard. Standard labels are shown with a leading
    // underscore and answered without it. Closing the dialog answers the cancelling choice, "No"
    // for YesNo and "Keep" for the second custom pair, or "Ok" when that is the one button.
    const std::vector<Case> cases{
        {nullptr, {"_OK"}, 0, "Ok"},
        {nullptr, {"_OK"}, std::nullopt, "Ok"},
        {"OkCancel", {"_Cancel", "_OK"}, 1, "Ok"},
        {"OkCancel", {"_Cancel", "_OK"}, std::nullopt, "Cancel"},
        {"YesNo", {"_No", "_Yes"}, 1, "Yes"},
        {"YesNo", {"_No", "_Yes"}, std::nullopt, "No"},
        {"YesNoCancel", {"_Cancel", "_No", "_Yes"}, 1, "No"},
        {Json{{"OkCustom", "Got it"}}, {"Got it"}, 0, "Got it"},
        {Json{{"OkCancelCustom", {"Delete", "Keep"}}}, {"Keep", "Delete"}, 1, "Delete"},
        {Json{{"OkCancelCustom", {"Delete", "Keep"}}}, {"Keep", "Delete"}, std::nullopt, "Keep"},
        {Json{{"YesNoCancelCustom", {"Save", "Discard", "Back"}}}, {"Back", "Discard", "Save"}, 1, "Discard"},
    };
    for (const auto& c : cases) {
        // The reply has to be set up before the call, because nobody is there to press a button
        // once the question is asked.
        app->answer_next_question(c.pressed);
        Json args{{"message", "Sure?"}, {"kind", "warning"}};
        // A null row leaves the key out altogether, which tests the default of a single OK button.
        if (!c.buttons.is_null()) args["buttons"] = c.buttons;
        EXPECT_EQ(call(dialog, "message", args, app).text(), quoted(c.answer)) << c.buttons;
        // The backend records the questions it is asked, so the last entry is the one this round
        // produced.
        const auto shown = app->questions().back();
        EXPECT_EQ(shown.buttons, c.shown) << c.buttons;
        EXPECT_EQ(shown.message.message, "Sure?");
        EXPECT_EQ(shown.message.kind, fw::MessageDialog::Kind::Warning);
        // Without a title the product's name stands over the dialog.
        EXPECT_EQ(shown.message.title, "Tovrane CN");
        // The parent is the label of the window the call came from, taken from the invocation and
        // not from the arguments.
        EXPECT_EQ(shown.parent, std::optional<std::string>("main"));
    }
    // The older pages' OK label.
    app->answer_next_question(0);
    // The label is given without any buttons argument and comes back as the answer in place of
    // "Ok".
    EXPECT_EQ(call(dialog, "message", {{"message", "m"}, {"title", "T"}, {"okButtonLabel", "Fine"}}, app).text(),
              quoted("Fine"));
    EXPECT_EQ(app->questions().back().message.title, "T");
}

TEST(DialogPlugin, BadArgumentsShowNothing) {
    auto app = headless();
    fw::DialogPlugin dialog;
    // The rows cover a missing key, a wrong type, two unknown variants and a tuple of the wrong
    // length, where one label stands in place of two. The text names the argument at fault, so a
    // page can tell which one to correct.
    const std::vector<std::pair<Json, std::string>> cases{
        {Json::object(), "invalid args `message` for command `message`: command message missing required key message"},
        {{{"message", 3}}, "invalid args `message` for command `message`: invalid type: integer `3`, expected a string"},
        {{{"message", "m"}, {"kind", "fatal"}},
         "invalid args `kind` for command `message`: unknown variant `fatal`, expected one of `info`, `warning`, "
         "`error`"},
        {{{"message", "m"}, {"buttons", "Maybe"}},
         "invalid args `buttons` for command `message`: unknown variant `Maybe`, expected one of `Ok`, `OkCancel`, "
         "`YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, `YesNoCancelCustom`"},
        {{{"message", "m"}, {"buttons", {{"OkCancelCustom", {"only one"}}}}},
         "invalid args `buttons` for command `message`: invalid length 1, expected a tuple of size 2"},
    };
    for (const auto& [args, text] : cases) EXPECT_EQ(call(dialog, "message", args, app).text(), quoted(text)) << args;
    // Arguments are read in full before the backend is asked. Had a bad kind or bad buttons been
    // noticed later, a question would be recorded here.
    EXPECT_TRUE(app->questions().empty());
}

TEST(DialogPlugin, OpenChoosesFilesOrFolders) {
    auto app = headless();
    fw::DialogPlugin dialog;
    // The "recursive" option has no counterpart among the checks below; sending it shows that its
    // presence does not make the call fail.
    const Json options{{"title", "Pick"},
                       {"defaultPath", "/home/u/Documents"},
                       {"filters", {{{"name", "Images"}, {"extensions", {"png", "jpg"}}}}},
                       {"multiple", true},
                       {"recursive", true}};
    // With "multiple" set the answer is a list of paths. The second path has a space and a letter
    // outside ASCII, and both come back unescaped.
    app->answer_next_file_choice(std::vector<std::string>{"/home/u/a.png", "/home/u/b é.jpg"});
    EXPECT_EQ(call(dialog, "open", {{"options", options}}, app).text(), R"(["/home/u/a.png","/home/u/b é.jpg"])");
    auto shown = app->file_dialogs().back();
    EXPECT_EQ(shown.title, std::optional<std::string>("Pick"));
    EXPECT_EQ(shown.default_path, std::optional<std::string>("/home/u/Documents"));
    ASSERT_EQ(shown.filters.size(), 1u);
    EXPECT_EQ(shown.filters[0].name, "Images");
    EXPECT_EQ(shown.filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
    EXPECT_TRUE(shown.multiple);
    // Not given in the options, so it must default to choosing files.
    EXPECT_FALSE(shown.directory);

    // One folder answers its path; a cancel answers null.
    app->answer_next_file_choice(std::vector<std::string>{"/home/u/Projects"});
    // Without "multiple" the one path is answered as a plain string and not as a list of one, so
    // the shape of the answer depends on the option.
    EXPECT_EQ(call(dialog, "open", {{"options", {{"directory", true}}}}, app).text(), R"("/home/u/Projects")");
    EXPECT_TRUE(app->file_dialogs().back().directory);
    app->answer_next_file_choice(std::nullopt);
    // Leaving out "options" is allowed and means the defaults. The prepared choice of nullopt
    // stands for a cancel, which is a successful answer of null and not an error.
    EXPECT_EQ(call(dialog, "open", Json::object(), app).text(), "null");

    // A chooser that goes away unanswered still settles the call.
    EXPECT_EQ(call(dialog, "open", Json::object(), app).text(), quoted("the dialog went away without an answer"));

    // A fault deep inside the options is reported under `options` itself, followed by the field
    // that is missing.
    EXPECT_EQ(call(dialog, "open", {{"options", {{"filters", {{{"name", "x"}}}}}}}, app).text(),
              quoted("invalid args `options` for command `open`: missing field `extensions`"));
    EXPECT_EQ(call(dialog, "open", {{"options", {{"multiple", "yes"}}}}, app).text(),
              quoted("invalid args `options` for command `open`: invalid type: string \"yes\", expected a boolean"));
}

// A handle of an application without windows, like the command-line tool's.
struct BareApp : fw::AppHandle {
    // These three overrides are enough to make the handle concrete. Dialog support is not among
    // them, and the next test relies on that.
    base::Status emit(const std::string&, const Json&) override { return {}; }
    base::Status emit_to(const std::string&, const std::string&, const Json&) override { return {}; }
    void request_exit(int) override {}
};

TEST(DialogPlugin, WithoutDialogsTheAnswerSaysSo) {
    fw::DialogPlugin dialog;
    auto bare = std::make_shared<BareApp>();
    // The arguments are valid here, so the refusal comes from what the application can do and not
    // from reading the call. It is still a handled call with an answer.
    EXPECT_EQ(call(dialog, "message", {{"message", "m"}}, bare).text(), quoted("this application cannot show dialogs"));
}

// ------------------------------------------------------------ shell and opener refusals

TEST(ShellPlugin, OnlyWhatTheOpenScopeAdmitsIsOpened) {
    auto app = headless();
    fw::ShellPlugin shell;
    // setup() takes the open scope from the application's configuration, so it has to run before
    // any open call.
    ASSERT_TRUE(shell.setup(app).ok());
    const std::string scope = fw::SHELL_DEFAULT_OPEN_SCOPE;
    // The refused texts are a file address, a bare path, something that looks like an option, a
    // script address, two schemes with nothing after them, another scheme, and an https address
    // with a line break in it. The answer repeats the text and the scope.
    for (const std::string path : {"file:///etc/passwd", "/etc/passwd", "--help", "javascript:alert(1)",
                                   "https://", "mailto:", "ftp://example.com/x", "https://a.example/\nx"}) {
        EXPECT_EQ(call(shell, "open", {{"path", path}}, app).text(),
                  quoted("Scope validation failed: `" + path + "` does not match the open scope `" + scope + "`"))
            << path;
    }
    // The two refusals differ although the address is the same: lynx is not a known program name,
    // while Safari is known but does not exist on this platform.
    EXPECT_EQ(call(shell, "open", {{"path", "https://example.com"}, {"with", "lynx"}}, app).text(),
              quoted("unknown program lynx"));
    EXPECT_EQ(call(shell, "open", {{"path", "https://example.com"}, {"with", "Safari"}}, app).text(),
              quoted("`plugin:shell|open with Safari` is not supported on this platform"));
    EXPECT_EQ(call(shell, "open", Json::object(), app).text(),
              quoted("invalid args `path` for command `open`: command open missing required key path"));

    // Turned off, nothing opens; a scope of the application's own is
    // matched against the whole text.
    auto off = headless({{"shell", {{"open", false}}}});
    // A new plugin is used for each configuration, as the scope belongs to the application passed
    // to setup().
    fw::ShellPlugin closed;
    ASSERT_TRUE(closed.setup(off).ok());
    EXPECT_EQ(call(closed, "open", {{"path", "https://example.com"}}, off).text(),
              quoted("the shell's open function is turned off"));
    // The doubled backslashes are C++ escapes; the pattern itself has \. and so asks for a literal
    // dot. The address tried next has no "docs." in front of its host and does not match.
    auto own = headless({{"shell", {{"open", "https://docs\\.example\\.com/.*"}}}});
    fw::ShellPlugin custom;
    ASSERT_TRUE(custom.setup(own).ok());
    EXPECT_THAT(call(custom, "open", {{"path", "https://example.com/"}}, own).text(),
                testing::HasSubstr("Scope validation failed"));
    // The pattern has an unclosed group and is not a valid regular expression. It fails setup(),
    // so a bad configuration shows at start and not at the first open.
    fw::ShellPlugin broken;
    EXPECT_FALSE(broken.setup(headless({{"shell", {{"open", "(unclosed"}}}})).ok());
}

TEST(OpenerPlugin, TheUrlPolicyDecidesBeforeAnythingStarts) {
    auto app = headless();
    std::vector<std::string> asked;
    // The policy records what it is asked and refuses it, so the test can see both that it was
    // consulted and that its error text becomes the answer. The vector is captured by reference
    // and is declared before the plugin, so it outlives it.
    fw::OpenerPlugin opener([&](std::string_view url) -> base::Status {
        asked.emplace_back(url);
        return base::err("Not allowed to open url " + std::string(url));
    });
    EXPECT_EQ(call(opener, "open_url", {{"url", "file:///etc/passwd"}}, app).text(),
              quoted("Not allowed to open url file:///etc/passwd"));
    // One entry, unchanged: the policy is asked once and sees the address as the page wrote it.
    EXPECT_EQ(asked, std::vector<std::string>{"file:///etc/passwd"});
    // Without a policy nothing is admitted.
    fw::OpenerPlugin bare;
    EXPECT_EQ(call(bare, "open_url", {{"url", "https://example.com"}}, app).text(),
              quoted("Not allowed to open url https://example.com"));
    // The type of the argument is checked before the policy, otherwise the text would be the "Not
    // allowed" one.
    EXPECT_EQ(call(bare, "open_url", {{"url", 1}}, app).text(),
              quoted("invalid args `url` for command `open_url`: invalid type: integer `1`, expected a string"));

    // Revealing checks every item before it shows any.
    EXPECT_EQ(call(bare, "reveal_item_in_dir", {{"paths", {"/", "/no/such/item"}}}, app).text(),
              quoted("No such file or directory (os error 2)"));
    // The explicit length of 6 keeps the NUL byte and the x after it; built from the literal
    // alone, the string would end at "/tmp". A single "path" is accepted here in place of the list
    // "paths".
    EXPECT_EQ(call(bare, "reveal_item_in_dir", {{"path", std::string("/tmp\0x", 6)}}, app).text(),
              quoted("Invalid argument (os error 22)"));
    // When neither form is given, the refusal names the list form.
    EXPECT_EQ(call(bare, "reveal_item_in_dir", Json::object(), app).text(),
              quoted("invalid args `paths` for command `reveal_item_in_dir`: command reveal_item_in_dir missing "
                     "required key paths"));
}

// ------------------------------------------------------------ notification

TEST(NotificationPlugin, PermissionsAndWhatThisDesktopLacks) {
    auto app = headless();
    fw::NotificationPlugin notification;
    // The permission commands report the same granted state in different shapes: a boolean, a bare
    // string and an object. Pages depend on the shape, so they must not be unified.
    EXPECT_EQ(call(notification, "is_permission_granted", Json::object(), app).text(), "true");
    EXPECT_EQ(call(notification, "request_permission", Json::object(), app).text(), R"("granted")");
    EXPECT_EQ(call(notification, "permission_state", Json::object(), app).text(), R"("granted")");
    EXPECT_EQ(call(notification, "check_permissions", Json::object(), app).text(), R"({"permissionState":"granted"})");
    EXPECT_EQ(call(notification, "get_pending", Json::object(), app).text(), "[]");
    EXPECT_EQ(call(notification, "get_active", Json::object(), app).text(), "[]");
    // The channel commands are handled and answered with a refusal, so a page gets a clear error
    // instead of a command that was not found.
    for (const char* command : {"create_channel", "delete_channel", "list_channels"}) {
        EXPECT_EQ(call(notification, command, Json::object(), app).text(),
                  quoted(fmt::format("`plugin:notification|{}` is not supported on this platform", command)));
    }
    // The schedule is refused while the options are read, which is why the text has the form of an
    // invalid argument and no notification is shown.
    EXPECT_EQ(call(notification, "notify", {{"options", {{"title", "t"}, {"schedule", {{"at", {}}}}}}}, app).text(),
              quoted("invalid args `options` for command `notify`: `a notification schedule` is not supported on "
                     "this platform"));
    // The event name is given, so the refusal is about the handler: "x" has neither the channel
    // prefix nor a number.
    EXPECT_EQ(call(notification, "register_listener", {{"event", "actionPerformed"}, {"handler", "x"}}, app).text(),
              quoted("invalid args `handler` for command `register_listener`: invalid channel value `x`, expected a "
                     "string in the `__CHANNEL__:ID` format"));
}

// ------------------------------------------------------------ channels

TEST(Channels, EachMessageRunsThePageCallbackTheChannelNames) {
    auto app = headless();
    // The loop is not running in this test, so the window is created by hand. Without it there
    // would be no page for the messages to run in.
    ASSERT_TRUE(app->create_window(app->config().windows[0], nullptr).ok());
    // Wraps the handler as the sole argument of a command called "register", which is why that
    // name appears in the errors below. The window label says whose page the channel will send to.
    const auto read = [](const Json& handler, const std::string& window = "main") {
        return fw::read_channel(fw::CommandArgs("register", Json{{"handler", handler}}), "handler", window);
    };
    // A channel is given as prefixed text or as a plain number. Leading zeros are read as decimal,
    // so 007 is 7, and 4294967295 is the largest id that fits 32 bits.
    const std::vector<std::pair<Json, std::uint32_t>> accepted{
        {"__CHANNEL__:12", 12}, {12, 12}, {"__CHANNEL__:007", 7}, {4294967295u, 4294967295u}};
    for (const auto& [handler, id] : accepted) {
        auto channel = read(handler);
        ASSERT_TRUE(channel.ok()) << handler << ": " << channel.error();
        EXPECT_EQ(channel->id, id) << handler;
    }
    const auto refusal = [](const std::string& shown) {
        return "invalid args `handler` for command `register`: invalid channel value `" + shown +
               "`, expected a string in the `__CHANNEL__:ID` format";
    };
    // 4294967296 is one more than the largest id and is refused in both forms. A negative number
    // is refused for its type, while "-1" behind the prefix is refused as a malformed value.
    const std::vector<std::pair<Json, std::string>> refused{
        {"x", refusal("x")},
        {"__CHANNEL__:", refusal("__CHANNEL__:")},
        {"__CHANNEL__:-1", refusal("__CHANNEL__:-1")},
        {"__CHANNEL__:1a", refusal("__CHANNEL__:1a")},
        {"__CHANNEL__:4294967296", refusal("__CHANNEL__:4294967296")},
        {4294967296u, refusal("4294967296")},
        {-1, "invalid args `handler` for command `register`: invalid type: integer `-1`, expected a channel"},
    };
    for (const auto& [handler, error] : refused) {
        auto channel = read(handler);
        // This has to stop the test on failure, since the next line reads an error that a
        // successful result does not have.
        ASSERT_FALSE(channel.ok()) << handler;
        EXPECT_EQ(channel.error(), error);
    }

    // Each message runs the callback in the registering window's page, in
    // order; the other windows' pages hear nothing.
    ASSERT_TRUE(app->create_window([] { fw::WindowConfig w; w.label = "other"; return w; }(), nullptr).ok());
    const auto channel = read("__CHANNEL__:12");
    EXPECT_TRUE(channel->send(*app, Json{{"n", 1}}).ok());
    EXPECT_TRUE(channel->send(*app, "two").ok());
    // The values are compared as a list, so a lost, repeated or reordered message fails the test.
    // The first is an object and the second a string, and both arrive unchanged.
    EXPECT_EQ(test_support::callback_values(app->window("main")->scripts(), 12),
              (std::vector<Json>{Json{{"n", 1}}, "two"}));
    EXPECT_TRUE(test_support::page_callbacks(app->window("other")->scripts()).empty());

    // A channel whose window is gone delivers nowhere, and says so.
    const auto gone = read(3, "gone");
    // Reading the channel did not look for the window, so the missing window shows when sending.
    EXPECT_EQ(gone->send(*app, 1).error(), "window not found: gone");
}

// ------------------------------------------------------------ global-shortcut

class GlobalShortcut : public testing::Test {
protected:
    // run_return blocks until the application exits, so it gets its own thread. Waiting for the
    // loop comes before the plugin is made, so that the window "main" is there to receive
    // messages.
    void SetUp() override {
        app_ = headless();
        runner_ = std::thread([app = app_] { app->run_return(nullptr); });
        ASSERT_TRUE(app_->wait_running(30s));
        fw::GlobalShortcutSettings settings;
        // The tests sleep for 50ms where nothing should happen, which is about ten polls at this
        // interval. Raising it without raising those sleeps would let such checks pass without a
        // poll having run.
        settings.poll_interval = 5ms;
        settings.open_keyboard = keyboard_.opener();
        plugin_ = std::make_unique<fw::GlobalShortcutPlugin>(settings);
    }
    // The plugin goes first, while the application it sends to is still running. Then the loop is
    // asked to end, or the join would wait forever. This also runs after a failed assertion in
    // SetUp, when plugin_ may still be null, which reset() accepts.
    void TearDown() override {
        plugin_.reset();
        app_->request_exit(0);
        runner_.join();
    }

    // The messages the page callback of channel 9 in window "main" received.
    std::vector<Json> received() const {
        // The window can be missing, and then there is nothing received instead of a null access.
        auto main = app_->window("main");
        return main ? test_support::callback_values(main->scripts(), 9) : std::vector<Json>{};
    }
    // Waits for at least n messages, so an extra one does not turn into a timeout. Tests that need
    // an exact count compare it afterwards.
    bool wait_for(std::size_t n) const {
        return test_support::wait_until([&] { return received().size() >= n; }, 30s, 5ms);
    }

    // Members are destroyed in reverse order, so the plugin goes before the scripted keyboard
    // whose opener it was given.
    std::shared_ptr<HeadlessApp> app_;
    std::thread runner_;
    tovrane::testing::ScriptedKeyboard keyboard_;
    std::unique_ptr<fw::GlobalShortcutPlugin> plugin_;
};

// The four messages expected are the press and release of the first shortcut, then the press and
// release of alt+F9. The waits for 1 to 4 follow that order, so a step added in between shifts the
// later counts.
TEST_F(GlobalShortcut, ExactlyItsKeysPressAndReleaseIt) {
    // Keys already held when the shortcut is registered are no press.
    keyboard_.hold({"LControl", "LShift", "K"});
    ASSERT_EQ(call(*plugin_, "register", {{"shortcuts", {"CommandOrControl+Shift+K", "alt+F9"}}, {"handler", "__CHANNEL__:9"}},
                   app_).text(),
              "null");
    // Absence cannot be waited for, so a fixed time has to pass. The release that follows must
    // stay silent too, since no press was reported for it.
    std::this_thread::sleep_for(50ms);
    keyboard_.release_all();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(received().empty());

    // Either side's modifiers; an extra modifier is another shortcut.
    keyboard_.hold({"RControl", "LShift", "LAlt", "K"});
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(received().empty());
    // RControl and RShift fit as well as the left-hand keys would. The match also needs LAlt to be
    // up again, so this relies on hold() replacing the held keys and not adding to them.
    keyboard_.hold({"RControl", "RShift", "K"});
    ASSERT_TRUE(wait_for(1));
    keyboard_.release_all();
    ASSERT_TRUE(wait_for(2));
    keyboard_.hold({"RAlt", "F9"});
    ASSERT_TRUE(wait_for(3));
    const auto got = received();
    // The message carries the shortcut as the page wrote it, not a normalised spelling, so a page
    // can compare it with its own text.
    EXPECT_EQ(got[0]["shortcut"], "CommandOrControl+Shift+K");
    EXPECT_EQ(got[0]["state"], "Pressed");
    EXPECT_EQ(got[1]["state"], "Released");
    EXPECT_EQ(got[2]["shortcut"], "alt+F9");
    EXPECT_NE(got[0]["id"], got[2]["id"]);

    // Lookup ignores case and the way a key is spelled: "ctrl" equals "CommandOrControl" here and
    // "keyk" equals "K".
    EXPECT_EQ(call(*plugin_, "is_registered", {{"shortcut", "ctrl+SHIFT+keyk"}}, app_).text(), "true");
    // Ctrl+Q was not registered, yet the call succeeds, so unregistering can be repeated without
    // an error. The other shortcut is removed under a different spelling from the one it was
    // registered with.
    EXPECT_EQ(call(*plugin_, "unregister", {{"shortcuts", {"Control+Shift+K", "Ctrl+Q"}}}, app_).text(), "null");
    EXPECT_EQ(call(*plugin_, "is_registered", {{"shortcut", "Control+Shift+K"}}, app_).text(), "false");
    keyboard_.release_all();
    ASSERT_TRUE(wait_for(4));  // alt+F9's release
    keyboard_.hold({"LControl", "LShift", "K"});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received().size(), 4u);  // and nothing of the unregistered one
}

TEST_F(GlobalShortcut, NothingIsRegisteredWhenOneShortcutFails) {
    // The handler is given as the plain number 9 here, the other accepted form of "__CHANNEL__:9".
    const auto attempt = [&](Json shortcuts) {
        return call(*plugin_, "register", {{"shortcuts", shortcuts}, {"handler", 9}}, app_).text();
    };
    // Alt+A stays registered so that the first refused list has something to collide with.
    ASSERT_EQ(attempt({"Alt+A"}), "null");
    // Ctrl+B comes first in each list and is acceptable by itself, so the second entry causes the
    // failure. The second row repeats a shortcut within one request, differing just in case. In
    // "Ctrl++" the text after the last plus is empty.
    const std::vector<std::pair<Json, std::string>> refused{
        {{"Ctrl+B", "Alt+A"}, "HotKey already registered: Alt+A"},
        {{"Ctrl+B", "ctrl+b"}, "HotKey already registered: ctrl+b"},
        {{"Ctrl+B", "Hyper+C"}, "Couldn't recognize \"Hyper\" as a valid modifier for hotkey \"Hyper+C\""},
        {{"Ctrl+B", "Ctrl+Ä"}, "Couldn't recognize \"Ä\" as a valid key for hotkey \"Ctrl+Ä\""},
        {{"Ctrl+B", "Ctrl+F24"}, "Couldn't recognize \"F24\" as a valid key for hotkey \"Ctrl+F24\""},
        {{"Ctrl+B", "Ctrl++"}, "Unexpected empty token while parsing hotkey \"Ctrl++\""},
    };
    // The rounds also check one another: had a failed attempt left Ctrl+B registered, the next one
    // would be refused for Ctrl+B instead of its second entry.
    for (const auto& [shortcuts, text] : refused) EXPECT_EQ(attempt(shortcuts), quoted(text)) << shortcuts;
    EXPECT_EQ(call(*plugin_, "is_registered", {{"shortcut", "Ctrl+B"}}, app_).text(), "false");
    EXPECT_EQ(call(*plugin_, "register", {{"shortcuts", {"Ctrl+B"}}}, app_).text(),
              quoted("invalid args `handler` for command `register`: command register missing required key handler"));
}

TEST(GlobalShortcutPlugin, WithoutADisplayRegisteringFails) {
    fw::GlobalShortcutSettings settings;
    // The plugin can be built although the keyboard cannot be opened, and the failure comes out as
    // the answer to register. The text has quotes in it, which quoted() escapes.
    settings.open_keyboard = [] { return base::Result<std::unique_ptr<platform::KeyboardState>>(base::err("cannot open the X display \"\"")); };
    fw::GlobalShortcutPlugin plugin(settings);
    auto app = headless();
    // A single "shortcut" is accepted in place of the list "shortcuts".
    EXPECT_EQ(call(plugin, "register", {{"shortcut", "F9"}, {"handler", "__CHANNEL__:1"}}, app).text(),
              quoted("cannot open the X display \"\""));
    // The failed call left nothing behind, and asking about a shortcut works without a keyboard.
    EXPECT_EQ(call(plugin, "is_registered", {{"shortcut", "F9"}}, app).text(), "false");
}

}  // namespace
