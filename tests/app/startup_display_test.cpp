// The start-up display on the headless window layer: the loading page copy
// and its guard, the wait for the server, the error display, the status
// texts, page generations and the set-up hook's order.
#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/log.h"
#include "webview/headless/headless_app.h"
#include "platform/files/private_files.h"
#include "src/ipc/app_context.h"
#include "src/app/loading_page.h"
#include "src/app/page_generation.h"
#include "src/app/exit_sequence.h"
#include "tests/support/stand_in_recording.h"
#include "src/node/status.h"
#include "src/node/timings.h"
#include "src/app/setup.h"
#include "src/core/startup_metrics.h"
#include "tests/support/fixture_server.h"
#include "tests/support/wait.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using fw::headless::HeadlessApp;
using test_support::wait_until;

// Has no trailing slash: tests append "/" or a path themselves, and main's address after the wait
// is compared with this exact string.
const std::string kServer = "http://127.0.0.1:3416";
// The server port as a running server child holds it.
const ServerPortCheck kOurServer = [] { return node::PortHolder::OurServer; };

// Gives each stage from index `from` on as "phase outcome", for example "main_navigation started",
// in the order of the timeline's array. A `from` at or past the end gives an empty list.
std::vector<std::string> stages_since(std::size_t from) {
    std::vector<std::string> out;
    const auto timeline = *read_startup_timeline();
    const auto& stages = timeline["stages"];
    for (std::size_t i = from; i < stages.size(); ++i) {
        out.push_back(stages[i]["phase"].get<std::string>() + " " + stages[i]["outcome"].get<std::string>());
    }
    return out;
}

// The fixture does not clear the timeline, so a test notes this count first and later looks only
// at what was added after it.
std::size_t stage_count() { return (*read_startup_timeline())["stages"].size(); }

// Takes the window declarations from the application's own context, so the labels "main" and
// "meeting-recording-overlay" used below have to exist there.
fw::AppConfig app_declarations() { return to_window_config(config::build_application_context()); }

// The display alone: no server is started.
void no_server(const fw::AppHandlePtr&) {}

// Gives each test its own folder tree, its own TMPDIR and cleared start-up flags. The flags and
// the timeline are process-wide, so a test must not count on their being empty unless SetUp resets
// them or notes where they stood.
class StartupDisplay : public testing::Test {
protected:
    void SetUp() override {
        // TearDown leaves this flag true, and a wait that finds it true stops polling. Without the
        // reset here and the cleared error below, the next test's wait would end on the previous
        // test's result.
        node::SERVER_READY = false;
        *node::STARTUP_ERROR().lock().guard = std::nullopt;
        // Made before TMPDIR is changed, because temp_directory_path() reads that variable and the
        // root has to lie outside the tmp folder it will contain.
        root_ = *platform::make_private_dir(fs::temp_directory_path(), "startup-display-");
        fs::create_directories(root_ / "tmp");
        // The page is looked up in a "resources" folder inside the resource folder. With the
        // resource folder at root_/resources, the file is therefore
        // root_/resources/resources/loading.html.
        fs::create_directories(root_ / "resources" / "resources");
        std::ofstream(root_ / "resources" / "resources" / "loading.html") << "<div id=status></div>";
        setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        // Stages recorded from here on belong to this test; new_stages() skips the ones before.
        stages_before_ = stage_count();
    }
    void TearDown() override {
        // Background threads of the display stop once the server is ready.
        node::SERVER_READY = true;
        // Leaves polling threads time to see the flag and finish before TMPDIR and the folders
        // they may use are gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        unsetenv("TMPDIR");
        fs::remove_all(root_);
    }

    // Builds an app from the real declarations without creating their windows; the tests do that
    // through the start function or create_overlay. The builder is moved in, so page-load and
    // set-up hooks must be put on it before the call.
    std::shared_ptr<HeadlessApp> make_app(fw::headless::Options options = {}, bool with_main = true,
                                          fw::Builder builder = {}) {
        // An unset resource folder is filled in here, so a test that wants none has to call
        // HeadlessApp::build itself.
        if (!options.resource_dir) options.resource_dir = root_ / "resources";
        fw::AppConfig config = app_declarations();
        // Removes the declaration itself, so that looking up "main" in the configuration fails,
        // not merely the search for an open window.
        if (!with_main) std::erase_if(config.windows, [](const auto& w) { return w.label == "main"; });
        auto app = HeadlessApp::build(std::move(builder), config, options);
        EXPECT_TRUE(app.ok());
        return *app;
    }

