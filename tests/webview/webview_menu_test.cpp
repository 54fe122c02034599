// Menus, the tray and the two start-up plugins of the window layer, through
// the headless backend: accelerators, items that change, menu and tray
// events, the deep-link plugin's links and registration, and the hand-over
// of the single-instance plugin between two applications of this process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "webview/plugins/deep_link.h"
#include "webview/headless/headless_app.h"
#include "webview/plugins/single_instance.h"
#include "platform/files/private_files.h"
#include "platform/process/process_info.h"

namespace {

using base::json::Json;
using fw::headless::HeadlessApp;
using testing::ElementsAre;

// Owns one fresh private folder for the length of a scope. The destructor removes the path with
// everything in it, so a test that leaves early through an ASSERT still cleans up. Keep one owner
// for each folder, since each object deletes the path it holds.
struct TempDir {
    std::filesystem::path path;
    TempDir() { path = *platform::make_private_dir(std::filesystem::temp_directory_path(), "fw-menu-"); }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Reads the whole file through stream iterators. A file that does not exist gives an empty string,
// so a missing file shows up in the caller's content check and not here.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The settings shared by the tests that build an application. The identifier also matters outside
// the window layer: the single-instance tests expect a lock and a socket named after it, so
// changing it here means changing the paths there.
fw::AppConfig config() {
    fw::AppConfig c;
    c.product_name = "Test App";
    c.identifier = "org.example.fwmenu";
    fw::WindowConfig main;
    main.label = "main";
    c.windows = {main};
    // The deep-link plugin takes its schemes from this nested entry; the tests below expect
    // `schemes()` to give back exactly `tovrane`.
    c.plugins = Json{{"deep-link", {{"desktop", {{"schemes", {"tovrane"}}}}}}};
    return c;
}

// The part after the last plus sign is the key and what stands before it are modifiers. That is
// why `Ctrl+Shift` fails on the key `Shift`, although Shift is a valid modifier elsewhere, and
// `Ctrl+` fails on an empty key. Key names come back in one spelling whatever the input used: `Q`
// becomes `q` and `enter` becomes `Enter`.
TEST(FwMenu, AcceleratorsParseOrSayWhatIsWrong) {
    struct Case {
        const char* text;
        std::optional<fw::Accelerator> parsed;
        const char* error;
    } cases[] = {
        {"CmdOrCtrl+Q", fw::Accelerator{true, false, false, false, "q"}, ""},
        {"CmdOrCtrl+Shift+D", fw::Accelerator{true, true, false, false, "d"}, ""},
        {"Alt+F4", fw::Accelerator{false, false, true, false, "F4"}, ""},
        {"super+enter", fw::Accelerator{false, false, false, true, "Enter"}, ""},
        {"7", fw::Accelerator{false, false, false, false, "7"}, ""},
        {"Ctrl+", std::nullopt, "invalid accelerator `Ctrl+`: unknown key ``"},
        {"Hyper+Q", std::nullopt, "invalid accelerator `Hyper+Q`: unknown modifier `Hyper`"},
        {"Ctrl+F25", std::nullopt, "invalid accelerator `Ctrl+F25`: unknown key `F25`"},
        {"Ctrl+Shift", std::nullopt, "invalid accelerator `Ctrl+Shift`: unknown key `Shift`"},
    };
    for (const auto& c : cases) {
        auto a = fw::parse_accelerator(c.text);
        // An empty `parsed` marks a case that must fail. The ASSERT comes before the dereference,
        // because a failed result has no accelerator to compare.
        if (c.parsed) {
            ASSERT_TRUE(a.ok()) << c.text << ": " << a.error();
            EXPECT_EQ(*a, *c.parsed) << c.text;
        } else {
            ASSERT_FALSE(a.ok()) << c.text;
            EXPECT_EQ(a.error(), c.error);
        }
    }
}

// An ampersand marks the next letter and a doubled one stands for itself, read from left to right:
// in `&&&x` the first two give `&` and the third marks the x, so the result is `&_x`. An
// underscore in the text is doubled so that it is not taken for a mark, and an ampersand at the
// end stays, having no letter to mark.
TEST(FwMenu, MnemonicsTurnIntoTheToolkitsUnderlines) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"&File", "_File"},          {"Cu&t", "Cu_t"},       {"Save && Quit", "Save & Quit"},
        {"snake_case", "snake__case"}, {"trailing&", "trailing&"}, {"plain", "plain"},
        {"&&&x", "&_x"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(fw::underline_mnemonic(text), shown) << text;
}

TEST(FwMenu, CustomItemsNeedAnIdAndAValidAcceleratorAndReportChanges) {
    EXPECT_EQ(fw::MenuItem::custom("", "Nothing", true).error(), "a custom menu item needs an id");
    EXPECT_EQ(fw::MenuItem::custom("x", "X", true, "Ctrl+Nope").error(),
              "invalid accelerator `Ctrl+Nope`: unknown key `Nope`");

    auto item = *fw::MenuItem::custom("status", "Off", false);
    std::vector<std::pair<std::string, bool>> seen;
    // The watcher runs within each setter and sees the item as it is after the change. Enabling
    // therefore records the old text with the new state, `Off` and true, and only the second call
    // records `On`.
    item->watch([&](const fw::MenuItem& i) { seen.emplace_back(i.text(), i.is_enabled()); });
    item->set_enabled(true);
    item->set_text("On");
    EXPECT_THAT(seen, ElementsAre(std::pair<std::string, bool>{"Off", true}, std::pair<std::string, bool>{"On", true}));
}

// The event for `menu-item` names no item that the test created, yet it arrives at the
// application's handler and at the tray's. Handlers are thus not filtered by the menu an id
// belongs to, and each must check the id itself.
TEST(FwMenu, MenuAndTrayEventsReachEveryHandlerAndTheTrayItsIconEvents) {
    auto app = *HeadlessApp::build({}, config());
    std::vector<std::string> app_events;
    std::vector<std::string> tray_events;
    std::vector<fw::TrayIconEvent::Button> clicks;
    app->on_menu_event([&](fw::AppHandle&, const fw::MenuEvent& e) { app_events.push_back(e.id); });
    fw::TrayConfig tray;
    tray.id = "t";
    tray.menu = {*fw::MenuItem::custom("tray-item", "Item", true)};
    tray.on_menu_event = [&](fw::AppHandle&, const fw::MenuEvent& e) { tray_events.push_back(e.id); };
    tray.on_icon_event = [&](fw::AppHandle&, const fw::TrayIconEvent& e) { clicks.push_back(e.button); };
    ASSERT_TRUE(app->create_tray(tray).ok());

    app->choose_menu_item("menu-item");
    app->choose_menu_item("tray-item");
    app->tray_icon_event({fw::TrayIconEvent::Kind::Click, fw::TrayIconEvent::Button::Right, {}});
    EXPECT_THAT(app_events, ElementsAre("menu-item", "tray-item"));
    EXPECT_THAT(tray_events, ElementsAre("menu-item", "tray-item"));
    EXPECT_THAT(clicks, ElementsAre(fw::TrayIconEvent::Button::Right));

    // The tray settings were passed as an lvalue above and can be used again. The error text given
    // here must come back from `create_tray` unchanged.
    app->fail_tray_creation("no tray here");
    EXPECT_EQ(app->create_tray(tray).error(), "no tray here");
}

TEST(FwDeepLink, LinksOfTheSchemeReachThePagesAndGetCurrent) {
    // The arguments are set before the build, since the plugin takes the link of the start from
    // them. The scheme matches without regard to case, while the link keeps its capitals.
    const char* argv[] = {"/opt/prog", "TOVRANE://start?x=1"};
    platform::set_process_args(2, const_cast<char**>(argv));
    fw::Builder builder;
    builder.plugin(std::make_unique<fw::DeepLinkPlugin>());
    auto app = *HeadlessApp::build(std::move(builder), config());
    auto* plugin = dynamic_cast<fw::DeepLinkPlugin*>(app->plugin("deep-link"));
    ASSERT_NE(plugin, nullptr);
    EXPECT_THAT(plugin->schemes(), ElementsAre("tovrane"));
    // A start by a link: the pages can ask for it, nothing is emitted.
    EXPECT_EQ(plugin->current(), std::vector<std::string>{"TOVRANE://start?x=1"});
    EXPECT_TRUE(app->emitted().empty());

    plugin->handle_cli_arguments({"/opt/prog"});
    // Of the five arguments only two are links of the scheme; `tovrane:x` counts without slashes,
    // and the web address is left out. Both travel in one event. The count of one also shows that
    // the call before, with nothing but the program path, emitted nothing.
    plugin->handle_cli_arguments({"/opt/prog", "--flag", "tovrane://open?id=1", "https://example.com", "tovrane:x"});
    ASSERT_EQ(app->emitted().size(), 1u);
    EXPECT_EQ(app->emitted()[0].event, "deep-link://new-url");
    EXPECT_EQ(app->emitted()[0].payload, Json::array({"tovrane://open?id=1", "tovrane:x"}));

    fw::InvokeResponse answer;
    fw::Responder respond = [&](fw::InvokeResponse r) { answer = std::move(r); };
    // The newest links replace the one from the start instead of being added to it. The answer is
    // read right after the call, so the responder has to run before `handle_command` returns.
    ASSERT_TRUE(plugin->handle_command("get_current", {}, respond));
    EXPECT_EQ(answer.value, base::json::OrderedJson::array({"tovrane://open?id=1", "tovrane:x"}));
    EXPECT_FALSE(plugin->handle_command("register", {}, respond));
}

TEST(FwDeepLink, RegistersTheSchemeForThisProgram) {
    platform::prepare_process();
    TempDir dir;
    // Points the user's data and config folders into the temporary one before anything is
    // registered, so the desktop entry and the default-handler list are not written to the real
    // home.
    setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    fw::Builder builder;
    builder.plugin(std::make_unique<fw::DeepLinkPlugin>());
    auto app = *HeadlessApp::build(std::move(builder), config());
    auto* plugin = dynamic_cast<fw::DeepLinkPlugin*>(app->plugin("deep-link"));
    ASSERT_TRUE(plugin->register_schemes().ok());
    const auto entry = read_text(dir.path / "data" / "applications" / "tovrane-handler.desktop");
    // The entry starts the program that is running now, here the test binary, and `%u` is where
    // the desktop puts the link that was opened.
    EXPECT_THAT(entry, testing::HasSubstr("Exec=" + platform::executable_path() + " %u\n"));
    EXPECT_THAT(entry, testing::HasSubstr("Name=Test App\n"));
    EXPECT_THAT(read_text(dir.path / "config" / "mimeapps.list"),
                testing::HasSubstr("x-scheme-handler/tovrane=tovrane-handler.desktop;"));
}

// Each test gets its own runtime folder, because googletest makes a new fixture object for each
// one. A lock or socket left by one test therefore cannot be met by the next.
class FwSingleInstance : public testing::Test {
protected:
    void SetUp() override { setenv("XDG_RUNTIME_DIR", dir_.path.c_str(), 1); }

