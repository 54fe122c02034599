// The capture-worker switch: a second instance of the program started with
// "--vodovuzez-capture-worker" as its first argument captures the screen for
// its parent and does nothing else.
#pragma once

namespace tovrane {

inline constexpr const char* CAPTURE_WORKER_SWITCH = "--vodovuzez-capture-worker";

// Ends the process when the switch is the first argument; else returns.
void run_capture_worker_if_requested();

}  // namespace tovrane
