// src/power: sleep prevention and wake detection.
//
// Sleep prevention state shared with the pages and the tray.
#pragma once

#include <atomic>

#include "base/poison_mutex.h"
#include "webview/menu.h"

namespace tovrane {

// The sleep-prevention assertion is held. Written only by the prevent-sleep
// operations; read with single atomic loads.
extern std::atomic<bool> PREVENT_SLEEP_ACTIVE;

// The tray's "tray-prevent-sleep" item once the tray has made it (null
// before); the sleep-prevention code changes its text and state under the
// lock "prevent sleep tray item".
base::PoisonMutex<fw::MenuItemPtr>& PREVENT_SLEEP_TRAY_ITEM();

}  // namespace tovrane
