#include "src/update/relaunch.h"

#include "base/console.h"

namespace tovrane::update {

std::atomic<bool> RELAUNCH_REQUESTED{false};

void request_relaunch(fw::AppHandle& app) {
    base::console::out("🔄 Relaunch requested");
    RELAUNCH_REQUESTED.store(true);
    app.request_exit(0);
}

}  // namespace tovrane::update
