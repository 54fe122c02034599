// Keeping the computer from sleeping: a systemd-logind "sleep" inhibitor
// lock taken over the system D-Bus. The lock lasts as long as its descriptor
// stays open. Note that logind's "block" mode also holds off a suspend that
// the user asks for, not only an idle one.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "platform/files/fd.h"

namespace platform {

struct SleepInhibitRequest {
    std::string who;
    std::string why;
    // The D-Bus call's own time-out.
    std::chrono::milliseconds call_timeout{1500};
};

// Takes a "sleep" lock in "block" mode; the descriptor (close-on-exec) holds
// it. Fails with a text when there is no system bus or logind refuses.
base::Result<UniqueFd> take_sleep_inhibitor(const SleepInhibitRequest& request);

}  // namespace platform
