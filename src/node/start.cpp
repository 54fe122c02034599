/*
 * Brings up the Node.js server and decides whether the start succeeded. start_server takes the
 * STARTUP_IN_PROGRESS claim, start_claimed_server collects paths and environment, and a new thread
 * tries the runtimes in order. For each one, StartAttempt frees the port, spawns the child and
 * waits until it answers /ping and the database pre-flight is complete, or until an exit, a
 * deadline or another program on the port ends the wait. The child is shared through NODE_PROCESS;
 * a monitor reports its exit code and stderr through slots matched by pid. Each way out has to
 * release the claim, or later starts are refused.
 */
#include "src/node/start.h"

#include <signal.h>

#include <chrono>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/console.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "platform/files/known_folders.h"
#include "platform/files/metadata.h"
#include "platform/files/private_files.h"
#include "platform/process/exit_watch.h"
#include "platform/process/process_info.h"
#include "platform/net/tcp_stream.h"
#include "platform/process/thread.h"
#include "src/core/data_dirs.h"
#include "src/node/download.h"
#include "src/node/port.h"
#include "src/node/process_cleanup.h"
#include "src/node/runtime.h"
#include "src/node/settings.h"
#include "src/node/slots.h"
#include "src/node/status.h"
#include "src/node/timings.h"
#include "src/node/watchdog.h"
#include "src/core/panic_guard.h"
#include "src/core/startup_metrics.h"