    // Creates the overlay as the framework would at start.
    static void create_overlay(HeadlessApp& app) {
        ASSERT_TRUE(app.create_window(*app.config().window("meeting-recording-overlay"), nullptr).ok());
    }

    std::vector<std::string> new_stages() const { return stages_since(stages_before_); }

    fs::path root_;
    std::size_t stages_before_ = 0;
    // Lines pile up over the whole test, which is why checks look at the last line, search the
    // list or compare with a count taken earlier.
    base::console::Capture console_;
};

// Follows the copy from creation to deletion. The page_navigates calls depend on their order,
// because the guard changes its answers once a server page has been let through.
TEST_F(StartupDisplay, MainOpensOnAPrivateCopyThatGoesOnceTheServerIsReached) {
    auto app = make_app();
    ASSERT_TRUE(start_main_window_on_loading_page(app, kOurServer).ok());
    auto main = app->window("main");
    ASSERT_NE(main, nullptr);

    const auto out = console_.out_lines();
    ASSERT_EQ(out.size(), 2u);
    const std::string prefix = "✅ Copied loading.html to ";
    ASSERT_EQ(out[0].rfind(prefix, 0), 0u);
    // The folder name varies from run to run, so the path is read back from the console line.
    const fs::path copy = out[0].substr(prefix.size());
    EXPECT_EQ(copy.filename(), "tovrane_loading.html");
    // Exactly one folder lies between the temporary folder and the file. That folder belongs to
    // the copy alone and can be deleted with it.
    EXPECT_EQ(copy.parent_path().parent_path(), root_ / "tmp");
    struct stat st {};
    ASSERT_EQ(::stat(copy.parent_path().c_str(), &st), 0);
    // Masking with 0777 drops the file type bits; 0700 means that just the owner can enter the
    // folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string url = "file://" + copy.string();
    EXPECT_EQ(out[1], "🖼️  Starting the window on the loading page: " + url);
    EXPECT_THAT(main->navigations(), ElementsAre(url));

    // Before the server: everything goes. The first server page deletes the
    // copy and its folder; from then on the blank page and the copy are
    // refused, everything else still goes.
    EXPECT_TRUE(main->page_navigates("about:blank"));
    // Port 3417 is a different origin from 3416, so this page is let through without counting as
    // the server, and the copy must still exist afterwards.
    EXPECT_TRUE(main->page_navigates("http://127.0.0.1:3417/"));
    EXPECT_TRUE(fs::exists(copy));
    // This call switches the guard over: it is allowed, and by the time it returns both the file
    // and its folder have been removed.
    EXPECT_TRUE(main->page_navigates(kServer + "/"));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(copy.parent_path()));
    EXPECT_FALSE(main->page_navigates(url));
    EXPECT_FALSE(main->page_navigates("about:blank"));
    // The refusal is for the exact address about:blank, not for the whole "about" scheme.
    EXPECT_TRUE(main->page_navigates("about:srcdoc"));
    EXPECT_TRUE(main->page_navigates("https://example.com/"));
    EXPECT_TRUE(main->page_navigates("file:///somewhere/else.html"));
    // The window keeps the last address that was let through; the refused ones left no mark.
    EXPECT_EQ(*main->url(), "file:///somewhere/else.html");
}

// Calls the guard directly, without a window. The copy's path does not exist on disk, so reaching
// the server must also succeed when there is nothing to delete.
TEST_F(StartupDisplay, GuardCountsOnlyTheServerOrigin) {
    const fs::path copy = root_ / "tmp" / "x" / "tovrane_loading.html";
    NavigationGuard guard(copy, {"http", "127.0.0.1", 3416}, kOurServer);
    // The first three addresses each differ from the server's origin in one part: host name,
    // scheme or port. "localhost" is not treated as equal to 127.0.0.1.
    for (const char* other : {"http://localhost:3416/", "https://127.0.0.1:3416/", "http://127.0.0.1:3415/",
                              "file:///x.html", "about:blank"}) {
        EXPECT_TRUE(guard(other)) << other;
    }
    EXPECT_TRUE(guard("about:blank"));  // the server was not reached yet
    // Scheme, host and port decide; the path /desktop plays no part. From this call on the guard
    // refuses the blank page and the copy.
    EXPECT_TRUE(guard("http://127.0.0.1:3416/desktop"));
    EXPECT_FALSE(guard("about:blank"));
    EXPECT_FALSE(guard("file://" + copy.string()));
    // A neighbour in the copy's own folder is still allowed, since the comparison is with the full
    // file address and not with the folder.
    EXPECT_TRUE(guard("file://" + (copy.parent_path() / "other.html").string()));
}