    static fw::Builder with_plugin(fw::SingleInstancePlugin::Callback callback,
                                   fw::SingleInstancePlugin::Options options = {}) {
        fw::Builder builder;
        builder.plugin(std::make_unique<fw::SingleInstancePlugin>(std::move(callback), std::move(options)));
        return builder;
    }

    TempDir dir_;
};

TEST_F(FwSingleInstance, ALaterStartHandsOverAndEndsAndTheClaimEndsWithTheLoop) {
    const char* argv[] = {"/opt/prog", "tovrane://open?id=1"};
    platform::set_process_args(2, const_cast<char**>(argv));
    std::promise<std::pair<std::vector<std::string>, std::string>> received;
    std::atomic<bool> on_main{false};
    // Declared ahead of the build because the loop's thread uses it by reference; it stays alive
    // until after the join.
    std::shared_ptr<HeadlessApp> first;
    first = *HeadlessApp::build(with_plugin([&](fw::AppHandle& app, std::vector<std::string> args, std::string cwd) {
                                    on_main = app.is_main_thread();
                                    received.set_value({std::move(args), std::move(cwd)});
                                }),
                                config());
    // The loop blocks its caller, so it gets a thread of its own. The second start then runs on
    // the test's thread and has a running instance to talk to.
    std::thread loop([&] { first->run_return(nullptr); });
    ASSERT_TRUE(first->wait_running(std::chrono::seconds(30)));

    std::optional<int> ended;
    fw::SingleInstancePlugin::Options options;
    // Stands in for ending the process. Without it the second start would take the test program
    // down with it; this way the build returns an error and the exit code can be checked.
    options.end_process = [&](int code) { ended = code; };
    auto second = HeadlessApp::build(with_plugin(nullptr, options), config());
    EXPECT_FALSE(second.ok());
    // Code 0 means that the hand-over worked. An optional that was never set does not equal 0, so
    // this also proves that the function was called.
    EXPECT_EQ(ended, 0);
    auto got = received.get_future();
    // The wait is bounded, so a lost hand-over fails the test instead of hanging it. `on_main` is
    // stored before the promise is fulfilled, which makes it valid to read once the future has
    // delivered.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [args, cwd] = got.get();
    EXPECT_THAT(args, ElementsAre("/opt/prog", "tovrane://open?id=1"));
    EXPECT_EQ(cwd, std::filesystem::current_path().string());
    EXPECT_TRUE(on_main);

    // Once the first has ended its loop, a new start is the first itself.
    first->request_exit(0);
    // The join makes sure that the loop has ended before the third start. `first` still exists at
    // that point, so it is the end of the loop that gives up the claim, not the destruction of the
    // application.
    loop.join();
    auto third = HeadlessApp::build(with_plugin(nullptr), config());
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(dynamic_cast<fw::SingleInstancePlugin*>((*third)->plugin("single-instance"))->is_primary());
}

TEST_F(FwSingleInstance, AFirstInstanceThatNeverAnswersEndsTheLaterStartWithOneLine) {
    // The lock is held, but nobody listens.
    platform::UniqueFd lock(::open((dir_.path / "org.example.fwmenu.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // An flock belongs to the open file description, so this lock blocks a second open of the same
    // file even within one process. The plugin sees the claim as taken, though no socket answers.
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    base::console::Capture console;
    std::optional<int> ended;
    fw::SingleInstancePlugin::Options options;
    // Shortens the wait for an answer to 200 ms, as this test has to sit through all of it.
    options.timings.handover_wait = std::chrono::milliseconds(200);
    options.end_process = [&](int code) { ended = code; };
    auto app = HeadlessApp::build(with_plugin(nullptr, options), config());
    ASSERT_FALSE(app.ok());
    // Code 1 tells a failed hand-over from the successful one, which ends with 0.
    EXPECT_EQ(ended, 1);
    EXPECT_THAT(console.err_lines(),
                ElementsAre("❌ Cannot start: the running instance did not take over this start: "
                            "the running instance did not answer on " +
                            (dir_.path / "org.example.fwmenu.sock").string()));
}

// A claim place that is not safely ours ends the start instead of running
// unclaimed: a link as the lock, another user's runtime folder.
TEST_F(FwSingleInstance, AnUnsafeClaimPlaceEndsTheStartWithOneLine) {
    // The link's target does not exist. If the lock were opened through the link with creation
    // allowed, `elsewhere` would appear, and the check after the first attempt looks for just
    // that.
    std::filesystem::create_symlink(dir_.path / "elsewhere", dir_.path / "org.example.fwmenu.lock");
    // Makes one start with its own console capture, so lines of an earlier attempt are not
    // counted. It returns a value, which rules out ASSERT inside it; hence the EXPECTs and the
    // guard against an empty list.
    const auto attempt = [&] {
        base::console::Capture console;
        std::optional<int> ended;
        fw::SingleInstancePlugin::Options options;
        options.end_process = [&](int code) { ended = code; };
        EXPECT_FALSE(HeadlessApp::build(with_plugin(nullptr, options), config()).ok());
        EXPECT_EQ(ended, 1);
        const auto lines = console.err_lines();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? std::string() : lines.front();
    };
    EXPECT_THAT(attempt(), testing::StartsWith("❌ Cannot start: the single-instance claim is not safe: open "));
    EXPECT_FALSE(std::filesystem::exists(dir_.path / "elsewhere"));

    std::filesystem::remove(dir_.path / "org.example.fwmenu.lock");
    // Giving the folder to another user takes root rights, so this half is skipped for other
    // users. The link has to be gone first, or its error would hide the one about the owner.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir_.path.c_str(), 65534, 65534), 0);
        EXPECT_EQ(attempt(), "❌ Cannot start: the single-instance claim is not safe: " + dir_.path.string() +
                                 ": the folder belongs to another user");
        ASSERT_EQ(::chown(dir_.path.c_str(), 0, 0), 0);
    }
}

}  // namespace
