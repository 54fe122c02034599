#include "src/core/main_window.h"

#include "base/console.h"

namespace tovrane {
namespace {

bool on_screen(fw::Window& window) {
    auto visible = window.is_visible();
    if (!visible || !*visible) return false;
    auto minimized = window.is_minimized();
    return minimized && !*minimized;
}

}  // namespace

void show_main_window(fw::AppHandle& app) {
    auto main = app.get_window("main");
    if (!main) {
        base::console::err("⚠️  show_main_window: no 'main' window to restore");
        return;
    }
    const bool was_on_screen = on_screen(*main);
    if (auto st = main->show(); !st) base::console::errf("⚠️  Failed to show main window: {}", st.error());
    if (auto st = main->unminimize(); !st) base::console::errf("⚠️  Failed to unminimize main window: {}", st.error());
    if (auto st = main->set_focus(); !st) base::console::errf("⚠️  Failed to focus main window: {}", st.error());
    if (was_on_screen) return;
    if (auto st = app.emit("desktop-window-restored", nullptr); !st) {
        base::console::errf("⚠️  Failed to emit desktop-window-restored: {}", st.error());
    }
}

}  // namespace tovrane