TEST_F(StartupDisplay, WithoutALoadingPageMainStartsBlankAndTheGuardStillHolds) {
    struct Case {
        const char* name;
        std::function<void(fw::headless::Options&)> prepare;
        std::string warning;
    };
    // Three ways to end up without a copy. For "no page" the folder is root_, so the lookup goes
    // to root_/resources/loading.html, one level above the real file. For "copy fails" TMPDIR
    // names a folder that does not exist, which gives system error 2.
    const std::vector<Case> cases = {
        {"no resource folder", [](auto& o) { o.resource_dir.reset(); },
         "⚠️  Failed to get resource dir: unknown path: no resource folder"},
        {"no page", [&](auto& o) { o.resource_dir = root_; }, "⚠️  Resource not found: loading.html"},
        {"copy fails", [&](auto&) { setenv("TMPDIR", (root_ / "missing").c_str(), 1); },
         "⚠️  Failed to copy loading.html: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The console is shared by all three cases, so each case measures its own output against
        // the counts taken here.
        const auto err_before = console_.err_lines().size();
        const auto out_before = console_.out_lines().size();
        fw::headless::Options options;
        options.resource_dir = root_ / "resources";
        c.prepare(options);
        // Built directly because make_app would fill in a resource folder again and undo the first
        // case.
        auto app = *HeadlessApp::build(fw::Builder{}, app_declarations(), options);
        ASSERT_TRUE(start_main_window_on_loading_page(app, kOurServer).ok());
        // Undoes the change of the "copy fails" case once the start has used it; the other cases
        // set the same value again.
        setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        const auto err = console_.err_lines();
        // Exactly one warning per case, and no line about a copy or a loading page on the normal
        // output.
        ASSERT_EQ(err.size(), err_before + 1);
        EXPECT_EQ(err.back(), c.warning);
        EXPECT_EQ(console_.out_lines().size(), out_before);
        auto main = app->window("main");
        EXPECT_THAT(main->navigations(), ElementsAre("about:blank"));
        // The guard is installed even though there is no copy to delete: after this server page
        // the blank page is refused, just as with a copy.
        EXPECT_TRUE(main->page_navigates(kServer + "/"));
        EXPECT_FALSE(main->page_navigates("about:blank"));
    }
    // None of the three failed starts may leave a folder behind.
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(StartupDisplay, AStartAddressOtherThanAboutIsUsedAsItIs) {
    fw::AppConfig config = app_declarations();
    for (auto& w : config.windows) {
        // The address is changed in the configuration before the app is built, since the start
        // function reads the declared address of main.
        if (w.label == "main") w.url = "https://example.com/start";
    }
    fw::headless::Options options;
    options.resource_dir = root_ / "resources";
    auto app = *HeadlessApp::build(fw::Builder{}, config, options);
    ASSERT_TRUE(start_main_window_on_loading_page(app, kOurServer).ok());
    // Neither stream gets a line: with such an address no copy is attempted, so there is neither a
    // success nor a warning to print.
    EXPECT_TRUE(console_.lines().empty());
    EXPECT_THAT(app->window("main")->navigations(), ElementsAre("https://example.com/start"));
    // The address without a trailing slash counts as the server's origin too, which the refusal on
    // the next line proves.
    EXPECT_TRUE(app->window("main")->page_navigates(kServer));
    EXPECT_FALSE(app->window("main")->page_navigates("about:blank"));
}

// Both failures come back as the error of the result. The first arises from the missing
// declaration; the second is the window layer's own message, passed on unchanged.
TEST_F(StartupDisplay, MainWindowFailuresAreReturned) {
    auto without_main = make_app({}, false);
    EXPECT_EQ(start_main_window_on_loading_page(without_main).error(), "window not found");
    auto failing = make_app();
    failing->fail_window_creation("no web view");
    EXPECT_EQ(start_main_window_on_loading_page(failing).error(), "no web view");
}

TEST_F(StartupDisplay, ReadyServerIsShownInBothWindows) {
    auto app = make_app();
    ASSERT_TRUE(start_main_window_on_loading_page(app, kOurServer).ok());
    create_overlay(*app);
    // Set before the wait, so polling ends at once and the limit of 5 polls plays no part.
    node::SERVER_READY = true;
    wait_and_navigate(app, {5, std::chrono::milliseconds(1)}, kOurServer);
    EXPECT_EQ(app->window("main")->navigations().back(), kServer);
    // The overlay goes to its own path on the server while main goes to the bare origin. Both get
    // there through the same wait_and_navigate call.
    EXPECT_THAT(app->window("meeting-recording-overlay")->navigations(),
                ElementsAre("about:blank", kServer + "/desktop/meeting-recording-overlay"));
    EXPECT_THAT(new_stages(), ElementsAre("main_navigation started", "main_navigation dispatched"));
    std::vector<std::string> out;
    // Timeline lines are mixed in with the console output. Taking them out lets the last three
    // lines be checked by their position from the end.
    for (const auto& l : console_.out_lines()) {
        if (l.rfind("[StartupNative]", 0) != 0) out.push_back(l);
    }
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[out.size() - 3], "⏳ Waiting for Next.js server to be ready...");
    EXPECT_EQ(out[out.size() - 2].rfind("🚀", 0), 0u);
    EXPECT_EQ(out.back(), "🌐 App URL: " + kServer);
}

TEST_F(StartupDisplay, RejectedNavigationIsLoggedAndTheRestStillHappens) {
    base::log::Capture logs(spdlog::level::warn);
    fw::headless::Options options;
    // Makes navigation of an open window fail. Creating main on its first page is not affected, as
    // the assertion on the start below requires.
    options.failing_operations = {{"navigate", "web view gone"}};
    auto app = make_app(options);
    ASSERT_TRUE(start_main_window_on_loading_page(app, kOurServer).ok());
    node::SERVER_READY = true;
    wait_and_navigate(app, {5, std::chrono::milliseconds(1)}, kOurServer);
    EXPECT_THAT(logs.messages(), Contains("[startup] Failed to open the app page: web view gone"));
    // The stage is opened before the attempt and then closed as failed, so the timeline shows the
    // attempt instead of a gap.
    EXPECT_THAT(new_stages(), ElementsAre("main_navigation started", "main_navigation failed"));
    EXPECT_EQ(console_.out_lines().back(), "🌐 App URL: " + kServer);
}

// Main is declared but never created here. Its absence is not an error: the navigation stage is
// left out and the overlay is still served.
TEST_F(StartupDisplay, WithoutMainNothingIsNavigatedButTheLinesArePrinted) {
    auto app = make_app();
    create_overlay(*app);
    node::SERVER_READY = true;
    wait_and_navigate(app, {5, std::chrono::milliseconds(1)}, kOurServer);
    EXPECT_TRUE(new_stages().empty());
    EXPECT_EQ(app->window("meeting-recording-overlay")->navigations().back(),
              kServer + "/desktop/meeting-recording-overlay");
    EXPECT_EQ(console_.out_lines().back(), "🌐 App URL: " + kServer);
}

// The server's pages get the pages' rights: while anyone but the server
// child holds the port, window "main" goes nowhere near it, and a ready
// server whose port changed hands is a start-up error.
TEST_F(StartupDisplay, NothingIsLoadedFromAPortTheServerChildDoesNotHold) {
    // The guard of main and both waits below consult this one value, so changing it moves the
    // guard and the waits together.
    std::atomic<node::PortHolder> holder{node::PortHolder::AnotherUser};
    const ServerPortCheck check = [&] { return holder.load(); };
    auto app = make_app();
    ASSERT_TRUE(start_main_window_on_loading_page(app, check).ok());
    create_overlay(*app);
    auto main = app->window("main");
    const std::string loading = *main->url();
    // These are the three holders other than the server child. Even another process of the same
    // user does not count as the server.
    for (auto h : {node::PortHolder::AnotherUser, node::PortHolder::OurUser, node::PortHolder::Nobody}) {
        holder = h;
        EXPECT_FALSE(main->page_navigates(kServer + "/"));
        EXPECT_FALSE(main->page_navigates(kServer + "/desktop"));
    }
    EXPECT_EQ(*main->url(), loading);

    holder = node::PortHolder::AnotherUser;
    node::SERVER_READY = true;
    // With 100000 polls of 1 ms the limit lies beyond 100 seconds. The wait therefore has to end
    // through the port error and not by running out.
    wait_and_navigate(app, {100000, std::chrono::milliseconds(1)}, check);
    const std::string text = node::port_held_by_another_program_text();
    EXPECT_EQ(text,
              "Port 3416 on 127.0.0.1 is held by another program, not by the Next.js server this app started, so "
              "nothing was loaded from it. Close that program or free the port, then restart Tovrane.");
    EXPECT_EQ(node::get_startup_error(), text);
    EXPECT_THAT(console_.err_lines(), Contains("❌ Startup error detected: " + text));
    EXPECT_EQ(main->scripts().back(), set_loading_status_text(text));
    EXPECT_EQ(*main->url(), loading);
    EXPECT_THAT(app->window("meeting-recording-overlay")->navigations(), ElementsAre("about:blank"));
    // The refusal comes before the navigation stage is opened, so not even "main_navigation
    // started" may appear.
    EXPECT_THAT(new_stages(), Not(Contains(HasSubstr("main_navigation"))));

    // A ready server whose port nobody holds for a moment is waited for.
    *node::STARTUP_ERROR().lock().guard = std::nullopt;
    holder = node::PortHolder::Nobody;
    int asked = 0;
    // The first four calls see Nobody and the wait goes on. The fifth sets OurServer before
    // returning, so `asked` stops at 5. Setting the shared holder, and not just returning a value,
    // matters because the guard of main asks its own check before letting the page through.
    wait_and_navigate(app, {100000, std::chrono::milliseconds(1)}, [&] {
        if (++asked == 5) holder = node::PortHolder::OurServer;
        return holder.load();
    });
    EXPECT_EQ(asked, 5);
    EXPECT_EQ(*main->url(), kServer);
    EXPECT_FALSE(node::get_startup_error().has_value());
}

TEST_F(StartupDisplay, AStartupErrorIsShownVerbatimAndNothingIsNavigated) {
    auto app = make_app();
    ASSERT_TRUE(start_main_window_on_loading_page(app).ok());
    // Holds a quote, a backslash and a line break, the characters that have to be escaped in the
    // status script but stay as they are on the console.
    const std::string error = "can't start: C:\\path\nsecond line";
    // The error arrives while the wait is already polling, so this covers noticing it on a later
    // poll and not just on the first.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        node::set_startup_error(error);
    });
    wait_and_navigate(app, {100000, std::chrono::milliseconds(1)});
    later.join();
    // The console keeps the error's own line break.
    EXPECT_THAT(console_.err_lines(), testing::IsSupersetOf(std::vector<std::string>{
                                          "❌ Startup error detected: can't start: C:\\path", "second line"}));
    EXPECT_EQ(app->window("main")->scripts().back(), set_loading_status_text(error));
    // The single entry is the loading page that main started on.
    EXPECT_EQ(app->window("main")->navigations().size(), 1u);
    EXPECT_THAT(new_stages(), ElementsAre("startup failed"));
}

