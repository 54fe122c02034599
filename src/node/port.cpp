/*
 * Judges who is listening on a loopback port and clears the server port of this user's listeners.
 * The judgement compares the sockets found on the port with the socket inodes the server child has
 * open, while clearing goes by process id: SIGTERM, a timed wait, SIGKILL, a second wait. This
 * process can also keep copies of the child's listening sockets in one mutex-guarded list. Those
 * copies keep the port bound, so they must be released before the port can be cleared.
 */
#include "src/node/port.h"

#include <signal.h>

#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/console.h"
#include "base/poison_mutex.h"
#include "platform/net/net_listeners.h"
#include "platform/process/process.h"
#include "platform/process/process_info.h"
#include "src/core/panic_guard.h"
#include "src/node/settings.h"
#include "src/node/slots.h"
#include "src/node/timings.h"

namespace tovrane::node {

std::string PortLookupError::display() const {
    return fmt::format("failed to find processes listening on port {} via {}: {}. {}", port, program, error,
                       PORT_LEFT_AS_IS);
}

PortListeners find_port_listeners(std::uint16_t port) {
    PortListeners out;
    auto pids = platform::find_tcp_listeners(port, platform::current_uid());
    if (!pids) {
        out.error = PortLookupError{platform::TCP_TABLE_SOURCE, pids.error(), port};
        return out;
    }
    // We may hold the server's listening socket ourselves (see
    // hold_server_listener): we are never one of those to end.
    const pid_t self = platform::current_pid();
    for (pid_t pid : *pids) {
        if (pid > 0 && pid != self) out.pids.push_back(pid);
    }
    return out;
}

PortHolder server_port_holder(std::optional<pid_t> child) { return port_holder(SERVER_PORT, child); }

PortHolder port_holder(std::uint16_t port, std::optional<pid_t> child) {
    const auto sockets = platform::loopback_listen_sockets(port);
    if (!sockets || sockets->empty()) return PortHolder::Nobody;
    const uid_t us = platform::current_uid();
    // All owners are checked before any inode, so one foreign socket settles the answer. If the
    // child holds inode 10 and another user holds 11, the result is AnotherUser; if 11 belongs to
    // our own user, the second loop returns OurUser. With no child the inode set is empty, so the
    // second loop returns OurUser at its first socket.
    for (const auto& socket : *sockets) {
        if (socket.uid != us) return PortHolder::AnotherUser;
    }
    const auto held = child ? platform::socket_inodes_of(*child) : std::set<unsigned long>{};
    for (const auto& socket : *sockets) {
        if (!held.count(socket.inode)) return PortHolder::OurUser;
    }
    return PortHolder::OurServer;
}

PortHolder server_port_holder() {
    std::optional<pid_t> child;
    {
        auto slot = lock_recovering(NODE_PROCESS(), "read node process id");
        if (*slot) child = (*slot)->id();
    }
    return server_port_holder(child);
}

namespace {

// Allocated once and never destroyed, so threads still running at process exit can use it.
base::PoisonMutex<std::vector<platform::UniqueFd>>& HELD_LISTENERS() {
    static auto* slot = new base::PoisonMutex<std::vector<platform::UniqueFd>>();
    return *slot;
}

}  // namespace

bool hold_server_listener(pid_t child) {
    // Dropped first, so a failure below leaves nothing held rather than an earlier child's
    // sockets.
    release_server_listener();
    const auto sockets = platform::loopback_listen_sockets(SERVER_PORT);
    if (!sockets || sockets->empty() || server_port_holder(child) != PortHolder::OurServer) return false;
    // Filled locally and published only when every socket was copied; if the second of two fails,
    // the first copy goes away with this vector.
    std::vector<platform::UniqueFd> held;
    for (const auto& socket : *sockets) {
        auto copy = platform::take_socket_of(child, socket.inode);
        if (!copy) {
            base::console::errf("⚠️  Could not hold the server's listening socket: {}; only the listener watch guards "
                                "port {}",
                                copy.error(), SERVER_PORT);
            return false;
        }
        held.push_back(std::move(*copy));
    }
    *lock_recovering(HELD_LISTENERS(), "hold server listener") = std::move(held);
    return true;
}

void release_server_listener() {
    std::vector<platform::UniqueFd> held;
    // The swap empties the list under the lock; the old descriptors go when held leaves scope,
    // after the lock is released.
    std::swap(held, *lock_recovering(HELD_LISTENERS(), "release server listener"));
}

std::string port_held_by_another_program_text() {
    return fmt::format(
        "Port {} on 127.0.0.1 is held by another program, not by the Next.js server this app started, so nothing was "
        "loaded from it. Close that program or free the port, then restart Tovrane.",
        SERVER_PORT);
}

void kill_process_by_pid(pid_t pid, bool force) {
    // To kill(2), 0 and negative ids mean process groups, 0 being our own, so they must not get
    // through.
    if (pid <= 0) return;
    if (auto st = platform::kill_pid(pid, force ? SIGKILL : SIGTERM); !st) {
        base::console::errf("⚠️ Failed to send {} to process {}: {}; the port may stay held",
                            force ? "SIGKILL" : "SIGTERM", pid, st.error());
    }
}

bool port_still_held(std::uint16_t port) {
    const auto found = find_port_listeners(port);
    // A failed lookup counts as held, so wait_for_port_release keeps probing instead of reporting
    // a port free that it could not see.
    return found.error.has_value() || !found.pids.empty();
}

bool wait_for_port_release(std::uint16_t port, const std::function<bool(std::uint16_t)>& still_held) {
    using clock = std::chrono::steady_clock;
    const Timings& t = timings();
    const auto start = clock::now();
    std::this_thread::sleep_for(t.port_first_sleep);
    auto measured_probe = [&](clock::duration& took) {
        const auto before = clock::now();
        const bool held = still_held(port);
        took = clock::now() - before;
        return held;
    };
    clock::duration took{};
    if (!measured_probe(took)) return false;
    for (;;) {
        const auto passed = clock::now() - start;
        if (passed >= t.port_release_budget) return true;
        const clock::duration left = t.port_release_budget - passed;
        // Sleeping four times as long as the last probe took limits probing to about a fifth of
        // the time: a 50 ms probe is followed by 200 ms of sleep, or by port_min_probe_sleep if
        // that is longer. The comparison with max() / 4 keeps the multiplication from overflowing.
        clock::duration backoff = took > clock::duration::max() / 4 ? clock::duration::max() : took * 4;
        if (backoff < t.port_min_probe_sleep) backoff = t.port_min_probe_sleep;
        // Cut to the time left, so a last probe runs as the budget ends: with 30 ms left and a
        // backoff of 200 ms, it sleeps 30 ms, probes, and only then gives up.
        std::this_thread::sleep_for(std::min(left, backoff));
        if (!measured_probe(took)) return false;
    }
}

void free_server_port() {
    const std::uint16_t port = SERVER_PORT;
    if (platform::loopback_port_bindable(port)) return;
    const auto found = find_port_listeners(port);
    if (found.error) {
        base::console::errf("⚠️ {}", found.error->display());
        return;
    }
    const auto& pids = found.pids;
    // Not bindable, yet held by no process that find_port_listeners reports, such as another
    // user's; nothing is signalled.
    if (pids.empty()) return;
    for (pid_t pid : pids) {
        base::console::outf("🔨 Asking process {} on port {} to exit", pid, port);
        kill_process_by_pid(pid, false);
    }
    if (!wait_for_port_release(port, port_still_held)) return;
    for (pid_t pid : pids) {
        base::console::outf("🔨 Force killing process {} on port {}", pid, port);
        kill_process_by_pid(pid, true);
    }
    if (wait_for_port_release(port, port_still_held)) {
        base::console::errf("⚠️ port {} is still held after the listeners were killed; {}", port, PORT_LEFT_AS_IS);
    }
}

}  // namespace tovrane::node
