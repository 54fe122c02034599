/*
 * Watches one server child by its pid from two threads, a slow one that polls whether the process
 * lives and a fast one that checks who holds the port. Either finding leads to
 * restart_lost_server, which waits, claims the start and hands over; restart_server does the same
 * at once for the pages. STARTUP_IN_PROGRESS is the claim they share: whoever wins it must pass it
 * to start_claimed_server or set it back to false. The NODE_PROCESS slot decides whether a
 * watcher's pid still matters.
 */
#include "src/node/watchdog.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/console.h"
#include "base/panic.h"
#include "platform/process/thread.h"
#include "src/node/port.h"
#include "src/node/process_cleanup.h"
#include "src/node/settings.h"
#include "src/node/slots.h"
#include "src/node/start.h"
#include "src/node/status.h"
#include "src/node/timings.h"
#include "src/core/panic_guard.h"

namespace tovrane::node {

namespace {

std::atomic<std::uint64_t> WATCHDOG_ROUNDS{0};

constexpr const char* kNoHandleReason =
    "no application handle is available; the set-up hook stores it, so an unset handle means the set-up never ran";

// NotOurs covers both an empty slot and a slot that holds another child.
enum class ChildState { Running, Dead, NotOurs };

// Only the child this watchdog was started for is its business.
ChildState check_child(pid_t pid) {
    // One lock spans the pid comparison and the poll, so the slot cannot change hands between
    // them.
    auto slot = lock_recovering(NODE_PROCESS(), "watchdog node process handle");
    if (!*slot || (*slot)->id() != pid) return ChildState::NotOurs;
    auto state = (*slot)->try_wait();
    // A failed poll counts as a death and so leads to a restart. The lock is dropped first, so
    // that writing the message does not hold up other users of the slot.
    if (!state) {
        slot.unlock();
        base::console::errf("⚠️  Watchdog failed to poll Node.js: {}", state.error());
        return ChildState::Dead;
    }
    return *state ? ChildState::Dead : ChildState::Running;
}

// Atomic, so of several callers at once one gets true. That caller owns the claim and has to hand
// it on or give it back.
bool claim_start() {
    bool expected = false;
    return STARTUP_IN_PROGRESS.compare_exchange_strong(expected, true);
}

// The server is lost as a death loses it: the trust goes at once, and the
// server is started again after the restart delay.
void restart_lost_server(pid_t pid, const std::string& status) {
    (void)mark_server_lost(status);
    // Follows mark_server_lost, so the lost handler has already run when the pages hear of the
    // crash.
    record_crash_status(status);
    base::console::err("🔄 Auto-restarting in 5 seconds...");
    // The claim is not held during this wait, which leaves restart_server free to start the server
    // first.
    std::this_thread::sleep_for(timings().restart_delay);

    // A start that someone else runs meanwhile (a restart from the pages)
    // owns the server now; its child must not be cleaned up from here.
    if (!claim_start()) return;
    // Catches a start that both began and finished during the wait. If pid 100 died and the slot
    // now holds 200, the claim succeeds but check_child(100) answers NotOurs, so the claim is
    // returned and 200 is left alone.
    if (check_child(pid) == ChildState::NotOurs) {
        STARTUP_IN_PROGRESS.exchange(false);
        return;
    }
    cleanup_node_process();
    auto handle = read_app_handle();
    if (!handle) {
        // Without this release claim_start would keep failing, and a later restart from the pages
        // would be skipped.
        STARTUP_IN_PROGRESS.exchange(false);
        base::console::errf("⚠️  Watchdog cannot restart the sidecar: {}. Restart the application.", kNoHandleReason);
        set_startup_error(fmt::format("Watchdog cannot restart the sidecar: {}. Restart the application.", kNoHandleReason));
        return;
    }
    start_claimed_server(std::move(handle));
}

}  // namespace

std::uint64_t watchdog_rounds() { return WATCHDOG_ROUNDS.load(); }

base::Status watch_node_process(std::string_view label, pid_t pid) {
    return run_guarded(label, [pid] {
        for (;;) {
            // Sleeps before it looks, so with the default interval a death is noticed up to 30
            // seconds late by this thread.
            std::this_thread::sleep_for(timings().watchdog_interval);
            const ChildState state = check_child(pid);
            // Counted after the look, so a higher number means a finished check, including the one
            // that ends the loop.
            WATCHDOG_ROUNDS.fetch_add(1);
            switch (state) {
                case ChildState::Running:
                    // Goes on with the for loop, not just out of the switch.
                    continue;
                case ChildState::NotOurs:
                    return;
                case ChildState::Dead:
                    base::console::err("⚠️  Watchdog detected Node.js process is dead");
                    restart_lost_server(pid, "Server process died unexpectedly. Restarting...");
                    // One thread serves one pid: after the hand-over it ends, since a new child
                    // has another pid.
                    return;
            }
        }
    });
}

base::Status watch_server_listener(std::string_view label, pid_t pid) {
    return run_guarded(label, [pid] {
        for (;;) {
            std::this_thread::sleep_for(timings().listener_watch_interval);
            // A death, a restart or a clean-up took the trust already; its
            // own path deals with the server from there.
            if (!SERVER_READY.load() || check_child(pid) != ChildState::Running) return;
            if (server_port_holder(pid) == PortHolder::OurServer) continue;
            // Ended meanwhile: the exit monitor reports that.
            if (!SERVER_READY.load() || check_child(pid) != ChildState::Running) return;
            // Reached only when the child was still running and the server still ready after the
            // port look failed, so an ordinary exit is not reported as a lost listener.
            base::console::errf("⚠️  The Next.js server is gone from port {}: its process runs on, but no longer "
                                "listens there",
                                SERVER_PORT);
            restart_lost_server(pid, "Server stopped listening. Restarting...");
            return;
        }
    });
}

void start_listener_watch(pid_t pid) {
    auto thread = platform::spawn_thread({"", 0}, [pid] {
        if (auto st = watch_server_listener("server listener watch thread", pid); !st) {
            base::console::errf("⚠️  The server's listener watch stopped unexpectedly: {}", st.error());
        }
    });
    // The function returns no status, so a failed spawn panics rather than leave the server
    // unwatched.
    if (!thread) base::panic("failed to spawn thread");
}

void start_watchdog(pid_t pid) {
    auto thread = platform::spawn_thread({"", 0}, [pid] {
        if (auto st = watch_node_process("node watchdog thread", pid); !st) {
            base::console::errf("⚠️  Node.js watchdog stopped unexpectedly: {}", st.error());
        }
    });
    if (!thread) base::panic("failed to spawn thread");
}

// The handle is checked before the claim, so that error path has nothing to give back. Null is
// also the answer when another start is under way, so it does not prove that a restart was begun
// here.
base::Result<base::json::Json> restart_server() {
    return run_guarded("restart_server", []() -> base::Result<base::json::Json> {
        base::console::out("🔄 Restarting Next.js server...");
        auto handle = read_app_handle();
        if (!handle) return base::err(fmt::format("cannot restart the Next.js server: {}", kNoHandleReason));
        // A start under way keeps its child; this restart is then moot.
        if (!claim_start()) {
            base::console::out("⚠️  Startup already in progress, skipping");
            return base::json::Json(nullptr);
        }
        *lock_recovering(STARTUP_ERROR(), "clear startup error") = std::nullopt;
        (void)mark_server_lost("Restarting Next.js server...");
        // Comes after the old error is cleared, because the event copies whatever STARTUP_ERROR
        // holds, and after mark_server_lost, so the lost handler has run before the child is
        // cleaned up.
        record_server_status("starting");
        cleanup_node_process();
        start_claimed_server(std::move(handle));
        return base::json::Json(nullptr);
    });
}

}  // namespace tovrane::node