// A failure shown while the loading page still loads lands on the document
// it replaces: the page shows it again once it has loaded, and only then.
TEST_F(StartupDisplay, TheFailureIsShownAgainWhenTheLoadingPageFinishesLoading) {
    fw::Builder builder;
    // The hook has to be on the builder before the app is built, for the page_load calls below to
    // reach it.
    builder.on_page_load(on_page_load);
    auto app = make_app({}, true, std::move(builder));
    ASSERT_TRUE(start_main_window_on_loading_page(app).ok());
    auto main = app->window("main");
    const std::string loading = main->navigations().front();
    node::set_startup_error("Next.js server not found at: /nowhere/server.js");
    wait_and_navigate(app, {100000, std::chrono::milliseconds(1)});
    const std::string script = set_loading_status_text("Next.js server not found at: /nowhere/server.js");
    // Counts exact matches of the failure script, so other scripts run in the window do not
    // disturb the result.
    const auto shown = [&] {
        const auto scripts = main->scripts();
        return std::count(scripts.begin(), scripts.end(), script);
    };
    EXPECT_EQ(shown(), 1);

    // At this point the new document is only beginning to load, so showing the text now would be
    // lost again; the count stays at 1.
    main->page_load(fw::PageLoadEvent::Kind::Started, loading);
    EXPECT_EQ(shown(), 1);
    main->page_load(fw::PageLoadEvent::Kind::Finished, loading);
    EXPECT_EQ(shown(), 2);
    // Finished events for other pages add nothing: the failure text belongs to the loading page's
    // own address.
    main->page_load(fw::PageLoadEvent::Kind::Finished, "about:blank");
    main->page_load(fw::PageLoadEvent::Kind::Finished, kServer + "/");
    EXPECT_EQ(shown(), 2);
}

