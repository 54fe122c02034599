/*
 * Builds the menu bar for window "main" and answers its clicks. A custom item gets an id string
 * when it is made, and on_menu_event compares that id to choose the action, so an id changed in
 * one place must be changed in the other. Predefined items are made without an id here and have no
 * branch in the handler. The handler returns nothing, so a failed action ends in a dialog or a log
 * record.
 */
#include "src/app/menu.h"

#include <fmt/format.h>

#include "base/version.h"
#include "base/log.h"
#include "src/app/exit_sequence.h"
#include "src/core/panic_guard.h"
#include "src/services/shell_bridge.h"

namespace tovrane {
namespace {

constexpr std::string_view LOG_TARGET = "tovrane::menu";

using fw::MenuItem;
using fw::Predefined;

void show_dialog(fw::AppHandle& app, std::string title, std::string message, fw::MessageDialog::Kind kind) {
    // The dialog is the report; there is nowhere further to tell of a
    // dialog that cannot be shown.
    (void)app.show_message_dialog({std::move(title), std::move(message), kind});
}

void open_documentation(fw::AppHandle& app) {
    // There is no caller to hand an error to, so its text goes into a dialog; success stays
    // silent.
    auto opened = run_guarded("open_url_custom", [] { return open_url_custom(DOCUMENTATION_URL); });
    if (opened) return;
    show_dialog(app, app.config().product_name, fmt::format("Failed to open documentation: {}", opened.error()),
                fw::MessageDialog::Kind::Error);
}

void reload_main_window(fw::AppHandle& app) {
    // Looked up at each request instead of being kept, so a window that is gone gives a warning
    // and no use of an old handle.
    auto main = app.get_webview("main");
    if (!main) {
        base::log::warn(LOG_TARGET, "[menu] Reload requested but main window is missing");
        return;
    }
    if (auto st = main->reload(); !st) base::log::warn(LOG_TARGET, "[menu] Failed to reload main window: {}", st.error());
}

}  // namespace

base::Status build_native_menu(const fw::AppHandlePtr& app) {
    // "&" marks each text's mnemonic. The menus hold only what works here:
    // hiding the application or the others belongs to other desktops.
    auto docs = MenuItem::custom("help-docs", "&Documentation", true, "CmdOrCtrl+Shift+D");
    // Making a custom item can fail, and such a failure returns before the window or the handler
    // is touched.
    if (!docs) return base::err(docs.error());
    fw::Submenu help{"&Help", {*docs}};

    auto about = MenuItem::custom("about-tovrane", "&About Tovrane", true);
    if (!about) return base::err(about.error());
    auto quit = MenuItem::custom("app-quit", "&Quit Tovrane", true, "CmdOrCtrl+Q");
    if (!quit) return base::err(quit.error());
    fw::Submenu application{"&Tovrane", {*about, MenuItem::separator(), *quit}};

    fw::Submenu edit{"&Edit",
                     {MenuItem::predefined(Predefined::Undo, "&Undo"), MenuItem::predefined(Predefined::Redo, "&Redo"),
                      MenuItem::separator(), MenuItem::predefined(Predefined::Cut, "Cu&t"),
                      MenuItem::predefined(Predefined::Copy, "&Copy"), MenuItem::predefined(Predefined::Paste, "&Paste"),
                      MenuItem::separator(), MenuItem::predefined(Predefined::SelectAll, "Select &All")}};
    fw::Submenu window{"&Window",
                       {MenuItem::predefined(Predefined::Minimize, "Mi&nimize"),
                        MenuItem::predefined(Predefined::CloseWindow, "&Close Window")}};

    auto bar = std::make_shared<const fw::MenuBar>(fw::MenuBar{{application, edit, window, help}});
    // Without the window the bar is dropped at the end of this function, and the handler is
    // registered all the same.
    if (auto main = app->get_window("main")) {
        if (auto st = main->set_menu(bar); !st) return st;
    }
    // Stays after set_menu, whose failure returns above: registered earlier, the handler would
    // remain behind a reported failure.
    app->on_menu_event(on_menu_event);
    return {};
}

void on_menu_event(fw::AppHandle& app, const fw::MenuEvent& event) {
    if (event.id == "app-quit") {
        request_app_exit(app);
    } else if (event.id == "help-docs") {
        open_documentation(app);
    } else if (event.id == "about-tovrane") {
        show_dialog(app, "About Tovrane", fmt::format("Tovrane v{}", base::version()), fw::MessageDialog::Kind::Info);
    } else if (event.id == "dev-reload") {
        reload_main_window(app);
    }
}

}  // namespace tovrane