namespace tovrane::node {
namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

// The lookup is deferred: resolve runs only when the loop reaches the candidate, so nothing is
// downloaded while an earlier runtime works.
struct RuntimeCandidate {
    std::string name;
    std::function<std::optional<std::string>()> resolve;
};

// How one candidate ended.
struct CandidateResult {
    // The return statements fill this struct by position (success, failure, stops_attempt).
    // Swapping the two trailing flags would still compile but change what they mean.
    bool success = false;
    std::string failure;
    // No other runtime can do better: the attempt ends with this failure.
    bool stops_attempt = false;
    // The server was ended by a signal rather than failing to load.
    bool killed_by_signal = false;
};

// What a monitor reported about one child.
struct ChildReport {
    // Unset when the exit code slot holds nothing for this pid; crashed then uses the status it
    // saw itself.
    std::optional<std::int32_t> exit_code;
    // Empty both when the child wrote nothing and when no report arrived in time.
    std::string stderr_text;
};

// Falls back from the stored folder to the executable's folder, then to ".". The stored value is
// copied, so the lock is not held while the caller uses the path.
fs::path resource_dir_or_exe() {
    if (auto stored = *lock_recovering(RESOURCE_DIR(), "read resource dir")) return *stored;
    const std::string exe_dir = platform::executable_dir();
    return exe_dir.empty() ? fs::path(".") : fs::path(exe_dir);
}

bool path_exists(const fs::path& path) { return platform::path_exists(path.native()); }

// Prefers a cache folder under the home folder and falls back to one in the system temp area. It
// returns a path in every case, so a failure here costs a warning and does not stop the start.
std::string claude_tmp_dir(const std::string& home_text) {
    std::optional<fs::path> primary;
    std::string problem = "the home folder is empty or not absolute";
    if (usable_home(home_text)) {
        primary = fs::path(home_text) / ".cache" / "tovrane-tmp";
        auto st = ensure_real_directory(*primary);
        if (st) return path_text(*primary);
        problem = st.error();
    }
    base::console::errf("⚠️  Claude Code temp directory is unavailable ({}); trying a private system-temp fallback",
                        problem);
    // The process id in the name gives each running copy of the program its own folder.
    const fs::path fallback = fs::path(platform::temp_dir()) / fmt::format("tovrane-claude-{}", platform::current_pid());
    // A shared folder: the fallback must be ours alone.
    if (auto st = platform::ensure_private_dir(fallback.string()); st) return path_text(fallback);
    else base::console::errf("⚠️  Claude Code fallback temp directory is unavailable: {}", st.error());
    // Neither folder could be prepared. The home-based path is still preferred, and the fallback
    // is named only when the home text was unusable.
    return path_text(primary ? *primary : fallback);
}

// Whole seconds, rounded down and never negative: 1.9 s left gives 1, and a passed deadline gives
// 0. Only the progress messages use it.
std::int64_t seconds_left(clock::time_point deadline) {
    const auto left = deadline - clock::now();
    if (left.count() <= 0) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(left).count();
}

// Copies the pid out and releases the lock on return, so callers can do slow work on the process
// without blocking other users of the slot. The slot may change meanwhile, so compare the pid
// again before using the handle.
std::optional<pid_t> stored_child_pid(std::string_view label) {
    auto slot = lock_recovering(NODE_PROCESS(), label);
    if (!*slot) return std::nullopt;
    return (*slot)->id();
}

// The monitor sees its child's exit at once, or at its next look (once per
// interval) when it cannot wait for the exit; a start that saw the exit
// first waits that long for the monitor's report on the same child.
ChildReport wait_for_child_report(pid_t pid) {
    ChildReport report;
    // Two monitor intervals plus a margin: an interval of 2 s, for instance, would allow 4.5 s.
    const auto deadline = clock::now() + 2 * timings().monitor_interval + std::chrono::milliseconds(500);
    for (;;) {
        bool done = false;
        {
            // The inner blocks release each lock before the wait below; holding one there would
            // keep the monitor from storing the report being waited for.
            auto tail = lock_recovering(NODE_STDERR_TAIL(), "read startup node stderr");
            if (*tail && (*tail)->pid == pid) {
                // A report without text still counts as the report: the capture was empty, and
                // waiting longer would bring nothing.
                report.stderr_text = (*tail)->text.value_or("");
                done = true;
            }
        }
        if (!done) {
            // A child that was taken out of NODE_PROCESS before its exit was seen has its text
            // stored here instead of in the tail slot.
            auto displaced = lock_recovering(DISPLACED_STARTUP_STDERR(), "read displaced startup node stderr");
            if (*displaced && (*displaced)->pid == pid) {
                report.stderr_text = (*displaced)->text;
                done = true;
            }
        }
        // The clock is read after the slots, so a wait that runs out is followed by one last look
        // at both before giving up.
        const auto now = clock::now();
        if (done || now >= deadline) break;
        CHILD_REPORT_STORED().wait_for(deadline - now);
    }
    // Read after the wait because storing the code raises no signal of its own. A code left by
    // another child is ignored through the pid test.
    auto code = lock_recovering(NODE_EXIT_CODE(), "read startup node exit code");
    if (*code && (*code)->pid == pid) report.exit_code = (*code)->code;
    return report;
}

// Gives at least one line, so front() is valid even for empty text: "" gives one empty line,
// "a\r\nb" gives "a" and "b", and "a\n" gives "a" and an empty line. The views point into the
// argument, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == text.size()) break;
        start = end + 1;
    }
    return lines;
}

// One walk through the candidates, run on the start thread. The pre-flight handles serve the whole
// attempt, while the start time is set anew for each run and the last pid stays for the final
// error text.
class StartAttempt {
public:
    explicit StartAttempt(const ServerStartContext& context) : ctx_(context) {}