// Loading page folders: named with their owner's process id; a start
// removes those of runs that are gone, the exit removes its own.
TEST_F(StartupDisplay, LoadingPageFoldersOfEndedRunsGoAndTheExitRemovesItsOwn) {
    const fs::path tmp = root_ / "tmp";
    // The child exits at once and waitpid reaps it, so its id no longer names a process, not even
    // a zombie.
    const pid_t gone = [] {
        const pid_t child = fork();
        if (child == 0) _exit(0);
        waitpid(child, nullptr, 0);
        return child;
    }();
    // Builds a leftover like that of an earlier run: the process id sits in the name between the
    // prefix and a random-looking tail, the folder is open to the owner alone, and it holds a
    // page.
    const auto folder = [&](pid_t pid, const std::string& tail) {
        const fs::path dir = tmp / ("tovrane-loading-" + std::to_string(pid) + "-" + tail);
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
        std::ofstream(dir / "tovrane_loading.html") << "old";
        return dir;
    };
    const fs::path stale = folder(gone, "aaaaaa");
    // Process 1 is running on the system, so this folder's owner counts as alive and the folder
    // must stay.
    const fs::path living = folder(1, "bbbbbb");
    const fs::path foreign = folder(gone, "cccccc");
    // Handing a folder to another user needs root rights, so this assertion fails under an
    // ordinary account. The owner is then the one thing that sets this folder apart from the stale
    // one.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const fs::path target = folder(gone, "target");
    // The real folder is moved outside tmp and a link with a matching name takes its place. The
    // clean-up must neither remove the link nor follow it and empty the target.
    fs::rename(target, root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", tmp / ("tovrane-loading-" + std::to_string(gone) + "-dddddd"));
    // "loader" instead of "loading": the process is gone, but the name does not have the prefix,
    // so the folder is not the clean-up's business.
    const fs::path unrelated = tmp / ("tovrane-loader-" + std::to_string(gone) + "-eeeeee");
    fs::create_directories(unrelated);

    auto app = make_app();
    ASSERT_TRUE(start_main_window_on_loading_page(app).ok());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(living / "tovrane_loading.html"));
    EXPECT_TRUE(fs::exists(foreign / "tovrane_loading.html"));
    EXPECT_TRUE(fs::is_symlink(tmp / ("tovrane-loading-" + std::to_string(gone) + "-dddddd")));
    EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "tovrane_loading.html"));
    EXPECT_TRUE(fs::exists(unrelated));

    const fs::path copy = platform::url::file_url_to_path(app->window("main")->navigations().front()).value();
    // The new folder carries this process's id, which is how a later start can tell whether its
    // owner is still running.
    EXPECT_EQ(copy.parent_path().filename().string().rfind("tovrane-loading-" + std::to_string(getpid()) + "-", 0), 0u);
    ASSERT_TRUE(fs::exists(copy));
    // Called directly in place of a real exit. It takes no path, so it relies on what the start
    // function remembered about the copy, and it removes the folder as well as the file.
    remove_loading_page_copy();
    EXPECT_FALSE(fs::exists(copy.parent_path()));
}

