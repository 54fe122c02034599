// Keeping the computer awake at the pages' request. Every change of the
// sleep lock happens on one long-lived thread, "power-execution-state",
// which holds a logind sleep inhibitor while the pages want the computer
// awake; the commands send it requests and wait briefly for its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/files/fd.h"
#include "platform/process/thread.h"

namespace tovrane::power {

struct PreventSleepSettings {
    // How long a request waits for the worker's answer.
    std::chrono::milliseconds reply_wait{2000};
    // The inhibitor call's own limit, inside the reply wait.
    std::chrono::milliseconds inhibit_call_timeout{1500};
    // Takes the sleep lock (the system's logind by default).
    std::function<base::Result<platform::UniqueFd>(std::chrono::milliseconds call_timeout)> take_lock =
        take_logind_sleep_lock;
    std::function<base::Result<platform::JoinHandle>(std::function<void()>)> spawn =
        [](std::function<void()> body) { return platform::spawn_thread({"power-execution-state"}, std::move(body)); };

    static base::Result<platform::UniqueFd> take_logind_sleep_lock(std::chrono::milliseconds call_timeout);
};

// The settings in force for this process.
PreventSleepSettings& prevent_sleep_settings();

// `flags` 1 keeps the computer awake, 0 lets it sleep. The worker's answer,
// or the text that says why none came.
base::Result<bool> request_execution_state(std::uint8_t flags);

// The body of the command of the same name.
base::Status set_prevent_sleep(bool enabled, std::optional<std::string> status_label);

// Mirrors the setting in the tray item, when the tray has made one.
void update_prevent_sleep_tray_item(bool enabled, std::optional<std::string> status_label);

// Lets the computer sleep again at exit when the pages kept it awake.
void release_prevent_sleep_on_exit();

}  // namespace tovrane::power