    // Returns nothing: the outcome is published by succeeded or by final_failure, and each of them
    // also releases the startup claim.
    void run() {
        base::console::out("⏳ Spawning Node.js process...");
        std::vector<RuntimeCandidate> candidates{
            {"system", [this] { return take_prefetched_system_node(ctx_.home_text); }},
            {"bundled", [this] { return bundled_node_runtime(ctx_.resource_dir); }},
            {"downloaded", [this] { return download_node_runtime(ctx_.home_text); }},
        };
        std::vector<std::string> tried;
        std::optional<std::string> final_message;
        for (const auto& candidate : candidates) {
            record_startup_phase("runtime_resolve", "started");
            auto node_path = candidate.resolve();
            record_startup_phase("runtime_resolve", node_path ? "completed" : "unavailable");
            if (!node_path) {
                tried.push_back(fmt::format("{} (unavailable)", candidate.name));
                continue;
            }
            const CandidateResult result = try_candidate(candidate.name, *node_path);
            if (result.success) return;
            // Such a failure is shown alone, without the list of tried runtimes, because
            // installing another Node.js would not cure it.
            if (result.stops_attempt) {
                final_message = result.failure;
                break;
            }
            tried.push_back(fmt::format("{} (failed: {})", candidate.name, result.failure));
        }
        if (!final_message) final_message = no_runtime_message(tried);
        final_failure(*final_message);
    }

private:
    // Two entries, "system (unavailable)" and "bundled (failed: x)", become "Tried: system
    // (unavailable); bundled (failed: x)." before the advice on which version to install.
    static std::string no_runtime_message(const std::vector<std::string>& tried) {
        std::string detail = "No runtime sources were configured.";
        if (!tried.empty()) {
            detail = "Tried: ";
            for (std::size_t i = 0; i < tried.size(); ++i) detail += (i ? "; " : "") + tried[i];
            detail += ".";
        }
        return fmt::format(
            "No Node.js runtime could start the backend. {} Only Node.js v{} or a later v{}.x is usable: the bundled "
            "native modules are built against Node {}'s ABI (NODE_MODULE_VERSION 127), so v23+ cannot load them. "
            "Install Node.js v{} from {}, then retry.",
            detail, PINNED_NODE_VERSION, REQUIRED_NODE_MAJOR, REQUIRED_NODE_MAJOR, PINNED_NODE_VERSION,
            NODE_DOWNLOAD_SITE);
    }

    // A server ended by a signal (the system short of memory, a stray kill)
    // says nothing against its runtime: that runtime gets one more run.
    CandidateResult try_candidate(const std::string& name, const std::string& node_path) {
        // At most two runs: the second result is returned as it is, even if a signal ended that
        // run too.
        CandidateResult result = run_candidate(name, node_path);
        if (!result.killed_by_signal) return result;
        base::console::errf("🔄 {} Node.js was ended by a signal during startup; trying it once more", name);
        return run_candidate(name, node_path);
    }

    CandidateResult run_candidate(const std::string& name, const std::string& node_path) {
        base::console::outf("🔄 Trying {} Node.js at: {}", name, node_path);
        // Set for each run, so a retry or a later candidate is not charged with the time of
        // earlier ones.
        attempt_start_ = clock::now();
        record_startup_phase("port_cleanup", "started");
        // Has to come before the launch, since the new child cannot listen while something else
        // still holds the port.
        free_server_port();
        record_startup_phase("port_cleanup", "completed");

        LaunchBase base{ctx_.home_text, ctx_.path_text, ctx_.user_text, ctx_.shell_text, ctx_.db_path_text,
                        ctx_.claude_tmp_text};
        auto spawned = spawn_node_candidate(node_path, ctx_.server_js_path, ctx_.standalone_dir, base, preflight_);
        // The launch may have stored its child before the pre-flight failed.
        if (auto pid = stored_child_pid("check node process")) last_pid_ = pid;
        // A failed launch can leave a child behind in NODE_PROCESS, so it is ended before the next
        // candidate runs. An error of kind Final sets stops_attempt, which ends the attempt
        // instead of moving on.
        if (!spawned) {
            base::console::errf("⚠️  {} Node.js failed to start: {}", name, spawned.error());
            terminate_failed_startup_child();
            return {false, fmt::format("{} Node.js failed: {}", name, spawned.error()),
                    spawned.error().is(base::ErrorKind::Final)};
        }
        return wait_until_ready(name);
    }

