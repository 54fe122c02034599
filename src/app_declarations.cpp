/*
 * Builds the fixed configuration the framework starts from: the identity, two windows and the
 * plugin settings. The main window is only declared here and created later, while the overlay is
 * created at start-up but stays hidden until other code shows it.
 */
#include "src/app_declarations.h"

namespace tovrane {
namespace {

fw::WindowConfig main_window() {
    fw::WindowConfig w;
    // capture_composer_screenshot finds the window by this label, so a rename here must be made
    // there too.
    w.label = "main";
    w.url = "about:blank";
    w.title = "Tovrane";
    w.create = false;  // the set-up hook creates it on the loading page
    w.width = 1280;
    w.height = 800;
    // Logical pixels, equal to min_width and min_height in GeometryLimits; keep the two in step.
    // At scale 1.5 this is 1152 by 900 physical pixels.
    w.min_size = fw::LogicalSize{768, 600};
    w.center = false;
    w.resizable = true;
    w.maximizable = true;
    w.minimizable = true;
    w.closable = true;
    w.focus = true;
    w.transparent = false;
    w.visible = true;
    w.decorations = true;
    w.shadow = true;
    w.drag_drop_enabled = true;
    return w;
}

fw::WindowConfig overlay_window() {
    fw::WindowConfig w;
    w.label = "meeting-recording-overlay";
    w.url = "about:blank";
    w.title = "Tovrane Meeting Recording";
    w.create = true;
    w.width = 540;
    w.height = 150;
    w.center = true;
    w.resizable = false;
    w.maximizable = false;
    w.minimizable = true;
    w.closable = false;
    // Together with the hidden start, this leaves the focus with the main window.
    w.focus = false;
    w.transparent = true;
    w.visible = false;
    w.decorations = false;
    w.always_on_top = true;
    w.visible_on_all_workspaces = true;
    w.skip_taskbar = true;
    w.shadow = false;
    w.drag_drop_enabled = false;
    return w;
}

}  // namespace

fw::AppConfig app_declarations() {
    fw::AppConfig config;
    config.product_name = "Tovrane CN";
    config.version = TOVRANE_VERSION;
    config.identifier = "com.tovrane.desktop";
    config.windows = {main_window(), overlay_window()};
    config.plugins = base::json::Json::object();
    config.plugins["deep-link"] = {{"desktop", {{"schemes", {"tovrane"}}}}};
    config.plugins["fs"] = base::json::Json::object();
    config.plugins["shell"] = {{"open", true}};
    return config;
}

}  // namespace tovrane
