// Relaunch requests: the restart commands mark that the program should start
// again once it has exited, and ask the application to exit.
#pragma once

#include <atomic>

#include "platform/fw/app_handle.h"

namespace tovrane::update {

// Set by the restart commands; taken by the relaunch after exit.
extern std::atomic<bool> RELAUNCH_REQUESTED;

// Body of `restart_for_update`, `restart_app` and `relaunch_app`: prints
// "🔄 Relaunch requested", sets the flag and asks the application to exit
// with code 0. Never fails.
void request_relaunch(fw::AppHandle& app);

}  // namespace tovrane::update