    // Success needs two things that may come in either order: our child answering HTTP and the
    // pre-flight being complete. Each pass looks at the child's exit first, then the pre-flight,
    // then the port, and the HTTP deadline last, so a dead child is reported as a crash and not as
    // a timeout.
    CandidateResult wait_until_ready(const std::string& name) {
        // Copied once, so all limits of this wait come from the same reading.
        const Timings t = timings();
        base::console::out("⏳ Waiting for server to be ready...");
        const auto spawned_at = clock::now();
        record_startup_phase("http_ready", "started");
        const auto http_deadline = clock::now() + t.http_deadline;
        // Counted from the start of the pre-flight, not from this wait: with a limit of 60 s and a
        // pre-flight begun 3 s ago, 57 s remain. Without a recorded start it counts from now.
        const auto db_deadline = read_preflight_started_at(preflight_).value_or(clock::now()) + t.database_deadline;
        bool db_done = false;
        std::optional<std::chrono::nanoseconds> ready_after;
        // The pre-flight's outcome and the child's end wake the wait at
        // once; the listener has no event, so it is looked for each pass.
        const auto changed = preflight_.changed;
        watch_child_exit(changed);
        // A change raised before this read may not wake the first wait. That costs at most one
        // readiness pass, because every pass reads the state itself and does not rely on the
        // signal.
        std::uint64_t seen = changed->count();
        for (;;) {
            changed->wait_for(seen, t.readiness_pass);
            // Taken before the checks below, so a change that arrives during them ends the next
            // wait at once.
            seen = changed->count();
            if (auto exited = exited_child()) return crashed(name, spawned_at, ready_after, *exited);
            // Once completion was seen, neither the outcome nor the database deadline is looked at
            // again.
            if (!db_done) {
                const auto outcome = read_preflight_outcome(*preflight_.outcome);
                if (outcome.state == DatabasePreflightOutcome::State::Completed) {
                    base::console::outf("✅ Database upgrade finished (took {} alongside the server boot)",
                                        LAST_DB_INIT_MS.load());
                    db_done = true;
                } else if (outcome.state == DatabasePreflightOutcome::State::Failed) {
                    return upgrade_failed(name, spawned_at, ready_after, outcome.text);
                } else if (clock::now() >= db_deadline) {
                    // The kind Final becomes stops_attempt in upgrade_failed, so no further
                    // runtime is tried after this timeout.
                    return upgrade_failed(
                        name, spawned_at, ready_after,
                        base::err(fmt::format("[sqlite-migration] Database upgrade did not finish within {}s; server "
                                              "startup stopped.",
                                              std::chrono::duration_cast<std::chrono::seconds>(t.database_deadline).count()),
                                  base::ErrorKind::Final));
                }
            }
            // Only our own child's answer counts, and nothing is sent to
            // anyone else listening there. A listener of our own user may
            // be the child ending; once the child has ended, the crash
            // path tells.
            const PortHolder holder = server_port_holder(last_pid_);
            note_listener_confirmed(holder == PortHolder::OurServer);
            if (holder == PortHolder::AnotherUser) return port_held(name, spawned_at, ready_after);
            // Readiness is withdrawn when our child no longer holds the port, so success requires
            // the child to be the listener in the very pass that declares it.
            if (holder != PortHolder::OurServer) ready_after.reset();
            // The order of the tests matters: the ping is sent only after the holder was
            // confirmed, and no longer once an answer was received.
            if (!ready_after && holder == PortHolder::OurServer && probe_ping()) {
                ready_after = clock::now() - spawned_at;
                base::console::outf("✅ Server is ready on port {}! (took {} from process spawn to answering HTTP)",
                                    SERVER_PORT, format_duration(*ready_after));
            }
            if (ready_after && db_done) return succeeded(name, spawned_at, ready_after);
            if (ready_after) {
                base::console::outf("⏳ Server is up, waiting for the database upgrade... ({}s left)",
                                    seconds_left(db_deadline));
                // Skips the HTTP deadline: while the server answers, a long upgrade is limited
                // only by the database deadline.
                continue;
            }
            // Reached only while the server is not ready. If readiness is withdrawn after this
            // deadline has passed, the wait ends in that same pass.
            if (clock::now() >= http_deadline) return timed_out(name, spawned_at);
            base::console::outf("⏳ Waiting for server... ({}s left)", seconds_left(http_deadline));
        }
    }

