/*
 * Answers the set-up calls for services that are not built, and handles two events of the main
 * window. Functions without a status, and the plugin set-up, only log a warning, while the
 * deep-link, menu and tray functions return an error for the caller to deal with. The window
 * handlers do real work: a close request becomes an application exit, and the main window's
 * destruction advances the page generation.
 */
#include "src/pending_services.h"

#include <mutex>

#include "base/log.h"
#include "src/page_generation.h"

namespace tovrane {
namespace {

constexpr std::string_view TARGET = "tovrane";

}  // namespace

// Reports success, so the warning is the only sign that the plugin does nothing.
base::Status PendingPlugin::setup(const fw::AppHandlePtr& app) {
    (void)app;
    base::log::warn(TARGET, "[startup] The {} plugin is not built yet; it is registered without effect", name_);
    return {};
}

void register_notification_click_handler(const fw::AppHandlePtr& app) {
    (void)app;
    base::log::warn(TARGET, "[startup] Notification clicks are not built yet; no click handler registered");
}

base::Status register_deep_link_schemes(const fw::AppHandlePtr& app) {
    (void)app;
    return base::err("the deep-link plugin is not built yet");
}

void run_registry_prewarm(const fw::AppHandlePtr& app) {
    (void)app;
    base::log::warn("tovrane::meeting_audio_commands", "[MeetingMedia] Registry pre-warm not built yet; skipped");
}

void start_meeting_call_detector(const fw::AppHandlePtr& app) {
    (void)app;
    base::log::warn("tovrane::microphone_detection", "[MeetingCallDetection] Call detection is not built yet; not started");
}

void start_power_monitor() {
    base::log::warn("tovrane::power", "[startup] The wake-from-sleep gap detector is not built yet; not started");
}

base::Status build_native_menu(const fw::AppHandlePtr& app) {
    (void)app;
    return base::err("the native menu is not built yet");
}

base::Status build_tray(const fw::AppHandlePtr& app) {
    (void)app;
    return base::err("the tray is not built yet");
}

void handle_native_drag_drop(fw::Window& window, const fw::WindowEvent& event) {
    (void)window;
    (void)event;
    // Drag events can arrive in quick succession; the flag limits the warning to one per process.
    static std::once_flag said;
    std::call_once(said, [] { base::log::warn(TARGET, "[startup] Native drag-and-drop is not built yet"); });
}

fw::WindowEventHandler on_main_window_event(const fw::AppHandlePtr& app) {
    // Captures its own copy of the handle, because the handler outlives this call.
    return [app](fw::Window&, const fw::WindowEvent& event) {
        if (event.kind != fw::WindowEvent::Kind::CloseRequested) return;
        // The window's own close is held back and the whole application is asked to exit with code
        // 0 instead.
        event.prevent_close();
        app->request_exit(0);
    };
}

void on_run_event(fw::AppHandle& app, const fw::RunEvent& event) {
    (void)app;
    // Only the destruction of "main" counts; other windows and other events leave the generation
    // as it is.
    if (event.kind == fw::RunEvent::Kind::WindowEvent && event.label == "main" &&
        event.window_event.kind == fw::WindowEvent::Kind::Destroyed) {
        advance_page_generation();
    }
}

}  // namespace tovrane