TEST_F(StartupDisplay, TimeOutSaysSoOrNamesTheError) {
    auto app = make_app();
    ASSERT_TRUE(start_main_window_on_loading_page(app).ok());
    // Three polls of 1 ms pass in a few milliseconds, yet the message speaks of 300 seconds: the
    // text is fixed and not computed from the limits passed in.
    wait_and_navigate(app, {3, std::chrono::milliseconds(1)});
    EXPECT_EQ(console_.err_lines().back(), "❌ Startup timed out after 300 seconds.");
    EXPECT_EQ(app->window("main")->scripts().back(), set_loading_status_text("Startup timed out after 300 seconds."));
    // An error that arrives after the last poll is named.
    node::set_startup_error("late");
    // With no polls at all, the error can be found only by the check made after the loop. That
    // check words it "Failed to start", unlike the "Startup error detected" of an error seen while
    // polling.
    wait_and_navigate(app, {0, std::chrono::milliseconds(1)});
    EXPECT_EQ(console_.err_lines().back(), "❌ Failed to start: late");
    EXPECT_EQ(app->window("main")->scripts().back(), set_loading_status_text("Failed to start: late"));
}

TEST_F(StartupDisplay, ErrorScriptAndEscaping) {
    // The backslash is doubled, the quote gets a backslash in front, and the carriage return and
    // line feed become the two-character sequences \r and \n, so the text fits on one line inside
    // single quotes.
    EXPECT_EQ(node::escape_js_single_quoted("a\\b'c\r\nd"), "a\\\\b\\'c\\r\\nd");
    EXPECT_EQ(set_loading_status_text("it's\\"),
              "(function(){var status=document.getElementById('status');if(status){status.textContent="
              "'Error: it\\'s\\\\';status.style.color='#ef4444';status.style.fontSize='13px'}"
              "var spinner=document.querySelector('.spinner');if(spinner){spinner.style.display='none'}"
              "var hint=document.getElementById('restart-hint');if(hint){hint.style.display='block'}})()");
}