    // Raises `changed` when the stored child ends. Without a process
    // descriptor or a thread for the watch, the readiness passes still see
    // the end.
    void watch_child_exit(std::shared_ptr<base::ChangeSignal> changed) {
        // Created under the lock, while the child is sure to be in the slot, but waited on without
        // it; otherwise exited_child would block until the child ends.
        std::optional<platform::ExitWatch> watch;
        {
            auto slot = lock_recovering(NODE_PROCESS(), "watch node process");
            if (*slot) watch = platform::ExitWatch::of(**slot);
        }
        if (!watch) return;
        // The detached thread shares ownership of the watch and the signal, so both stay alive
        // until the child ends, even if this attempt is long over.
        auto owned = std::make_shared<platform::ExitWatch>(std::move(*watch));
        auto thread = platform::spawn_thread({"node-exit-wake", 0}, [owned, changed] {
            owned->wait_ended();
            changed->notify();
        });
        if (thread) thread->detach();
    }

    // The stored child's exit status once it has ended.
    std::optional<platform::ExitStatus> exited_child() {
        // Two layers come back: the outer one fails when polling failed, the inner one is empty
        // while the child still runs. Both give no status here, so a failed poll only leaves the
        // decision to later passes and the deadlines.
        auto slot = lock_recovering(NODE_PROCESS(), "check node process");
        if (!*slot) return std::nullopt;
        auto state = (*slot)->try_wait();
        if (!state) {
            // Released before printing, so that console output does not hold up other users of the
            // slot.
            slot.unlock();
            base::console::errf("⚠️  Failed to poll Node.js during startup: {}", state.error());
            return std::nullopt;
        }
        if (!*state) return std::nullopt;
        return **state;
    }

    // Both durations end at the same instant, so their difference is the port cleanup plus the
    // launch: 0.4 s for those and 1.1 s of waiting are stored as 1.1 s and 1.5 s.
    void summary(bool success, const std::string& name, clock::time_point spawned_at,
                 std::optional<std::string> error, std::optional<std::chrono::nanoseconds> ready_after) {
        const auto now = clock::now();
        persist_startup_metrics(success, name, LAST_DB_INIT_MS.load(), now - spawned_at, now - attempt_start_, std::move(error), ready_after);
    }

    // Ends the attempt in a fixed order: hold the listener, publish readiness, release the claim,
    // then start the watches on this child's pid.
    CandidateResult succeeded(const std::string& name, clock::time_point spawned_at,
                              std::optional<std::chrono::nanoseconds> ready_after) {
        record_startup_phase("http_ready", "completed");
        summary(true, name, spawned_at, std::nullopt, ready_after);
        base::console::outf("✅ Server started successfully with {} Node.js! (total startup took {} since spawn began)",
                            name, format_duration(clock::now() - attempt_start_));
        // Held before the windows may go to the port, so that nobody can
        // take it from the child unnoticed.
        if (last_pid_) (void)hold_server_listener(*last_pid_);
        // Readiness is raised before the claim is released, so at no moment in between does the
        // server look neither starting nor ready.
        SERVER_READY.exchange(true);
        STARTUP_IN_PROGRESS.exchange(false);
        record_server_status("running");
        if (last_pid_) {
            start_watchdog(*last_pid_);
            start_listener_watch(*last_pid_);
        }
        return {true, {}};
    }

    // Leaves stops_attempt unset, so the next runtime gets its turn. No ready time is passed on,
    // because this path is taken only when the server is not ready.
    CandidateResult timed_out(const std::string& name, clock::time_point spawned_at) {
        record_startup_phase("http_ready", "timeout");
        const std::string text = fmt::format("{} Node.js started but server not listening", name);
        base::console::errf("⚠️  Server did not answer HTTP on port {}", SERVER_PORT);
        summary(false, name, spawned_at, text, std::nullopt);
        // Ended before returning, so that the next candidate does not compete with this child for
        // the port.
        terminate_failed_startup_child();
        return {false, text};
    }

