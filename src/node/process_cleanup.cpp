/*
 * Watches the server child for its end and tears it down on request. A monitor thread waits for
 * the child, then looks it up by process id in the shared NODE_PROCESS slot and reports an exit it
 * finds there as a crash. Clean-up first moves the child out of that slot and then kills its
 * process group, so the monitor finds it gone and reports no crash. A process-wide flag lets one
 * clean-up run at a time, whether normal or from the panic hook.
 */
#include "src/node/process_cleanup.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/console.h"
#include "platform/process/exit_watch.h"
#include "src/node/port.h"
#include "src/node/slots.h"
#include "src/node/status.h"
#include "src/node/timings.h"
#include "src/core/panic_guard.h"

namespace tovrane::node {

// Both clean-ups claim this by swapping false for true. The one that loses returns at once without
// waiting for the other, so its return does not mean that the child has ended.
std::atomic<bool> CLEANUP_IN_PROGRESS{false};

namespace {

// Create this only after winning the flag; in a caller that lost, it would clear the flag under
// the running clean-up.
struct ClearOnExit {
    ~ClearOnExit() { CLEANUP_IN_PROGRESS.store(false); }
};

// Gone means only that the slot is empty or holds another child; the process itself may still be
// running.
enum class Seen { Running, Exited, Gone, CheckFailed };

// status has meaning only with Exited, and error only with CheckFailed.
struct Observation {
    Seen seen = Seen::Running;
    platform::ExitStatus status;
    std::string error;
};

Observation observe(pid_t pid) {
    auto slot = lock_recovering(NODE_PROCESS(), "monitor node process handle");
    // The id check ties a monitor to its own child: if 100 was replaced by 200, the monitor of 100
    // gets Gone instead of the state of 200.
    if (!*slot || (*slot)->id() != pid) return {Seen::Gone, {}, {}};
    auto state = (*slot)->try_wait();
    if (!state) return {Seen::CheckFailed, {}, state.error()};
    if (!*state) return {Seen::Running, {}, {}};
    return {Seen::Exited, **state, {}};
}

// A watch of the stored child `pid`; none when the slot holds no such
// child or its end cannot be waited for.
std::optional<platform::ExitWatch> watch_child(pid_t pid) {
    // The lock covers only the making of the watch. The wait itself happens without it, so a
    // clean-up can still take the child.
    auto slot = lock_recovering(NODE_PROCESS(), "monitor node process handle");
    if (!*slot || (*slot)->id() != pid) return std::nullopt;
    return platform::ExitWatch::of(**slot);
}

void report_exit(const std::optional<std::filesystem::path>& capture, pid_t pid, const platform::ExitStatus& status) {
    const std::int32_t code = exit_code_of(status);
    base::console::outf("⚠️  Node.js process exited with status: {} ({})", code, exit_status_display(status));
    const std::string crashed = fmt::format("Server crashed with exit code: {}", code);
    // Trust in the server is dropped before the capture is read and printed, so that slower work
    // does not delay it.
    if (mark_server_lost(crashed)) record_crash_status(crashed);
    std::string text = read_stderr_capture(capture);
    *lock_recovering(NODE_EXIT_CODE(), "store node exit code") = ChildExitCode{pid, code};
    if (!text.empty()) {
        std::string frame = "═══ Node.js stderr ═══\n";
        std::size_t start = 0;
        // Prints at most the first 20 lines, while the whole text is stored below. For "a\r\nb"
        // the first piece is cut at index 2 and loses its carriage return, and the second starts
        // at 3 and ends the loop. A final newline adds no empty line, since start then equals the
        // size.
        for (int line = 0; line < 20 && start < text.size(); ++line) {
            std::size_t end = text.find('\n', start);
            std::string_view piece(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
            if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
            frame += "  ";
            frame += piece;
            frame += '\n';
            if (end == std::string::npos) break;
            start = end + 1;
        }
        for (int i = 0; i < 21; ++i) frame += "═";
        frame += '\n';
        base::console::write(base::console::Stream::Err, frame);
        *lock_recovering(NODE_STDERR_TAIL(), "store node stderr") = ChildStderrTail{pid, std::move(text)};
    } else {
        *lock_recovering(NODE_STDERR_TAIL(), "store node stderr") = ChildStderrTail{pid, std::nullopt};
    }
    // Raised once both the exit code and the stderr entry are stored under this pid, so a woken
    // reader finds the two together. Without any output the entry is still written, replacing one
    // from an earlier child.
    CHILD_REPORT_STORED().notify();
    base::console::errf("Exit code: {}", code);
    remove_stderr_capture(capture);
}

}  // namespace

base::Status monitor_node_process(std::string_view label, const std::optional<std::filesystem::path>& capture,
                                  pid_t pid) {
    return run_guarded(label, [&] {
        std::optional<platform::ExitWatch> watch = watch_child(pid);
        for (;;) {
            const auto interval = timings().monitor_interval;
            if (watch) {
                // Asleep until the child ends (a clean-up that takes it ends
                // it too), and awake at once then: until the exit is seen,
                // the server origin keeps its rights and the windows stay on
                // a port that anyone may take.
                watch->wait_ended();
                // The watch serves once. Should observe still find the child running, later rounds
                // poll at the interval instead of spinning on a wait that has already ended.
                watch.reset();
            } else {
                std::this_thread::sleep_for(interval);
            }
            const Observation seen = observe(pid);
            switch (seen.seen) {
                case Seen::Running:
                    continue;
                // Leaving the slot is no crash, so the server is not marked lost here and no exit
                // code is stored.
                case Seen::Gone:
                    store_displaced_startup_stderr(capture, pid);
                    return;
                case Seen::CheckFailed:
                    base::console::errf("⚠️  Failed to poll Node.js process: {}", seen.error);
                    store_displaced_startup_stderr(capture, pid);
                    return;
                case Seen::Exited:
                    report_exit(capture, pid, seen.status);
                    return;
            }
        }
    });
}

// The thread has no caller to hand a Status to, so a failure ends as a printed line and monitoring
// is not resumed.
void run_monitor_thread(const std::optional<std::filesystem::path>& capture, pid_t pid) {
    if (auto st = monitor_node_process("node process monitor thread", capture, pid); !st) {
        base::console::errf("⚠️  Node.js process monitor stopped unexpectedly: {}", st.error());
    }
}

// Call this only while the child is not yet reaped; after that its id can be given to an unrelated
// process.
void terminate_node_tree(pid_t pid) {
    base::console::outf("🔨 Terminating Node.js process via PID ({})...", pid);
    // The child leads its own process group; its descendants are in it.
    (void)platform::kill_process_group(pid, SIGKILL);
}

void cleanup_node_process() {
    bool expected = false;
    if (!CLEANUP_IN_PROGRESS.compare_exchange_strong(expected, true)) {
        base::console::out("🧹 Cleanup already in progress, skipping...");
        return;
    }
    ClearOnExit clear;
    base::console::out("🧹 Cleaning up Node.js process...");
    std::optional<platform::Child> child;
    {
        auto slot = lock_recovering(NODE_PROCESS(), "cleanup node process handle");
        child = std::move(*slot);
        // A moved-from optional still counts as engaged, so without the reset the slot would seem
        // to hold a child.
        slot->reset();
    }
    // Whoever takes the port once the child is gone is not confirmed ours.
    note_listener_confirmed(false);
    // Must come before free_server_port: our own copies would keep the port bound, and
    // find_port_listeners leaves this process out, so it could not be freed.
    release_server_listener();
    if (child) {
        const pid_t pid = child->id();
        base::console::outf("🔨 Terminating Node.js process via handle (PID: {})...", pid);
        auto state = child->try_wait();
        if (!state) {
            base::console::errf("⚠️  Skipping Node.js PID termination after wait check failed: {}", state.error());
        } else if (!*state) {
            // The group signal reaches the descendants, the kill through the handle covers the
            // child if that signal failed, and the wait reaps it before the port is examined.
            terminate_node_tree(pid);
            (void)child->kill();
            (void)child->wait();
        }
        child.reset();
    }
    // Runs even when no child was stored, so a listener left by an earlier run is cleared too. It
    // can block for about two release budgets, one after each signal.
    free_server_port();
    base::console::out("✅ Cleanup completed");
}

// Unlike cleanup_node_process, this neither blocks on the slot's lock, waits for the child nor
// frees the port. The panicking thread may itself hold that lock, and a plain lock would then hang
// the process.
void cleanup_node_process_from_panic_hook() {
    bool expected = false;
    if (!CLEANUP_IN_PROGRESS.compare_exchange_strong(expected, true)) {
        base::console::out("🧹 Cleanup already in progress, skipping panic-hook cleanup...");
        return;
    }
    ClearOnExit clear;
    base::console::out("🧹 Cleaning up Node.js process from panic hook...");

    std::optional<platform::Child> child;
    // Tells a lock that stayed busy from a slot that was simply empty.
    bool took_lock = false;
    for (int attempt = 0; attempt < 50; ++attempt) {
        // A poisoned lock is used all the same.
        if (auto locked = NODE_PROCESS().try_lock()) {
            child = std::move(*locked->guard);
            locked->guard->reset();
            took_lock = true;
            break;
        }
        // No sleep follows the last try, so 50 tries make 49 sleeps, about 49 ms at least before
        // giving up.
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
