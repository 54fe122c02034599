// src/power: sleep prevention and wake detection.
//
// Sleep prevention state shared with the pages.
#pragma once

#include <atomic>

namespace tovrane {

// The sleep-prevention assertion is held. Written only by the prevent-sleep
// operations; read with single atomic loads.
extern std::atomic<bool> PREVENT_SLEEP_ACTIVE;

}  // namespace tovrane
