/*
 * Runs the start-up steps in order on the calling thread and leaves starting the server and
 * waiting for it to two detached threads. Those threads report a failure through
 * node::set_startup_error, as setup_app may have returned by then. Failures on the calling thread
 * differ in weight: a missing window "main" ends the set-up with an error, a required thread that
 * cannot be spawned panics, and a failed menu or tray only prints a warning.
 */
#include "src/app/setup.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/json.h"
#include "base/log.h"
#include "base/panic.h"
#include "webview/plugins/deep_link.h"
#include "platform/process/thread.h"
#include "src/app/exit_sequence.h"
#include "src/app/menu.h"
#include "src/node/port.h"
#include "src/node/production_start.h"
#include "src/node/settings.h"
#include "src/power/gap_detector.h"
#include "src/node/status.h"
#include "src/core/panic_guard.h"
#include "src/services/notifications.h"
#include "src/core/startup_metrics.h"
#include "src/recording/microphone_detection.h"
#include "src/recording/registry_prewarm.h"
#include "src/app/tray.h"
#include "src/app/window_geometry.h"
#include "src/update/relaunch.h"

namespace tovrane {
namespace {

// Gives a failure the same one-line JSON form as the geometry reports, with the event name telling
// the two failing steps apart.
void print_geometry_failure(const std::string& error, const char* event) {
    base::json::Json line = base::json::Json::object();
    line["error"] = error;
    line["event"] = event;
    print_geometry_line(line);
}

// Tries the correction first and the default placement only when that returns an error. An
// unchanged window leaves no phase record; the other outcomes record "corrected", "fallback" or
// "failed". None of them stops the start-up.
void check_main_window_geometry(const fw::AppHandlePtr& app, fw::Window& main) {
    auto checked = window_geometry_check(main, *app);
    if (checked) {
        if (*checked == GeometryCheck::Corrected) record_startup_phase("main_window_geometry", "corrected");
        return;
    }
    print_geometry_failure(checked.error(), "main_window_geometry_check_failed");
    if (auto fallback = apply_safe_default_geometry(main, *app); fallback) {
        record_startup_phase("main_window_geometry", "fallback");
    } else {
        record_startup_phase("main_window_geometry", "failed");
        print_geometry_failure(fallback.error(), "main_window_geometry_fallback_failed");
    }
}

// Makes this program the user's handler of its URL schemes. The program
// runs the same without it, so a failure is dropped.
void register_deep_link_schemes(const fw::AppHandlePtr& app) {
    if (auto* deep_link = dynamic_cast<fw::DeepLinkPlugin*>(app->plugin("deep-link"))) {
        (void)deep_link->register_schemes();
    }
}

// Starts a thread both start-up roads need; without it the program cannot
// start.
void start_required_thread(const char* what, std::function<void()> body) {
    // Only a failed spawn panics here; what goes wrong inside the body is for the body to report.
    auto thread = platform::spawn_thread({}, std::move(body));
    if (!thread) base::panic(fmt::format("failed to spawn the {}: {}", what, thread.error()));
    // Nobody joins the thread, so the body must own whatever it uses.
    thread->detach();
}

}  // namespace

// `options` may be a temporary that ends with the call, so the callbacks and threads below capture
// copies of its fields and of the handle, never references to them.
base::Status setup_app(const fw::AppHandlePtr& app, const SetupOptions& options) {
    record_startup_phase("shell_setup", "started");
    if (auto st = start_main_window_on_loading_page(app, options.server_port); !st) return st;
    record_startup_phase("main_window_created", "completed");

    register_notification_click_handler(app);
    register_deep_link_schemes(app);
    update::start_removing_older_versions();
    node::store_app_handle(app);
    // Installed before the server start thread runs, so that a server lost right after its start
    // already finds the handler.
    node::set_server_lost_handler([app, navigation = options.navigation, port = options.server_port](
                                      const std::string& status) { leave_server_origin(app, status, navigation, port); });

    start_registry_prewarm(app);
    start_required_thread("server start thread", [app, start = options.start_server] {
        // An empty `start_server` selects the production start, whose error becomes the start-up
        // error; a given one has to report its own failures.
        if (start) {
            start(app);
        } else if (auto st = node::start_production_sidecar("production sidecar start thread", app); !st) {
            node::set_startup_error(st.error());
        }
    });

    if (auto main = app->get_window("main")) {
        check_main_window_geometry(app, *main);
        main->on_window_event(on_main_window_event(app));
    }

    start_required_thread("navigation thread",
                          [app, navigation = options.navigation, port = options.server_port] {
                              // wait_and_navigate returns nothing, so the status carries only what
                              // the guard caught.
                              auto st = run_guarded("wait_and_navigate thread",
                                                    [&] { wait_and_navigate(app, navigation, port); });
                              if (!st) node::set_startup_error(st.error());
                          });

    if (auto st = build_native_menu(app); !st) {
        base::console::errf("⚠️  Warning: Failed to build native menu: {}", st.error());
    }
    start_meeting_call_detector(app);
    // On failure TRAY_READY stays false and tray_exists answers no, which is why the warning
    // speaks of the window close.
    if (auto st = build_tray(app, request_app_exit); !st) {
        base::console::errf(
            "⚠️  Warning: Failed to build system tray: {}. Window close will exit the app instead of minimizing.",
            st.error());
    }
    power::GapDetectorSettings power_settings;
    // Wakes are told to our own server alone, never to whoever else took
    // the port.
    power_settings.server_is_ours = [] { return node::server_port_holder() == node::PortHolder::OurServer; };
    power::start_power_monitor(node::SERVER_PORT, std::move(power_settings));
    record_startup_phase("shell_setup", "completed");
    return {};
}

}  // namespace tovrane
