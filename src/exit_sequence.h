// How the program ends: the background services stop once, in a fixed
// order, before the process goes.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace tovrane {

inline constexpr const char* SCHEDULER_STOP_PATH = "/api/scheduled-jobs/internal/scheduler";

struct ShutdownTimings {
    std::chrono::milliseconds recording_wait{2000};
    std::chrono::milliseconds fast_recording_wait{500};
    std::chrono::milliseconds scheduler_timeout{2000};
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

// POSTs the scheduler stop request, within `timeout` in all; the outcome is
// printed.
void stop_local_scheduler(std::chrono::milliseconds timeout = ShutdownTimings{}.scheduler_timeout);

}  // namespace tovrane