TEST_F(StartupDisplay, StatusTextsRotateUntilTheServerIsReady) {
    auto app = make_app();
    ASSERT_TRUE(start_main_window_on_loading_page(app).ok());
    // A reference to the shared table, so the shortened delays must be in place before
    // run_loading_status reads them.
    auto& rows = node::timings().loading_status;
    rows[0].delay = std::chrono::milliseconds(10);
    rows[1].delay = std::chrono::milliseconds(20);
    rows[2].delay = std::chrono::milliseconds(30);
    // The server becomes ready once the last text is up, however late a
    // busy machine runs the rotation.
    std::thread ready([&app] {
        (void)test_support::wait_until([&app] { return app->window("main")->scripts().size() >= 3; }, std::chrono::seconds(30),
                                        std::chrono::milliseconds(5));
        node::SERVER_READY = true;
    });
    EXPECT_TRUE(node::run_loading_status("loading status thread", app).ok());
    ready.join();
    const auto status = [](const char* text) {
        return std::string("var el=document.getElementById('status');if(el)el.textContent='") + text + "'";
    };
    // An exact list: each text appears once, in order, and nothing is run after the server is
    // ready.
    EXPECT_THAT(app->window("main")->scripts(),
                ElementsAre(status("Setting up Agent Runtime..."), status("Almost ready..."),
                            status("This may take a few minutes on first run...")));
}

TEST_F(StartupDisplay, PageLoadsOfMainAdvanceTheGenerationAndStopTheOldRecording) {
    constexpr const char* kFirst = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    constexpr const char* kSecond = "16fd2706-8baf-433b-82eb-8c7fada847da";
    test_support::StandInRuntime media;
    fw::Builder builder;
    builder.on_page_load(on_page_load);
    auto app = make_app({}, true, std::move(builder));
    create_overlay(*app);
    ASSERT_TRUE(app->create_window(*app->config().window("main"), nullptr).ok());
    auto main = app->window("main");
    auto overlay = app->window("meeting-recording-overlay");
    // The counter is process-wide and may already have moved in earlier tests, so changes are
    // measured from this value.
    const auto g = PAGE_GENERATION.load();
    // Comparing with an optional that holds true treats both "still running" and "not known" as
    // not stopped. The stop happens in the background, hence the wait_until around it.
    const auto stopped = [](const char* rec) {
        return [rec] { return test_support::StandInRuntime::exited(rec) == std::optional<bool>(true); };
    };
    // The shown page records; loading the next page stops that recording,
    // and the overlay's loads count for nothing.
    ASSERT_TRUE(media.start(kFirst).ok());
    // Of these four events just main's Started counts. It raises the generation by one and ends
    // the first recording; main's Finished and the overlay's two loads leave the counter alone.
    overlay->page_load(fw::PageLoadEvent::Kind::Started, kServer);
    main->page_load(fw::PageLoadEvent::Kind::Started, kServer);
    main->page_load(fw::PageLoadEvent::Kind::Finished, kServer);
    overlay->page_load(fw::PageLoadEvent::Kind::Started, kServer);
    EXPECT_EQ(PAGE_GENERATION.load(), g + 1);
    EXPECT_TRUE(wait_until(stopped(kFirst)));

    // Destroying main ends its page too.
    ASSERT_TRUE(media.start(kSecond).ok());
    fw::RunEvent destroyed;
    destroyed.kind = fw::RunEvent::Kind::WindowEvent;
    destroyed.label = "main";
    destroyed.window_event.kind = fw::WindowEvent::Kind::Destroyed;
    // The event is built by hand and given to the handler directly, so no window is really
    // destroyed. The label "main" is what makes it count as the end of the page.
    on_run_event(app, destroyed);
    EXPECT_EQ(PAGE_GENERATION.load(), g + 2);
    EXPECT_TRUE(wait_until(stopped(kSecond)));
}

