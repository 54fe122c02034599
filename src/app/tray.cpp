/*
 * Builds the tray icon with its menu and turns tray events into actions. build_tray puts the sleep
 * item into its shared slot, creates the tray and only then sets TRAY_READY, which tray_exists
 * reads together with whether the icon is shown at that moment. The "Show" item, a left click and
 * a second start of the program all end in show_main_window. Quitting goes through the callback
 * given to build_tray.
 */
#include "src/app/tray.h"

#include <algorithm>
#include <iterator>

#include "base/console.h"
#include "webview/plugins/deep_link.h"
#include "src/core/panic_guard.h"

namespace tovrane {

std::atomic<bool> TRAY_READY{false};

namespace {

// The slot keeps the first item it is given.
void fill_prevent_sleep_tray_item(const fw::MenuItemPtr& item) {
    auto guard = lock_recovering(PREVENT_SLEEP_TRAY_ITEM(), "prevent sleep tray item");
    if (!*guard) *guard = item;
}

// The name the installer gives the icon in the hicolor theme; hosts that
// read themes draw it at their own size.
constexpr const char* TRAY_ICON_NAME = "tovrane";
// The sizes panels draw tray icons at, for hosts that take the pixels.
constexpr std::uint32_t TRAY_ICON_SIZES[] = {22, 32, 48, 64};

// Filters by width alone and keeps the configured order: of icons 16, 32 and 128 wide only the 32
// one stays. The result may be empty; `tray.icon` is set separately.
std::vector<fw::Icon> tray_icon_sizes(const fw::AppConfig& config) {
    std::vector<fw::Icon> out;
    for (const auto& icon : config.icon_sizes) {
        if (std::find(std::begin(TRAY_ICON_SIZES), std::end(TRAY_ICON_SIZES), icon.width) != std::end(TRAY_ICON_SIZES)) {
            out.push_back(icon);
        }
    }
    return out;
}

}  // namespace

base::Status build_tray(const fw::AppHandlePtr& app, ExitRequest request_exit) {
    auto show = fw::MenuItem::custom("tray-show", "Show Tovrane", true);
    if (!show) return base::err(show.error());
    auto prevent_sleep = fw::MenuItem::custom("tray-prevent-sleep", "Prevent sleep: off", false);
    if (!prevent_sleep) return base::err(prevent_sleep.error());
    auto quit = fw::MenuItem::custom("tray-quit", "Quit Tovrane", true);
    if (!quit) return base::err(quit.error());
    std::vector<fw::MenuItemPtr> menu{*show, *prevent_sleep, *quit};
    // Filled before the tray is created, so the item is in its slot by the time a click can
    // arrive.
    fill_prevent_sleep_tray_item(*prevent_sleep);

    const auto& icon = app->config().default_window_icon;
    if (!icon) return base::err("asset not found: default window icon");

    fw::TrayConfig tray;
    tray.id = MAIN_TRAY_ID;
    tray.icon = *icon;
    tray.icon_sizes = tray_icon_sizes(app->config());
    tray.icon_name = TRAY_ICON_NAME;
    tray.tooltip = "Tovrane";
    tray.menu = std::move(menu);
    tray.menu_on_left_click = false;
    // The callback takes over the exit request, because the parameter is gone when the user
    // clicks.
    tray.on_menu_event = [request_exit = std::move(request_exit)](fw::AppHandle& handle, const fw::MenuEvent& event) {
        on_tray_menu_event(handle, event, request_exit);
    };
    tray.on_icon_event = on_tray_icon_event;
    tray.on_host_change = on_tray_host_change;
    if (auto st = app->create_tray(std::move(tray)); !st) return st;
    // Set only after create_tray succeeded; every earlier return leaves it as it was.
    TRAY_READY.store(true);
    return {};
}

// The flag is tested first, so the application is not asked about a tray that was not built. The
// second test is made anew on each call, since a tray host can come and go while the program runs.
bool tray_exists(fw::AppHandle& app) { return TRAY_READY.load() && app.tray_shown(MAIN_TRAY_ID); }

void on_tray_menu_event(fw::AppHandle& app, const fw::MenuEvent& event, const ExitRequest& request_exit) {
    if (event.id == "tray-show") {
        show_main_window(app);
    } else if (event.id == "tray-prevent-sleep") {
        // The click changes no sleep setting here; it is only passed on as an event without data.
        if (auto st = app.emit("prevent-sleep-tray-clicked", nullptr); !st) {
            base::console::outf("⚠️ Failed to emit prevent-sleep-tray-clicked: {}", st.error());
        }
    } else if (event.id == "tray-quit") {
        // Calling an empty std::function would throw, so an absent exit request makes the item do
        // nothing.
        if (request_exit) request_exit(app);
    }
}

void on_tray_host_change(fw::AppHandle&, bool shown) {
    base::console::out(shown ? "🔔 A tray shows the icon: closing the window hides it to the tray"
                             : "🔕 No tray shows the icon: closing the window ends the program");
}

void on_tray_icon_event(fw::AppHandle& app, const fw::TrayIconEvent& event) {
    // Acting on the release alone keeps one click, a press and a release, from showing the window
    // twice.
    if (event.kind == fw::TrayIconEvent::Kind::Click && event.button == fw::TrayIconEvent::Button::Left &&
        event.state == fw::TrayIconEvent::ButtonState::Up) {
        show_main_window(app);
    }
}

void on_second_instance(fw::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
    (void)cwd;
    if (auto* deep_link = dynamic_cast<fw::DeepLinkPlugin*>(app.plugin("deep-link"))) {
        deep_link->handle_cli_arguments(args);
    }
    // Runs whether or not there was a deep link plugin, so a plain second start still brings the
    // window forward.
    show_main_window(app);
}

}  // namespace tovrane
