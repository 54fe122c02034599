// The web-view layer on GTK 3 and WebKitGTK 4.1. Only this backend includes
// the toolkit's headers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webview/app.h"

namespace fw::gtk {

// Opens the display and builds the application; fails when there is no
// display or a plugin fails to set up. Call on the thread that will run it.
base::Result<std::unique_ptr<App>> build(Builder builder, AppConfig config);

// Opens the display the windows go to (X11, through XWayland in a Wayland
// session). Fails with one line naming what is missing.
base::Status open_display();

// Runs `script` in the window's page and returns its value as JSON text.
// For tests and diagnostics; call from a thread other than the main one.
base::Result<std::string> eval_with_result(Window& window, const std::string& script,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));

// Where the application's tray icon sits on the screen, once a tray host
// shows it.
struct TrayArea {
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<TrayArea> tray_icon_area(AppHandle& app);

// The texts of the window's shown menu bar, depth first: a top entry as
// "File", an entry of its submenu as "File/Open" (separators left out).
// Fails when the window shows no menu bar.
base::Result<std::vector<std::string>> menu_bar_texts(Window& window);

// The X11 id of the window's top-level window, once it is realized.
std::optional<unsigned long> x11_window_id(Window& window);

}  // namespace fw::gtk