TEST_F(StartupDisplay, SetupRunsInOrderAndStoresTheHandle) {
    SetupOptions options;
    // Two polls of 1 ms, because no server is started and the wait is meant to time out quickly.
    options.navigation = {2, std::chrono::milliseconds(1)};
    options.start_server = no_server;
    fw::Builder builder;
    builder.on_page_load(on_page_load).setup([options](const fw::AppHandlePtr& a) { return setup_app(a, options); });
    auto app = make_app({}, true, std::move(builder));
    // Has to come before the loop starts, since the set-up hook tries to create the tray. Without
    // a tray, closing main ends the app instead of hiding it.
    app->fail_tray_creation("no system tray is available on this display");
    std::atomic<bool> exit_requested{false};
    // run_return blocks until the application exits, so it gets a thread of its own while the test
    // watches and closes the window from here.
    std::thread loop([&] {
        app->run_return([&](fw::AppHandle&, const fw::RunEvent& e) {
            if (e.kind == fw::RunEvent::Kind::ExitRequested) exit_requested = true;
        });
    });
    // Everything below reads what the set-up hook has done, so the test first waits until the loop
    // is running.
    ASSERT_TRUE(app->wait_running(std::chrono::seconds(30)));
    EXPECT_EQ(node::read_app_handle(), app);
    EXPECT_THAT(new_stages(), testing::IsSupersetOf(std::vector<std::string>{
                                  "shell_setup started", "main_window_created completed", "shell_setup completed"}));
    // Other stages can fall in between or follow, so the order is fixed for the first two alone
    // and the rest was checked by presence.
    const auto stages = new_stages();
    EXPECT_EQ(stages.front(), "shell_setup started");
    EXPECT_EQ(stages[1], "main_window_created completed");
    const auto err = console_.err_lines();
    EXPECT_THAT(err, Not(Contains(HasSubstr("Failed to build native menu"))));
    EXPECT_NE(app->window("main")->menu(), nullptr);
    EXPECT_THAT(err, Contains("⚠️  Warning: Failed to build system tray: no system tray is available on this "
                              "display. Window close will exit the app instead of minimizing."));
    // The navigation thread runs on its own and reports the time-out; other
    // threads of the set-up may write error lines after it.
    EXPECT_TRUE(wait_until([&] {
        const auto lines = console_.err_lines();
        return std::find(lines.begin(), lines.end(), "❌ Startup timed out after 300 seconds.") != lines.end();
    }));
    // Closing main (no tray) closes it and asks the application to exit.
    EXPECT_TRUE(app->window("main")->request_close());
    EXPECT_THAT(console_.out_lines(), Contains("📴 Exit requested"));
    // Returns when the loop has ended, so it also proves that the exit request was carried through
    // and not just announced.
    loop.join();
    EXPECT_TRUE(exit_requested);
}

// Without main the set-up returns the error right away: the stage it opened gets no "completed",
// and no window stage follows.
TEST_F(StartupDisplay, SetupWithoutMainStopsAfterItsFirstStage) {
    auto app = make_app({}, false);
    EXPECT_EQ(setup_app(app).error(), "window not found");
    EXPECT_THAT(new_stages(), ElementsAre("shell_setup started"));
}

TEST_F(StartupDisplay, AFailedCheckWithAWorkingFallbackRecordsFallback) {
    fw::headless::Options options;
    // Makes the window's state unreadable, so the geometry check cannot finish and the set-up has
    // to take its fallback while still returning success.
    options.failing_operations = {{"is_maximized", "state unknown"}};
    auto app = make_app(options);
    SetupOptions setup;
    // No polls, so the navigation part does not hold up a test that is concerned with the geometry
    // alone.
    setup.navigation = {0, std::chrono::milliseconds(1)};
    setup.start_server = no_server;
    ASSERT_TRUE(setup_app(app, setup).ok());
    EXPECT_THAT(new_stages(), Contains("main_window_geometry fallback"));
    std::vector<std::string> geometry;
    for (const auto& l : console_.out_lines()) {
        if (l.rfind("[WindowGeometry] ", 0) == 0) geometry.push_back(l);
    }
    // One line for the failed check, then one for the fallback, in that order. The first is
    // compared as a whole, including the order of its JSON keys.
    ASSERT_EQ(geometry.size(), 2u);
    EXPECT_EQ(geometry[0],
              "[WindowGeometry] {\"error\":\"state unknown\",\"event\":\"main_window_geometry_check_failed\"}");
    EXPECT_THAT(geometry[1], HasSubstr("\"event\":\"main_window_geometry_fallback_applied\""));
}

}  // namespace
}  // namespace tovrane
