// The native menu, the tray, the way back to window "main", its close to
// the tray and the hand-over of a second start, on the headless window layer
// with the program's own application context.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/log.h"
#include "config/app_context.h"
#include "webview/plugins/deep_link.h"
#include "webview/headless/headless_app.h"
#include "platform/files/private_files.h"
#include "src/ipc/app_context.h"
#include "src/app/exit_sequence.h"
#include "src/app/menu.h"
#include "src/app/page_generation.h"
#include "src/core/panic_guard.h"
#include "src/app/tray.h"
#include "tests/support/emit_recorder.h"
#include "tests/support/wait.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using fw::headless::HeadlessApp;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records the exit requests the application sees.
class ExitRecorder : public fw::Plugin {
public:
    std::string_view name() const override { return "exit-recorder"; }
    void on_run_event(fw::AppHandle&, const fw::RunEvent& event) override {
        // A request without a code is kept as -1, so a recorded 0 proves that the program asked to
        // exit with code 0. Requests are appended and not merged, so a double request shows as two
        // entries.
        if (event.kind == fw::RunEvent::Kind::ExitRequested) codes.push_back(event.code.value_or(-1));
    }
    std::vector<int> codes;
};

class MenuTray : public ::testing::Test {
protected:
    // The program's own windows, icon and product name; window "main" is
    // created unless told otherwise.
    std::shared_ptr<HeadlessApp> make_app(bool with_main = true, fw::headless::Options options = {},
                                          bool with_icon = true) {
        // Starts from the program's real configuration, so tests that read titles, icon or window
        // labels follow it instead of a copy.
        fw::AppConfig config = to_window_config(config::build_application_context());
        if (!with_icon) config.default_window_icon.reset();
        fw::Builder builder;
        auto recorder = std::make_unique<ExitRecorder>();
        // The plain pointer is taken before the recorder is moved into the builder. From then on
        // the application owns the plugin, and exits_ is good only while that application lives.
        exits_ = recorder.get();
        // The page load hook and the deep link plugin belong to the behaviour under test: page
        // counting on reload and the links of a second start.
        builder.on_page_load(on_page_load).plugin(std::move(recorder)).plugin(std::make_unique<fw::DeepLinkPlugin>());
        auto app = HeadlessApp::build(std::move(builder), config, options);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return an application.
        EXPECT_TRUE(app.ok());
        if (with_main) {
            EXPECT_TRUE((*app)->create_window(*config.window("main"), nullptr).ok());
        }
        return *app;
    }

    // Gives the event names in the order they were sent and checks on the way that none carries a
    // payload. A test whose event has one, such as a deep link, must read app.emitted() itself.
    std::vector<std::string> emitted(HeadlessApp& app) const {
        std::vector<std::string> names;
        for (const auto& e : app.emitted()) {
            EXPECT_TRUE(e.payload.is_null()) << e.event;
            names.push_back(e.event);
        }
        return names;
    }

    // Not owned. Each call of make_app points it at the recorder of the newest application.
    ExitRecorder* exits_ = nullptr;
    // Collects output for the whole test, across every application the test makes. Checks after a
    // second make_app therefore look for a line among the earlier ones.
    base::console::Capture console_;
};

// ---------------------------------------------------------------- menu

struct Entry {
    std::string text;
    fw::MenuItem::Kind kind;
    std::string id;
    // Empty when the item has no shortcut.
    std::optional<fw::Accelerator> accelerator;
    // Lets ElementsAre compare whole entries, so one wrong field fails the row.
    bool operator==(const Entry&) const = default;
};

// Copies what can be compared out of the items. Being enabled is checked here and not stored, so a
// disabled item fails even when its text and id are right.
std::vector<Entry> entries(const fw::Submenu& sub) {
    std::vector<Entry> out;
    for (const auto& i : sub.items) {
        EXPECT_TRUE(i->is_enabled());
        out.push_back({i->text(), i->kind(), i->id(), i->accelerator()});
    }
    return out;
}

