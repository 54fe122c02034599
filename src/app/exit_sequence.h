// How the program ends: every exit request is held back until the pages
// have had their chance to flush and the background services have stopped,
// once, in a fixed order; then the exit passes and a relaunch that was asked
// for follows.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "webview/app.h"
#include "webview/app_handle.h"
#include "src/services/usage_flush.h"

namespace tovrane {

inline constexpr const char* SCHEDULER_STOP_PATH = "/api/scheduled-jobs/internal/scheduler";

struct ShutdownTimings {
    std::chrono::milliseconds recording_wait{2000};
    std::chrono::milliseconds fast_recording_wait{500};
    std::chrono::milliseconds scheduler_timeout{2000};
};

struct ExitTimings {
    UsageFlushTimings flush;
    ShutdownTimings shutdown;
};

// Set by the first shutdown; only that call runs the sequence.
extern std::atomic<bool> SHUTDOWN_STARTED;
// Set at the end of every shutdown call; from then on an exit may pass.
extern std::atomic<bool> SHUTDOWN_COMPLETE;

// Stops the active recording, releases sleep prevention, asks the local
// server to stop its scheduler (not when `fast`) and ends the Node.js
// server, once per process. Never fails; each step reports its own trouble.
void shutdown_background_services(bool fast, const ShutdownTimings& timings = {});

// "http://127.0.0.1:3416/api/scheduled-jobs/internal/scheduler"
std::string scheduler_stop_url();

// POSTs the scheduler stop request, within `timeout` in all, on a
// connection whose other end is a socket of our own user; the outcome is
// printed.
void stop_local_scheduler(std::chrono::milliseconds timeout = ShutdownTimings{}.scheduler_timeout);

// The exit request of the menu, the tray and the main window's close:
// prints "📴 Exit requested" and asks the application to exit with code 0.
void request_app_exit(fw::AppHandle& app);

// SIGTERM, SIGINT or SIGHUP arrived (on the main loop). The first is an
// exit request like Quit ("📴 Exit requested"), or leaves an exit already
// under way to go on; a second signal ends the program at once with
// 128 + `signo`.
void on_exit_signal(fw::AppHandle& app, int signo);

// An exit request reached the run loop. Until the shutdown has completed it
// is held back (true: prevent the exit) and an exit worker runs
// `run_exit_request`; afterwards it passes (false).
bool hold_exit_request(const std::shared_ptr<fw::AppHandle>& app, const ExitTimings& timings = {});

// Body of the exit worker: the pages' usage flush, the shutdown, then the
// exit request that now passes.
void run_exit_request(fw::AppHandle& app, bool fast, const ExitTimings& timings = {});

// The run loop is ending: the fast shutdown when the held-back sequence did
// not run, then the relaunch if one was asked for.
void finish_exit(fw::AppHandle& app, const ShutdownTimings& timings = {});

// The run-event callback: holds back exit requests until the shutdown has
// completed, ends the page generation of a destroyed window "main", and
// finishes the exit when the loop ends.
void on_run_event(const fw::AppHandlePtr& app, const fw::RunEvent& event, const ExitTimings& timings = {});

// Window "main"'s close handler: with a tray the close is prevented and the
// window hides; without one the close goes on and the program exits.
fw::WindowEventHandler on_main_window_event(const fw::AppHandlePtr& app);

// Hides `window` to the tray ("📴 Close requested: minimizing to tray", then
// "desktop-window-hidden" to the pages), or makes an exit request when
// `exit_instead`.
void handle_main_close_requested(fw::AppHandle& app, fw::Window& window, bool exit_instead);

}  // namespace tovrane
