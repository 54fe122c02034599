// Stopping the Node.js server child.
#pragma once

#include <atomic>

namespace tovrane::node {

// Set while a clean-up runs, so two never run at once.
extern std::atomic<bool> CLEANUP_IN_PROGRESS;

// The clean-up the panic hook runs on the panicking thread: it never waits
// on a lock another thread holds and never waits for the child.
void cleanup_node_process_from_panic_hook();

}  // namespace tovrane::node
