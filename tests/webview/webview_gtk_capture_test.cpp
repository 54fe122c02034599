// The GTK backend's parts that screen captures and the folder picker use,
// on the test display with a window manager: keeping a window out of a
// capture (unmapped, then mapped back where it was) and the folder chooser
// (its answers are covered on the headless layer).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "webview/gtk/gtk_app.h"
#include "platform/files/private_files.h"
#include "tests/support/fixture_server.h"
#include "tests/support/gtk_run.h"
// Xlib's macros clash with other headers: it comes last.
#include "tests/support/desktop_session.h"

namespace {

using test_support::wait_until;

// Checks on a live display that a window can be taken out of captures and put back in place, and
// that the folder, question and file dialogs answer with what was typed into them. A test opens
// its DesktopSession first, then gives run_gtk_app a config and a driver lambda that works on the
// app through its handle. Window changes are polled with wait_until, since the X server and the
// window manager apply them later. A dialog's answer goes from its callback through a shared
// promise to a future, on which the driver waits with a time limit.
fw::AppConfig one_window() {
    fw::AppConfig config;
    config.identifier = "org.example.fwgtkcapture";
    fw::WindowConfig w;
    w.label = "main";
    w.title = "capture test main";
    w.width = 400;
    w.height = 300;
    config.windows = {w};
    return config;
}

// Asks the X server itself, over a connection opened for this one call. The -1 for a missing
// display or a failed query differs from IsUnmapped (0) and IsViewable (2), so a failure cannot
// pass for either state.
int map_state(unsigned long id) {
    test_support::XDisplay x;
    XWindowAttributes attrs{};
    if (!x.ok() || !XGetWindowAttributes(x.get(), id, &attrs)) return -1;
    return attrs.map_state;
}

TEST(GtkCaptureExclusion, UnmapsTheWindowAndMapsItBackWhereItWas) {
    test_support::DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    test_support::run_gtk_app(fw::Builder{}, one_window(), [](const fw::AppHandlePtr& app) {
        auto main = app->get_window("main");
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(main->set_position({200, 150}).ok());
        ASSERT_TRUE(wait_until([&] { return main->outer_position().value_or({}) == fw::PhysicalPosition{200, 150}; }));
        // The id is read while the window is mapped and used again after the hiding, so the test
        // also requires that the same X window comes back.
        const auto id = fw::gtk::x11_window_id(*main);
        ASSERT_TRUE(id.has_value());
        // The fallback is the opposite of the expected answer, here and below, so an error result
        // fails the check.
        EXPECT_FALSE(main->excluded_from_capture().value_or(true));

        ASSERT_TRUE(main->set_excluded_from_capture(true).ok());
        EXPECT_TRUE(main->excluded_from_capture().value_or(false));
        // map_state uses another connection, and X keeps requests in order within one connection
        // only. Without this sync the query could overtake the unmapping, which is checked once
        // and not polled.
        EXPECT_TRUE(app->sync_display().ok());
        EXPECT_EQ(map_state(*id), IsUnmapped);

        ASSERT_TRUE(main->set_excluded_from_capture(false).ok());
        EXPECT_TRUE(wait_until([&] { return map_state(*id) == IsViewable; }));
        // A window manager may place a newly mapped window afresh, so being viewable again does
        // not prove that the position survived.
        EXPECT_TRUE(wait_until([&] { return main->outer_position().value_or({}) == fw::PhysicalPosition{200, 150}; }));
        EXPECT_FALSE(main->excluded_from_capture().value_or(true));
        auto monitor = main->current_monitor();
        ASSERT_TRUE(monitor.ok());
        ASSERT_TRUE(monitor->has_value());
        EXPECT_GT((*monitor)->size.width, 0u);
    });
}

// The folder chooser the folder picker opens carries the product's name,
// not the toolkit's fallback (the lower-case program name).
TEST(GtkFolderChooser, CarriesTheProductNameAndEscapeAnswersNone) {
    test_support::DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    auto config = one_window();
    config.product_name = "Capture Test Product";

    test_support::run_gtk_app(fw::Builder{}, config, [&](const fw::AppHandlePtr& app) {
        // Shared ownership keeps the promise alive for the callback even if a failed ASSERT leaves
        // the driver early.
        auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
        auto cancelled = answer->get_future();
        app->pick_folder([answer](std::optional<std::string> path) { answer->set_value(std::move(path)); });
        test_support::XDisplay x;
        ASSERT_TRUE(x.ok());
        std::optional<::Window> chooser;
        // The window can exist before it is on the screen, where keys would miss it, so the wait
        // needs both the title and the viewable state.
        ASSERT_TRUE(wait_until([&] {
            chooser = x.find_window(getpid(), "Capture Test Product");
            return chooser && x.viewable(*chooser);
        }));
        ASSERT_TRUE(test_support::press_keys_in(*chooser, "Escape"));
        // A bare get() would hang the test if the callback never ran.
        ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(cancelled.get(), std::nullopt);
    });
}

TEST(GtkDialogs, QuestionsAnswerTheirButtonAndTheChooserItsFiles) {
    test_support::DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    auto made = platform::make_private_dir(std::filesystem::temp_directory_path(), "fw-dialogs-");
    ASSERT_TRUE(made.ok());
    const std::filesystem::path dir = *made;
    std::ofstream(dir / "notes.txt") << "x";

    test_support::run_gtk_app(fw::Builder{}, one_window(), [&](const fw::AppHandlePtr& app) {
        using Button = base::Result<std::optional<std::size_t>>;
        // Returns at once, so the driver can press keys while the dialog is open. A promise can be
        // set once, hence a new one per question.
        auto ask = [&] {
            auto answer = std::make_shared<std::promise<Button>>();
            auto future = answer->get_future();
            fw::QuestionDialog question{{"Question", "Keep it?", fw::MessageDialog::Kind::Warning},
                                        {"_No", "_Yes"},
                                        std::string("main")};
            app->ask(question, [answer](Button b) { answer->set_value(std::move(b)); });
            return future;
        };
        // Enter takes the default, the rightmost button; Escape closes the
        // dialog without a button.
        auto accepted = ask();
        const ::Window first = test_support::wait_for_active_dialog(getpid());
        ASSERT_NE(first, 0UL);
        ASSERT_TRUE(test_support::xdotool({"key", "Return"}));
        ASSERT_EQ(accepted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // The answer is the button's index in the list: "_No" is 0 and "_Yes" is 1.
        EXPECT_EQ(accepted.get().value(), std::optional<std::size_t>(1));
        auto closed = ask();
        // The first dialog's id is passed along so that it is not taken for the new one.
        const ::Window second = test_support::wait_for_active_dialog(getpid(), first);
        ASSERT_NE(second, 0UL);
        ASSERT_TRUE(test_support::xdotool({"key", "Escape"}));
        ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(closed.get().value(), std::nullopt);

        // The chooser starts on the given file; Enter takes it.
        using Files = base::Result<std::optional<std::vector<std::string>>>;
        auto files = std::make_shared<std::promise<Files>>();
        auto chosen = files->get_future();
        fw::FileDialog dialog;
        dialog.title = "Pick notes";
        dialog.default_path = (dir / "notes.txt").string();
        // The upper-case "TXT" against "notes.txt" tries a filter that differs from the file in
        // case.
        dialog.filters = {{"Text", {"TXT"}}};
        dialog.parent = "main";
        app->choose_files(dialog, [files](Files f) { files->set_value(std::move(f)); });
        ASSERT_NE(test_support::wait_for_active_dialog(getpid(), second), 0UL);
        // The chooser lists its folder after it shows: until the file is
        // selected there, Enter opens nothing and the chooser stays.
        for (int i = 0; i < 10 && chosen.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
            ASSERT_TRUE(test_support::xdotool({"key", "Return"}));
            (void)chosen.wait_for(std::chrono::seconds(3));
        }
        ASSERT_EQ(chosen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(chosen.get().value(), std::optional<std::vector<std::string>>({(dir / "notes.txt").string()}));
    });
    // A failed ASSERT inside the driver returns from the lambda alone, so the folder is still
    // removed here.
    std::filesystem::remove_all(dir);
}

}  // namespace
