#include "src/node/process_cleanup.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/console.h"
#include "src/node/slots.h"

namespace tovrane::node {

std::atomic<bool> CLEANUP_IN_PROGRESS{false};

namespace {

struct ClearOnExit {
    ~ClearOnExit() { CLEANUP_IN_PROGRESS.store(false); }
};

}  // namespace

void cleanup_node_process_from_panic_hook() {
    bool expected = false;
    if (!CLEANUP_IN_PROGRESS.compare_exchange_strong(expected, true)) {
        base::console::out("🧹 Cleanup already in progress, skipping panic-hook cleanup...");
        return;
    }
    ClearOnExit clear;
    base::console::out("🧹 Cleaning up Node.js process from panic hook...");

    std::optional<platform::Child> child;
    bool took_lock = false;
    for (int attempt = 0; attempt < 50; ++attempt) {
        // A poisoned lock is used all the same.
        if (auto locked = NODE_PROCESS().try_lock()) {
            child = std::move(*locked->guard);
            locked->guard->reset();
            took_lock = true;
            break;
        }
        if (attempt < 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!took_lock) {
        base::console::err("⚠️  Skipping Node.js handle cleanup during panic; handle lock stayed busy");
    } else if (child) {
        base::console::outf("🔨 Terminating Node.js process from panic hook (PID: {})...", child->id());
        auto state = child->try_wait();
        if (!state) {
            base::console::errf("⚠️  Skipping panic-hook Node.js PID termination after wait check failed: {}",
                                state.error());
        } else if (!*state) {
            // The whole tree first, then the child itself; no waiting here.
            (void)child->kill_tree(SIGKILL);
            (void)child->kill();
        }
        child.reset();
    }
    base::console::out("✅ Panic-hook cleanup completed");
}

}  // namespace tovrane::node
