// Watching the Node.js server child and stopping it with its process tree.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace tovrane::node {

// Set while a clean-up runs, so two never run at once.
extern std::atomic<bool> CLEANUP_IN_PROGRESS;

// Body of the monitor thread of the child `pid`: reports its exit, keeps
// its exit code and captured standard error for the start attempt, and
// turns an exit after readiness into a crash report. The error is the
// panic guard's text.
base::Status monitor_node_process(std::string_view label, const std::optional<std::filesystem::path>& capture,
                                  pid_t pid);
// Entry of the monitor thread.
void run_monitor_thread(const std::optional<std::filesystem::path>& capture, pid_t pid);

// Stops the stored child and its tree, then frees the server port.
void cleanup_node_process();

// The clean-up the panic hook runs on the panicking thread: it never waits
// on a lock another thread holds and never waits for the child.
void cleanup_node_process_from_panic_hook();

// Kills the process group the child `pid` leads.
void terminate_node_tree(pid_t pid);

}  // namespace tovrane::node