    // Like a server that never answered, but no other runtime would fare
    // better while someone else holds the port.
    CandidateResult port_held(const std::string& name, clock::time_point spawned_at,
                              std::optional<std::chrono::nanoseconds> ready_after) {
        record_startup_phase("http_ready", "timeout");
        const std::string text = port_held_by_another_program_text();
        base::console::errf("⚠️  {}", text);
        summary(false, name, spawned_at, text, ready_after);
        terminate_failed_startup_child();
        // The trailing true is stops_attempt: run then shows this text alone and tries nothing
        // further.
        return {false, text, true};
    }

    // Reached from the readiness wait and from crashed. The child is ended even if it already
    // answers HTTP, since it must not go on serving after a failed upgrade. Whether other runtimes
    // are tried depends on the kind of the error.
    CandidateResult upgrade_failed(const std::string& name, clock::time_point spawned_at,
                                   std::optional<std::chrono::nanoseconds> ready_after, const base::Error& text) {
        record_startup_phase("http_ready", "upgrade_failed");
        base::console::errf("⚠️  {}", text.text());
        summary(false, name, spawned_at, text, ready_after);
        terminate_failed_startup_child();
        return {false, text, text.is(base::ErrorKind::Final)};
    }

    // Looks for the most telling cause first: another listener on the port, then a failed
    // pre-flight, and only then the child's own stderr.
    CandidateResult crashed(const std::string& name, clock::time_point spawned_at,
                            std::optional<std::chrono::nanoseconds> ready_after, const platform::ExitStatus& status) {
        // A child that could not listen because someone else does. It has
        // ended, so whoever listens now is not the child.
        if (const PortHolder holder = server_port_holder(std::nullopt);
            holder == PortHolder::OurUser || holder == PortHolder::AnotherUser) {
            return port_held(name, spawned_at, ready_after);
        }
        base::console::out("⚠️  Node.js process crashed during startup!");
        ChildReport report;
        if (last_pid_) report = wait_for_child_report(*last_pid_);
        // Read after the wait for the monitor, so a pre-flight failure recorded during that wait
        // still replaces the generic crash text.
        const auto outcome = read_preflight_outcome(*preflight_.outcome);
        if (outcome.state == DatabasePreflightOutcome::State::Failed) {
            return upgrade_failed(name, spawned_at, ready_after, outcome.text);
        }
        record_startup_phase("http_ready", "crashed");
        // The monitor's code is preferred, with the status seen here as the fallback. A child
        // ended by SIGKILL shows as 128 + 9 = 137.
        const std::int32_t code = report.exit_code.value_or(exit_code_of(status));
        const auto lines = split_lines(report.stderr_text);
        const std::string first =
            report.stderr_text.empty() ? "unknown error" : std::string(base::utf8::trim(lines.front()));
        // Only the first stderr line is quoted. Text "Error: x\nat y" with code 1 gives "system
        // Node.js crashed during startup (exit code: 1): Error: x [see logs]".
        const std::string message =
            fmt::format("{} Node.js crashed during startup{}: {}{}", name, fmt::format(" (exit code: {})", code), first,
                        lines.size() >= 2 ? " [see logs]" : "");
        base::console::errf("⚠️  {}", message);
        summary(false, name, spawned_at, message, ready_after);
        terminate_failed_startup_child();
        CandidateResult result{false, message};
        // Lets try_candidate tell a child that was killed from one that exited by itself; only the
        // former earns a second run.
        result.killed_by_signal = !status.exited;
        return result;
    }