TEST_F(MenuTray, TheMenuBarOfMainHasTheFourMenusInOrder) {
    auto app = make_app();
    // The menu goes to the existing window "main", so the window has to be made first.
    ASSERT_TRUE(build_native_menu(app).ok());
    auto bar = app->window("main")->menu();
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->submenus.size(), 4u);
    using K = fw::MenuItem::Kind;
    const fw::Accelerator ctrl_q{true, false, false, false, "q"};
    const fw::Accelerator ctrl_shift_d{true, true, false, false, "d"};
    // Every menu and item has its mnemonic; nothing that does nothing here.
    EXPECT_EQ(bar->submenus[0].text, "&Tovrane");
    // Separators and predefined items have an empty id. The custom items' ids are what
    // choose_menu_item and the handlers go by.
    EXPECT_THAT(entries(bar->submenus[0]),
                ElementsAre(Entry{"&About Tovrane", K::Custom, "about-tovrane", {}}, Entry{"", K::Separator, "", {}},
                            Entry{"&Quit Tovrane", K::Custom, "app-quit", ctrl_q}));
    EXPECT_EQ(bar->submenus[1].text, "&Edit");
    EXPECT_THAT(entries(bar->submenus[1]),
                ElementsAre(Entry{"&Undo", K::Predefined, "", {}}, Entry{"&Redo", K::Predefined, "", {}},
                            Entry{"", K::Separator, "", {}}, Entry{"Cu&t", K::Predefined, "", {}},
                            Entry{"&Copy", K::Predefined, "", {}}, Entry{"&Paste", K::Predefined, "", {}},
                            Entry{"", K::Separator, "", {}}, Entry{"Select &All", K::Predefined, "", {}}));
    EXPECT_EQ(bar->submenus[2].text, "&Window");
    EXPECT_THAT(entries(bar->submenus[2]), ElementsAre(Entry{"Mi&nimize", K::Predefined, "", {}},
                                                       Entry{"&Close Window", K::Predefined, "", {}}));
    EXPECT_EQ(bar->submenus[3].text, "&Help");
    EXPECT_THAT(entries(bar->submenus[3]), ElementsAre(Entry{"&Documentation", K::Custom, "help-docs", ctrl_shift_d}));
    using P = fw::Predefined;
    // Entry does not hold the action, so a second pass collects it. Without it an item reading
    // "Cu&t" could be bound to Copy and still pass.
    std::vector<P> actions;
    for (const auto& sub : bar->submenus) {
        for (const auto& i : sub.items) {
            if (i->kind() == K::Predefined) actions.push_back(i->action());
        }
    }
    EXPECT_THAT(actions, ElementsAre(P::Undo, P::Redo, P::Cut, P::Copy, P::Paste,
                                     P::SelectAll, P::Minimize, P::CloseWindow));

    app->choose_menu_item("app-quit");
    // One line and one code show that the choice was handled once, not once per menu or window.
    EXPECT_EQ(console_.out_lines(), std::vector<std::string>{"📴 Exit requested"});
    EXPECT_EQ(exits_->codes, std::vector<int>{0});
}

TEST_F(MenuTray, WithoutMainTheMenuIsDroppedButItsHandlerWorks) {
    auto app = make_app(false);
    ASSERT_TRUE(build_native_menu(app).ok());
    // The handler belongs to the application and not to the window, so a choice still arrives with
    // no menu bar to hold the item.
    app->choose_menu_item("about-tovrane");
    const auto dialogs = app->dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "About Tovrane");
    EXPECT_EQ(dialogs[0].message, "Tovrane v0.6.17");
    EXPECT_EQ(dialogs[0].kind, fw::MessageDialog::Kind::Info);
}

TEST_F(MenuTray, AMenuThatCannotBeAttachedFailsAndRegistersNoHandler) {
    fw::headless::Options options;
    // Makes attaching the menu fail from the start, as the operation is listed before the window
    // is created.
    options.failing_operations = {{"set_menu", "menus are broken"}};
    auto app = make_app(true, options);
    EXPECT_EQ(build_native_menu(app).error(), "menus are broken");
    // Choosing the item now has no effect at all: attaching comes before registering, so a failed
    // build leaves no handler behind.
    app->choose_menu_item("app-quit");
    EXPECT_THAT(console_.lines(), IsEmpty());
    EXPECT_THAT(exits_->codes, IsEmpty());
}

