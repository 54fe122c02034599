/*
 * Turns quits, window closes and signals into one ordered exit. A request reaching the run loop is
 * held while a detached worker flushes the pages and stops the background services; the worker
 * then asks again, and this time the request passes. When the loop ends, a fast shutdown fills in
 * if none has completed, and a relaunch comes last. Two atomic flags carry the state between the
 * main loop and the workers: one lets a single caller do the stopping, the other opens the way
 * out.
 */
#include "src/app/exit_sequence.h"

#include <signal.h>

#include <fmt/format.h>

#include "base/console.h"
#include "base/log.h"
#include "base/panic.h"
#include "platform/process/process_info.h"
#include "platform/process/thread.h"
#include "src/core/own_server.h"
#include "src/node/port.h"
#include "src/node/process_cleanup.h"
#include "src/node/settings.h"
#include "src/app/loading_page.h"
#include "src/app/page_generation.h"
#include "src/power/prevent_sleep.h"
#include "src/recording/active_recording.h"
#include "src/app/tray.h"
#include "src/update/relaunch.h"

namespace tovrane {

std::atomic<bool> SHUTDOWN_STARTED{false};
std::atomic<bool> SHUTDOWN_COMPLETE{false};

namespace {

// Set by the first exit request of any kind.
std::atomic<bool> EXIT_REQUESTED{false};

const char* signal_name(int signo) {
    switch (signo) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

}  // namespace

std::string scheduler_stop_url() { return own_server_url(node::SERVER_PORT, SCHEDULER_STOP_PATH); }

// Blocks the calling thread for up to `timeout`. The outcome is only printed, not returned, so the
// shutdown goes on to end the Node.js server either way.
void stop_local_scheduler(std::chrono::milliseconds timeout) {
    // An empty POST, bounded as a whole; the body of the answer is not read.
    const auto answered = post_to_own_server({node::SERVER_PORT, SCHEDULER_STOP_PATH, std::nullopt, timeout});
    if (!answered) {
        const auto& failure = answered.error();
        if (failure.stage == OwnServerError::Stage::Client) {
            base::console::outf("⚠️ Failed to build HTTP client for scheduler stop: {}", failure.text);
        } else {
            base::console::outf("⚠️ Failed to stop scheduler via API: error sending request for url ({}): {}",
                                scheduler_stop_url(), failure.text);
        }
        return;
    }
    const long status = *answered;
    // Any 2xx counts as stopped, so 204 prints the success line while 302 or 500 prints the
    // warning.
    if (status >= 200 && status <= 299) {
        base::console::out("✅ Local scheduler stopped via API");
    } else {
        base::console::outf("⚠️ Scheduler stop returned status: {}", status);
    }
}

void shutdown_background_services(bool fast, const ShutdownTimings& timings) {
    bool expected = false;
    // The exchange succeeds for one caller even when several workers arrive together; the others
    // skip the whole block without waiting for it.
    if (SHUTDOWN_STARTED.compare_exchange_strong(expected, true)) {
        base::console::out("📴 Shutting down background services...");
        // Whatever recording is active, whichever page started it.
        stop_active_recording(false, 0, fast ? timings.fast_recording_wait : timings.recording_wait);
        base::console::out("📴 Releasing power management resources...");
        power::release_prevent_sleep_on_exit();
        // Only a listener confirmed to be our server child hears the stop;
        // another user's program, or one we cannot confirm, gets nothing.
        if (fast || node::server_port_holder() != node::PortHolder::OurServer) {
            base::console::out("📴 Skipping scheduler stop; terminating the sidecar directly.");
        } else {
            base::console::out("📴 Stopping scheduler...");
            stop_local_scheduler(timings.scheduler_timeout);
        }
        // Must come after the scheduler stop, which needs the server still listening to answer it.
        base::console::out("📴 Cleaning up Node.js process...");
        node::cleanup_node_process();
        base::console::out("📴 Background service shutdown complete.");
    }
    // Outside the block on purpose: a second call sets this while the first may still be cleaning
    // up, which is what lets a second quit through.
    SHUTDOWN_COMPLETE.store(true);
}

void request_app_exit(fw::AppHandle& app) {
    // Set before the request goes out, so a signal handled from here on joins this exit instead of
    // starting another.
    EXIT_REQUESTED.store(true);
    base::console::out("📴 Exit requested");
    app.request_exit(0);
}

void on_exit_signal(fw::AppHandle& app, int signo) {
    // Main loop only: no other thread counts signals.
    static int seen = 0;
    // The first signal counts even when a quit is already running, so Quit followed by two
    // SIGTERMs ends at the second. The code is then 128 + 15 = 143, or 130 for SIGINT.
    if (++seen > 1) {
        base::console::outf("📴 {} during the exit: ending now", signal_name(signo));
        platform::exit_process(128 + signo);
    }
    // The second flag covers an exit that reached the run loop without `request_app_exit`, once
    // its shutdown has begun.
    if (EXIT_REQUESTED.load() || SHUTDOWN_STARTED.load()) {
        // A quit or close already runs the sequence; it goes on.
        base::console::outf("📴 {} received during the exit", signal_name(signo));
        return;
    }
    base::console::outf("📴 {} received", signal_name(signo));
    request_app_exit(app);
}

// The worker is detached, so it captures the shared handle and the timings by value; references
// could dangle after this returns.
bool hold_exit_request(const std::shared_ptr<fw::AppHandle>& app, const ExitTimings& timings) {
    if (SHUTDOWN_COMPLETE.load()) return false;
    // Every held request gets a worker of its own: a second quit during a
    // running shutdown must end the program without waiting for the first.
    auto worker = platform::spawn_thread({}, [app, timings] { run_exit_request(*app, false, timings); });
    if (!worker) base::panic(fmt::format("failed to spawn thread: {}", worker.error()));
    worker->detach();
    return true;
}

void run_exit_request(fw::AppHandle& app, bool fast, const ExitTimings& timings) {
    flush_usage_before_exit(app, timings.flush);
    shutdown_background_services(fast, timings.shutdown);
    // Comes back through `hold_exit_request`, which now returns false. Asked before the shutdown,
    // it would be held again and start another worker.
    app.request_exit(0);
}

void finish_exit(fw::AppHandle& app, const ShutdownTimings& timings) {
    // If a worker has started the shutdown but not finished it, this call does no stopping and
    // only sets the completion flag.
    if (!SHUTDOWN_COMPLETE.load()) shutdown_background_services(true, timings);
    remove_loading_page_copy();
    update::relaunch_after_exit(app);
}

void on_run_event(const fw::AppHandlePtr& app, const fw::RunEvent& event, const ExitTimings& timings) {
    switch (event.kind) {
        case fw::RunEvent::Kind::ExitRequested:
            if (hold_exit_request(app, timings)) event.prevent_exit();
            break;
        case fw::RunEvent::Kind::WindowEvent:
            if (event.label == "main" && event.window_event.kind == fw::WindowEvent::Kind::Destroyed) {
                advance_page_generation();
            }
            break;
        case fw::RunEvent::Kind::Exit: finish_exit(*app, timings.shutdown); break;
        case fw::RunEvent::Kind::Ready: break;
    }
}

fw::WindowEventHandler on_main_window_event(const fw::AppHandlePtr& app) {
    // The window owns its handlers; a strong handle here would keep the
    // application alive through its own window.
    return [weak = std::weak_ptr<fw::AppHandle>(app)](fw::Window& window, const fw::WindowEvent& event) {
        if (event.kind != fw::WindowEvent::Kind::CloseRequested) return;
        auto handle = weak.lock();
        if (!handle) return;
        // Checked at each close, not when the handler is made, so a tray that appears or goes away
        // later is taken into account.
        if (tray_exists(*handle)) {
            event.prevent_close();
            handle_main_close_requested(*handle, window, false);
        } else {
            handle_main_close_requested(*handle, window, true);
        }
    };
}

void handle_main_close_requested(fw::AppHandle& app, fw::Window& window, bool exit_instead) {
    if (exit_instead) {
        request_app_exit(app);
        return;
    }
    base::console::out("📴 Close requested: minimizing to tray");
    // A failed hide is only reported; the pages are still sent the hidden event.
    if (auto st = window.hide(); !st) base::console::errf("⚠️  Failed to hide window: {}", st.error());
    if (auto st = app.emit("desktop-window-hidden", nullptr); !st) {
        base::console::errf("⚠️  Failed to emit desktop-window-hidden: {}", st.error());
    }
}

}  // namespace tovrane
