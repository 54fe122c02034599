/*
 * Defines the process-wide sleep-prevention flag and a tray item slot allocated once and never
 * freed.
 */
#include "src/power/power.h"

namespace tovrane {

std::atomic<bool> PREVENT_SLEEP_ACTIVE{false};

base::PoisonMutex<fw::MenuItemPtr>& PREVENT_SLEEP_TRAY_ITEM() {
    static auto* slot = new base::PoisonMutex<fw::MenuItemPtr>();
    return *slot;
}

}  // namespace tovrane