TEST_F(MenuTray, DevReloadReloadsMainAndStartsItsNextPage) {
    {
        auto app = make_app();
        // Called directly, since the menu bar has no item with this id.
        on_menu_event(*app, {"dev-reload"});
        // The counter is shared by the whole process and may have been raised by other
        // applications, so the test compares a difference and not a fixed value.
        const auto before = PAGE_GENERATION.load();
        on_menu_event(*app, {"dev-reload"});
        EXPECT_EQ(PAGE_GENERATION.load(), before + 1);
        EXPECT_THAT(app->window("main")->operations(), Contains("reload"));
    }
    // Starts after the successful reloads, so it holds the records of the two failing cases.
    base::log::Capture log;
    auto without_main = make_app(false);
    on_menu_event(*without_main, {"dev-reload"});
    fw::headless::Options failing;
    failing.failing_operations = {{"reload", "the page is stuck"}};
    auto stuck = make_app(true, failing);
    on_menu_event(*stuck, {"dev-reload"});
    std::vector<std::string> menu_records;
    for (const auto& r : log.records()) {
        // Other parts of the program may log as well. Filtering by target keeps the exact list
        // below independent of them.
        if (r.target == "tovrane::menu") menu_records.push_back(r.message);
    }
    // Both failures are logged and nothing is thrown or returned: a missing window first, then a
    // window whose reload is refused, with the reason it gave.
    EXPECT_THAT(menu_records, ElementsAre("[menu] Reload requested but main window is missing",
                                          "[menu] Failed to reload main window: the page is stuck"));
}