    // Publishes the failure of the whole attempt. The stored text can grow by the last child's
    // stderr and exit code, while the console line above shows the message as it came in.
    void final_failure(std::string message) {
        (void)mark_server_lost("Server failed to start");
        STARTUP_IN_PROGRESS.exchange(false);
        base::console::errf("❌ All Node.js candidates failed. {}", message);
        if (last_pid_) {
            // Returns at once when the report is already stored, as after a crash that was handled
            // before; otherwise this can take the full report deadline.
            const ChildReport report = wait_for_child_report(*last_pid_);
            if (!report.stderr_text.empty()) {
                while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
                // At most five lines are kept. The message "No runtime." with stderr "a\nb" and
                // code 1 becomes "No runtime | Node.js error: a | b (exit code: 1)".
                const auto lines = split_lines(report.stderr_text);
                std::string joined;
                for (std::size_t i = 0; i < lines.size() && i < 5; ++i) {
                    if (i) joined += " | ";
                    joined += lines[i];
                }
                message = fmt::format("{} | Node.js error: {}", message, joined);
            }
            if (report.exit_code) message = fmt::format("{} (exit code: {})", message, *report.exit_code);
        }
        set_startup_error(message);
    }

    // Not owned: the context must outlive the attempt, which holds because start_nextjs_server
    // runs it to the end before returning.
    const ServerStartContext& ctx_;
    // Handed to every launch and read by every wait, so the candidates share one set of handles
    // instead of each having its own.
    PreflightHandles preflight_ = PreflightHandles::create();
    clock::time_point attempt_start_{};
    // The last child this attempt launched: failure texts describe only it.
    std::optional<pid_t> last_pid_;
};

}  // namespace

// Testing and taking the claim are one atomic step, so of two simultaneous callers one goes on and
// the other returns without touching any state.
void start_server(std::shared_ptr<fw::AppHandle> handle) {
    bool expected = false;
    if (!STARTUP_IN_PROGRESS.compare_exchange_strong(expected, true)) {
        base::console::out("⚠️  Startup already in progress, skipping");
        return;
    }
    start_claimed_server(std::move(handle));
}

// The caller must already hold the STARTUP_IN_PROGRESS claim. From here on this function, or the
// thread it starts, is responsible for releasing it.
void start_claimed_server(std::shared_ptr<fw::AppHandle> handle) {
    store_app_handle(std::move(handle));
    *lock_recovering(DISPLACED_STARTUP_STDERR(), "clear displaced startup stderr") = std::nullopt;
    base::console::out("🚀 Starting Next.js server in production mode...");
    ServerStartContext ctx;
    ctx.resource_dir = resource_dir_or_exe();
    base::console::outf("📂 Resource directory: {}", path_text(ctx.resource_dir));
    ctx.standalone_dir = ctx.resource_dir / "_up_" / ".next" / "standalone";
    ctx.server_js_path = ctx.standalone_dir / "apps" / "web" / "server.js";
    // Without the server script no runtime can help, so the start ends here before any is looked
    // for, and the claim is released on the way out.
    if (!path_exists(ctx.server_js_path)) {
        const std::string text = fmt::format(
            "Next.js server not found at: {}. This may happen if the app was moved after installation. Please "
            "reinstall Tovrane from {}",
            path_text(ctx.server_js_path), PRODUCT_WEBSITE);
        base::console::errf("❌ {}", text);
        set_startup_error(text);
        (void)mark_server_lost("Server failed to start");
        STARTUP_IN_PROGRESS.exchange(false);
        return;
    }
    base::console::outf("📦 Found Next.js server at: {}", path_text(ctx.server_js_path));
    base::console::outf("📂 Working directory: {}", path_text(ctx.standalone_dir));

    ctx.home_text = home_dir_text();
    // The data folder is relative when no home folder is known; the server
    // runs in its own working folder, so it gets the path this program
    // means, next to the data folder's other files.
    const fs::path db_path = data_root_dir() / "data.db";
    fs::path absolute_db = db_path;
    // Anchors a relative path at this program's working folder: "x/data.db" in /opt/a becomes
    // "/opt/a/x/data.db". If the working folder cannot be read, the path stays relative.
    if (const auto working_dir = platform::current_dir(); working_dir && !db_path.is_absolute()) {
        absolute_db = fs::path(*working_dir) / db_path;
    }
    ctx.db_path_text = path_text(absolute_db);
    // The carried runtime's path is left empty when there is none, and an unset PATH counts as an
    // empty one.
    ctx.path_text = compose_search_path(resource_runtime_path(ctx.resource_dir), ctx.home_text,
                                        platform::env_var("PATH").value_or(""));
    ctx.user_text = platform::env_var("USER").value_or("");
    ctx.shell_text = platform::env_var("SHELL").value_or("");
    ctx.claude_tmp_text = claude_tmp_dir(ctx.home_text);
    // Only this header: no variable name or value is printed, so no secret
    // reaches the log.
    base::console::out("📍 Environment variables being passed to Node.js:");

    // The context moves into the thread, so nothing the start reads later lives on this call's
    // stack.
    auto thread = platform::spawn_thread({"", 0}, [ctx = std::move(ctx)]() mutable { run_start_thread(std::move(ctx)); });
    if (!thread) {
        // Later starts would otherwise be refused for good.
        STARTUP_IN_PROGRESS.exchange(false);
        base::panic("failed to spawn thread");
    }
}