// The user's desktop as GIO reads it: only what the test puts there.
class Documentation : public MenuTray {
protected:
    void SetUp() override {
        // A fresh directory for each test, so a browser installed by one cannot be found by the
        // next.
        dir_ = *platform::make_private_dir(fs::temp_directory_path(), "docs-");
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        // The directory "none" is never created. Pointing the system-wide search there hides the
        // browsers installed on the machine, which could otherwise open a real page or spoil the
        // test without a browser.
        setenv("XDG_DATA_DIRS", (dir_ / "none").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (dir_ / "none").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A browser that writes the address it was given to a file.
    fs::path install_browser() {
        // The path to wait for. It does not exist until the script has run.
        const fs::path opened = dir_ / "opened";
        const fs::path browser = dir_ / "browser";
        // The script writes to a temporary name and then renames it, so once the file exists its
        // content is complete. Streaming a path puts it in double quotes, which the shell reads as
        // one word, and printf adds no newline to the address.
        std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > " << opened << ".tmp && mv " << opened << ".tmp "
                               << opened << "\n";
        // A new file is not executable, and the desktop entry starts this one directly.
        fs::permissions(browser, fs::perms::owner_all);
        fs::create_directories(dir_ / "data" / "applications");
        // The entry claims the https scheme, and %u in Exec is where the address is put in. It
        // must lie in "applications" below the data directory to be found.
        std::ofstream(dir_ / "data" / "applications" / "browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << browser.string()
            << " %u\nMimeType=x-scheme-handler/https;\n";
        fs::create_directories(dir_ / "config");
        // Makes that entry the default for https, so the choice does not rest on which handler is
        // found first.
        std::ofstream(dir_ / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=browser.desktop;\n";
        return opened;
    }

    fs::path dir_;
};

TEST_F(Documentation, OpensTheDocumentationPageInTheDefaultBrowser) {
    // The browser has to be registered before the item is chosen, as the handler is looked up at
    // that point.
    const auto opened = install_browser();
    auto app = make_app();
    ASSERT_TRUE(build_native_menu(app).ok());
    app->choose_menu_item("help-docs");
    (void)test_support::wait_until([&] { return fs::exists(opened); }, std::chrono::seconds(10));
    // The result of the wait is not needed: if the time runs out the file is missing, the stream
    // reads as empty and the comparison fails.
    std::ifstream in(opened);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), DOCUMENTATION_URL);
    EXPECT_THAT(app->dialogs(), IsEmpty());
}

TEST_F(Documentation, WithoutABrowserAnErrorDialogSaysWhy) {
    auto app = make_app();
    ASSERT_TRUE(build_native_menu(app).ok());
    // No browser was installed and the search paths lead nowhere else, so the address has no
    // handler.
    app->choose_menu_item("help-docs");
    const auto dialogs = app->dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Tovrane CN");
    // Two layers each add their words. The end of the message comes from the system and may
    // differ, so the next check asks only that there is one.
    EXPECT_THAT(dialogs[0].message, ::testing::StartsWith("Failed to open documentation: Failed to open URL: "));
    EXPECT_GT(dialogs[0].message.size(), std::string("Failed to open documentation: Failed to open URL: ").size());
    EXPECT_EQ(dialogs[0].kind, fw::MessageDialog::Kind::Error);
}

// ---------------------------------------------------------------- tray

TEST_F(MenuTray, TheTrayCarriesTheIconTooltipAndThreeItems) {
    auto app = make_app();
    // The function for "quit" is handed in, so the tray does not decide itself how the program
    // ends.
    ASSERT_TRUE(build_tray(app, request_app_exit).ok());
    EXPECT_TRUE(TRAY_READY.load());
    auto tray = app->tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "main-tray");
    EXPECT_EQ(tray->tooltip, "Tovrane");
    // A left click must not open the menu, because it is the way to bring the window back.
    EXPECT_FALSE(tray->menu_on_left_click);
    EXPECT_EQ(tray->icon.rgba, app->config().default_window_icon->rgba);
    EXPECT_EQ(tray->icon.width, app->config().default_window_icon->width);
    std::vector<std::tuple<std::string, std::string, bool>> items;
    for (const auto& i : tray->menu) {
        EXPECT_FALSE(i->accelerator());
        items.emplace_back(i->id(), i->text(), i->is_enabled());
    }
    // The sleep item starts disabled and reads "off"; the other two can be used at once.
    EXPECT_THAT(items, ElementsAre(std::make_tuple("tray-show", "Show Tovrane", true),
                                   std::make_tuple("tray-prevent-sleep", "Prevent sleep: off", false),
                                   std::make_tuple("tray-quit", "Quit Tovrane", true)));
    // Compares pointers: the slot has to hold the very item shown in the menu, or a later change
    // of its text would not appear. The lock lasts for this statement, so it is free again when
    // build_tray needs it below.
    EXPECT_EQ(*lock_recovering(PREVENT_SLEEP_TRAY_ITEM(), "prevent sleep tray item"), tray->menu[1]);

    // A second tray keeps the first item in the slot.
    ASSERT_TRUE(build_tray(app, request_app_exit).ok());
    // Here tray is still the first one, so the second build made an item of its own but did not
    // replace the stored one.
    EXPECT_EQ(*lock_recovering(PREVENT_SLEEP_TRAY_ITEM(), "prevent sleep tray item"), tray->menu[1]);
}

TEST_F(MenuTray, WithoutAnIconOrATrayHostThereIsNoTray) {
    auto no_icon = make_app(true, {}, false);
    // A missing icon is an error; the tray is not built without a picture.
    EXPECT_EQ(build_tray(no_icon, request_app_exit).error(), "asset not found: default window icon");
    EXPECT_FALSE(no_icon->tray());
    // The flag may be set only once a tray exists. Set too early, it would announce a tray the
    // user could not use to bring a hidden window back.
    EXPECT_FALSE(TRAY_READY.load());
    // The item was made before the icon was missed.
    EXPECT_NE(*lock_recovering(PREVENT_SLEEP_TRAY_ITEM(), "prevent sleep tray item"), nullptr);

    auto no_host = make_app();
    // Must come before build_tray. This time the icon is there, so the failure comes from the last
    // step, creating the tray itself.
    no_host->fail_tray_creation("no system tray is available on this display");
    EXPECT_EQ(build_tray(no_host, request_app_exit).error(), "no system tray is available on this display");
    EXPECT_FALSE(TRAY_READY.load());
}

TEST_F(MenuTray, TrayItemsShowSignalAndQuitAndTheAppMenuIgnoresThem) {
    auto app = make_app();
    ASSERT_TRUE(build_native_menu(app).ok());
    // Both sets of handlers are now registered and each sees every menu choice, so each has to
    // ignore the ids of the other.
    ASSERT_TRUE(build_tray(app, request_app_exit).ok());
    // Hidden first, because a window already on screen would give no "desktop-window-restored"
    // event.
    ASSERT_TRUE(app->window("main")->hide().ok());

    app->choose_menu_item("tray-show");
    EXPECT_EQ(*app->window("main")->is_visible(), true);
    // The item is disabled in the tray, but a choice delivered here is still passed on. Nothing is
    // switched at this point; the pages are told about the click.
    app->choose_menu_item("tray-prevent-sleep");
    EXPECT_THAT(emitted(*app), ElementsAre("desktop-window-restored", "prevent-sleep-tray-clicked"));
    app->choose_menu_item("tray-quit");
    // One exit request: the application menu's handler does nothing with it.
    EXPECT_EQ(console_.out_lines(), std::vector<std::string>{"📴 Exit requested"});
    EXPECT_EQ(exits_->codes, std::vector<int>{0});
}

TEST_F(MenuTray, OnlyALeftClickReleasedOnTheIconShowsTheWindow) {
    using E = fw::TrayIconEvent;
    auto app = make_app();
    ASSERT_TRUE(build_tray(app, request_app_exit).ok());
    // Each differs from the accepted event in one or two parts: pressed instead of released,
    // another button, another kind. Acting on both press and release would show the window twice
    // for one click.
    const E ignored[] = {{E::Kind::Click, E::Button::Left, E::ButtonState::Down},
                         {E::Kind::Click, E::Button::Right, E::ButtonState::Up},
                         {E::Kind::Click, E::Button::Middle, E::ButtonState::Up},
                         {E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Down}};
    ASSERT_TRUE(app->window("main")->hide().ok());
    for (const auto& e : ignored) app->tray_icon_event(e);
    EXPECT_EQ(*app->window("main")->is_visible(), false);
    app->tray_icon_event({E::Kind::Click, E::Button::Left, E::ButtonState::Up});
    EXPECT_EQ(*app->window("main")->is_visible(), true);
    // Exactly one event in total, so the ignored ones did not send any either.
    EXPECT_THAT(emitted(*app), ElementsAre("desktop-window-restored"));
}

TEST_F(MenuTray, ShowMainWindowTellsThePagesOnlyWhenItWasOffScreen) {
    // Off screen means hidden or minimized. A window that is visible but minimized still counts,
    // as the last row shows.
    struct Case {
        bool visible;
        bool minimized;
        bool restored_event;
    } cases[] = {{false, false, true}, {true, false, false}, {true, true, true}};
    for (const auto& c : cases) {
        auto app = make_app();
        auto main = app->window("main");
        // The other rows rely on main being visible as soon as it is created.
        if (!c.visible) {
            ASSERT_TRUE(main->hide().ok());
        }
        // The third flag is the minimized state; the first two stay off.
        main->set_state(false, false, c.minimized);
        show_main_window(*app);
        EXPECT_EQ(*main->is_visible(), true);
        EXPECT_EQ(*main->is_minimized(), false);
        const auto ops = main->operations();
        // The same three calls come last in every row, whatever the state was. Focus comes after
        // the window is shown and restored. Only the tail is compared, since hide comes earlier in
        // the first row.
        EXPECT_THAT(std::vector<std::string>(ops.end() - 3, ops.end()), ElementsAre("show", "unminimize", "set_focus"));
        // Shown as a yes or no: an event was sent exactly when the row expects one.
        EXPECT_EQ(!app->emitted().empty(), c.restored_event) << c.visible << c.minimized;
    }
}

TEST_F(MenuTray, ShowMainWindowGoesOnPastFailuresAndNeedsMain) {
    fw::headless::Options options;
    // The query and the three steps all fail, so the test shows that no failure stops the ones
    // after it.
    options.failing_operations = {{"is_visible", "unknown"}, {"show", "no show"}, {"unminimize", "no restore"},
                                  {"set_focus", "no focus"}};
    auto app = make_app(true, options);
    show_main_window(*app);
    // The exact list has three lines: the failed visibility query is not among them.
    EXPECT_EQ(console_.err_lines(), (std::vector<std::string>{"⚠️  Failed to show main window: no show",
                                                             "⚠️  Failed to unminimize main window: no restore",
                                                             "⚠️  Failed to focus main window: no focus"}));
    // A failed query counts as off screen.
    EXPECT_THAT(emitted(*app), ElementsAre("desktop-window-restored"));

    auto without_main = make_app(false);
    show_main_window(*without_main);
    // The console still holds the three lines from the first application, hence Contains.
    EXPECT_THAT(console_.err_lines(), Contains("⚠️  show_main_window: no 'main' window to restore"));
    // Without the window nothing was restored, so the pages are not told that it was.
    EXPECT_THAT(without_main->emitted(), IsEmpty());
}

TEST_F(MenuTray, ASecondStartHandsItsLinksToThePagesAndShowsTheWindow) {
    auto app = make_app();
    ASSERT_TRUE(app->window("main")->hide().ok());
    // The arguments are those of the second process, with its program path first. The path is no
    // link and must not reach the pages.
    on_second_instance(*app, {"/usr/bin/tovrane", "tovrane://open?id=1"}, "/somewhere");
    // The order matters as well as the number: the link is sent before the window comes back. The
    // check is fatal because the lines below index into the list.
    ASSERT_EQ(app->emitted().size(), 2u);
    EXPECT_EQ(app->emitted()[0].event, "deep-link://new-url");
    EXPECT_EQ(app->emitted()[0].payload, Json::array({"tovrane://open?id=1"}));
    EXPECT_EQ(app->emitted()[1].event, "desktop-window-restored");
    EXPECT_EQ(*app->window("main")->is_visible(), true);

    // Without a link the window only comes forward.
    on_second_instance(*app, {"/usr/bin/tovrane"}, "/");
    // Still the two from before: no link means no link event, and a window already on screen gives
    // no restored event.
    EXPECT_EQ(app->emitted().size(), 2u);
    EXPECT_THAT(app->window("main")->operations().back(), "set_focus");
}

// ---------------------------------------------------------------- close

TEST_F(MenuTray, WithATrayClosingMainHidesItAndKeepsTheProgram) {
    auto app = make_app();
    ASSERT_TRUE(build_tray(app, request_app_exit).ok());
    auto main = app->window("main");
    // make_app does not connect the close handler, so each close test does it here. Without it
    // request_close would not reach the code under test.
    main->on_window_event(on_main_window_event(app));
    // False means that the close was prevented. The window is hidden and not destroyed, so the
    // tray can show it again.
    EXPECT_FALSE(main->request_close());
    EXPECT_FALSE(main->destroyed());
    EXPECT_EQ(*main->is_visible(), false);
    EXPECT_EQ(console_.out_lines(), std::vector<std::string>{"📴 Close requested: minimizing to tray"});
    EXPECT_THAT(emitted(*app), ElementsAre("desktop-window-hidden"));
    // The program goes on running: hiding must not lead to an exit request.
    EXPECT_THAT(exits_->codes, IsEmpty());
}

TEST_F(MenuTray, ClosingToTheTrayStaysPreventedWhenHidingOrTellingFails) {
    fw::headless::Options options;
    options.failing_operations = {{"hide", "cannot hide"}};
    auto app = make_app(true, options);
    ASSERT_TRUE(build_tray(app, request_app_exit).ok());
    auto main = app->window("main");
    main->on_window_event(on_main_window_event(app));
    // The close stays prevented even though the window could not be hidden. Letting it through
    // would destroy the window while the program is meant to live on in the tray.
    EXPECT_FALSE(main->request_close());
    EXPECT_EQ(console_.err_lines(), std::vector<std::string>{"⚠️  Failed to hide window: cannot hide"});
    // The pages are told although hiding failed, so the event reports the request and does not
    // prove that the window is gone.
    EXPECT_THAT(emitted(*app), ElementsAre("desktop-window-hidden"));

    // Pages that cannot be told: printed, nothing else.
    testing::EmitRecorder pages;
    pages.fail_emits("no pages");
    // The temporary application lives to the end of this statement, as long as its window is
    // needed. make_app has also moved exits_ to that application's recorder, so exits_ must not be
    // read after this line.
    handle_main_close_requested(pages, *make_app()->window("main"), false);
    on_tray_menu_event(pages, {"tray-prevent-sleep"}, request_app_exit);
    EXPECT_THAT(console_.err_lines(), Contains("⚠️  Failed to emit desktop-window-hidden: no pages"));
    // This failure goes to standard output, the one above to standard error, so each is looked for
    // in its own list.
    EXPECT_THAT(console_.out_lines(), Contains("⚠️ Failed to emit prevent-sleep-tray-clicked: no pages"));
    // Read from the recorder that stood in for the application: a failed emit must not turn into
    // an exit.
    EXPECT_THAT(pages.exit_codes(), IsEmpty());
}

TEST_F(MenuTray, WithoutATrayClosingMainClosesItAndAsksToExit) {
    auto app = make_app();
    // As in the program, main is not the last window.
    ASSERT_TRUE(app->create_window(*app->config().window("meeting-recording-overlay"), nullptr).ok());
    auto main = app->window("main");
    main->on_window_event(on_main_window_event(app));
    // True means that the close went through. No tray was built in this test, so a hidden window
    // could not be brought back.
    EXPECT_TRUE(main->request_close());
    EXPECT_TRUE(main->destroyed());
    EXPECT_EQ(console_.out_lines(), std::vector<std::string>{"📴 Exit requested"});
    // A single 0 is the handler's own request. The second window keeps the closing of main from
    // being the end of the last window, which might ask to exit by itself.
    EXPECT_EQ(exits_->codes, std::vector<int>{0});
}

}  // namespace
}  // namespace tovrane