// The error branch handles a start that was cut short inside the guard. Ordinary failures never
// arrive here, because run reports them through final_failure and returns normally. The cut may
// have come at any step, so the claim is released and the child cleaned up here.
void run_start_thread(ServerStartContext context) {
    if (auto st = start_nextjs_server(context); !st) {
        base::console::errf("❌ Node.js startup stopped unexpectedly: {}", st.error());
        (void)mark_server_lost("Server failed to start");
        STARTUP_IN_PROGRESS.exchange(false);
        cleanup_node_process();
        set_startup_error(st.error());
    }
}

// The temporary attempt lives until run returns, so its references to the context stay valid
// throughout.
base::Status start_nextjs_server(const ServerStartContext& context) {
    return run_guarded("start_nextjs_server thread", [&] { StartAttempt(context).run(); });
}

// Sends one request over a fresh loopback connection and judges only the status line. A failed
// connect or write counts as not ready, and the caller simply tries again on its next pass.
bool probe_ping() {
    const Timings& t = timings();
    auto stream = platform::TcpStream::connect_loopback(SERVER_PORT);
    if (!stream) return false;
    (void)stream->set_read_timeout(t.ping_read_timeout);
    (void)stream->set_write_timeout(t.ping_write_timeout);
    const std::string request = fmt::format(
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nAccept: */*\r\n\r\n", SERVER_PORT);
    if (!stream->write_all(request)) return false;
    std::string bytes;
    char buf[256];
    // The size is tested before each read of up to 256 bytes, so at most 4095 + 256 = 4351 bytes
    // are gathered from a reply whose headers never end.
    while (bytes.size() <= 4095) {
        auto n = stream->read(buf, sizeof buf);
        // A failed read, a timeout included, ends the loop just as the end of the stream does;
        // whatever has arrived by then is still judged.
        if (!n || *n == 0) break;
        bytes.append(buf, *n);
        // The blank line ends the headers, and the body is not needed.
        if (bytes.size() >= 4 && bytes.find("\r\n\r\n") != std::string::npos) break;
    }
    const std::string text = base::utf8::decode_lossy(bytes);
    std::string_view first = text;
    if (auto nl = first.find('\n'); nl != std::string_view::npos) {
        first = first.substr(0, nl);
        if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    }
    // The spaces on both sides keep the match to a whole field: "HTTP/1.1 200 OK" passes,
    // "HTTP/1.1 404 Not Found" does not, and an empty reply fails too.
    return first.find(" 200 ") != std::string_view::npos;
}

// Shared by the failure paths of a run. With no stored child it still frees the port. It does not
// empty NODE_PROCESS itself.
void terminate_failed_startup_child() {
    if (auto pid = stored_child_pid("terminate failed startup child")) {
        terminate_node_tree(*pid);
        auto slot = lock_recovering(NODE_PROCESS(), "kill failed startup child via handle");
        // The lock was free while the tree was being ended, so the slot may hold a different child
        // by now; the pid test keeps that one from being killed.
        if (*slot && (*slot)->id() == *pid) (void)(*slot)->kill();
    }
    free_server_port();
}

}  // namespace tovrane::node
