/*
 * Runs the migration script as a child process on its own thread and publishes the result through
 * handles shared with the start attempt. start_database_preflight claims the attempt's flag, notes
 * the start time, queues behind the previous run and returns without waiting for the script. After
 * a run, the thread stores the outcome, raises the change signal and fulfils its promise, in that
 * order. One process-wide future links the runs, and each thread waits on the one it found there
 * before starting a script.
 */
#include "src/node/preflight.h"


#include <future>

#include <fmt/format.h>

#include "base/console.h"
#include "platform/files/metadata.h"
#include "platform/process/thread.h"
#include "src/node/slots.h"
#include "src/node/timings.h"
#include "src/core/panic_guard.h"
#include "src/core/startup_metrics.h"

namespace tovrane::node {

namespace {

// The script exit code that gives a Final error; the other failures in run_database_preflight keep
// the default kind of base::err.
constexpr int kUpgradeRolledBack = 75;

// The pre-flight run of the latest attempt, which may outlive its attempt.
// A later attempt waits for it instead of running a second migration on the
// same database file at the same time.
base::PoisonMutex<std::shared_future<void>>& RUNNING_PREFLIGHT() {
    static auto* slot = new base::PoisonMutex<std::shared_future<void>>();
    return *slot;
}

// Waits for an earlier run until the attempt's database deadline; false
// when it is still running then.
bool wait_for_earlier_run(const std::shared_future<void>& earlier,
                          std::chrono::steady_clock::time_point deadline) {
    // The first run finds a default-constructed future here, and waiting on one without shared
    // state is undefined.
    if (!earlier.valid()) return true;
    // Only readiness counts, and get() is not called. A run that ended without setting its promise
    // leaves a broken_promise error in the future, which also makes it ready, so later runs are
    // not blocked by it.
    return earlier.wait_until(deadline) == std::future_status::ready;
}

}  // namespace

PreflightHandles PreflightHandles::create() {
    return PreflightHandles{
        std::make_shared<base::PoisonMutex<DatabasePreflightOutcome>>(),
        std::make_shared<std::atomic<bool>>(false),
        std::make_shared<base::PoisonMutex<std::optional<std::chrono::steady_clock::time_point>>>(),
        std::make_shared<base::ChangeSignal>(),
    };
}

void record_preflight_failure(base::PoisonMutex<DatabasePreflightOutcome>& slot, const base::Error& text) {
    auto locked = slot.lock();
    if (locked.poisoned) return;
    // The first result stays: a slot already Completed or Failed is not overwritten.
    if (locked.guard->state == DatabasePreflightOutcome::State::Pending) *locked.guard = DatabasePreflightOutcome::failed(text);
}

DatabasePreflightOutcome read_preflight_outcome(base::PoisonMutex<DatabasePreflightOutcome>& slot) {
    auto locked = slot.lock();
    if (locked.poisoned) {
        log_poisoned_lock("read database preflight outcome");
        // With the poison cleared, only this read falls back to Pending; a later one can return
        // what the slot really holds.
        slot.clear_poison();
        return {};
    }
    return *locked.guard;
}

std::optional<std::chrono::steady_clock::time_point> read_preflight_started_at(const PreflightHandles& handles) {
    auto locked = handles.started_at->lock();
    if (locked.poisoned) {
        log_poisoned_lock("read database preflight start");
        handles.started_at->clear_poison();
        return std::nullopt;
    }
    return *locked.guard;
}

// Blocks the calling thread until the script exits, with no time limit of its own. Each return
// records the phase as failed or completed, closing the "started" that start_database_preflight
// recorded.
DatabasePreflightOutcome run_database_preflight(const PreflightInputs& in) {
    const auto start = std::chrono::steady_clock::now();
    platform::Command cmd(in.node_path);
    cmd.arg(in.script)
        .cwd(in.web_dir)
        .env("DESKTOP_DB_PATH", in.db_path)
        .env("DESKTOP_MIGRATIONS_DIR", in.migrations_dir)
        .env("HOME", in.home_text)
        .standard_input(platform::Stdio::null());
    auto child = platform::spawn(std::move(cmd));
    if (!child) {
        record_startup_phase("database_preflight", "failed");
        return DatabasePreflightOutcome::failed(
            base::err(fmt::format("Failed to run database migration; server startup stopped: {}", child.error())));
    }
    auto status = child->wait();
    if (!status) {
        record_startup_phase("database_preflight", "failed");
        return DatabasePreflightOutcome::failed(
            base::err(fmt::format("Failed to run database migration; server startup stopped: {}", status.error())));
    }
    if (!status->success()) {
        record_startup_phase("database_preflight", "failed");
        if (status->exited && status->code == kUpgradeRolledBack) {
            return DatabasePreflightOutcome::failed(base::err(
                "[sqlite-migration] Database upgrade failed; startup stopped. The upgrade was rolled back, so the "
                "database is unchanged. The migration log has the details.",
                base::ErrorKind::Final));
        }
        return DatabasePreflightOutcome::failed(base::err(fmt::format(
            "Database migration failed ({}); server startup stopped. The database was not changed. See the migration "
            "log for details.",
            exit_status_display(*status))));
    }
    // Counts from just before the spawn, so time spent waiting for an earlier run is not included.
    const auto took = std::chrono::steady_clock::now() - start;
    record_startup_phase("database_preflight", "completed");
    base::console::outf("✅ Database initialized successfully (took {})", format_duration(took));
    LAST_DB_INIT_MS.exchange(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    return DatabasePreflightOutcome::completed();
}

base::Status start_database_preflight(const PreflightHandles& handles, const PreflightInputs& inputs) {
    // The flag is not reset here, so a launch of the attempt's next candidate gets success at
    // once, even if the first run failed; that failure has to be read from the outcome slot.
    if (handles.started->exchange(true)) return {};
    if (!platform::path_exists(inputs.script)) {
        const base::Error missing = base::err(PREFLIGHT_SCRIPT_MISSING, base::ErrorKind::Final);
        record_preflight_failure(*handles.outcome, missing);
        return missing;
    }
    base::console::out("🔄 Initializing database...");
    record_startup_phase("database_preflight", "started");
    const auto started_at = std::chrono::steady_clock::now();
    {
        auto locked = handles.started_at->lock();
        if (!locked.poisoned) *locked.guard = started_at;
    }
    // Counted from before the wait for an earlier run, so that wait uses up the same time. With a
    // limit of 60 s, an earlier run ending after 40 s lets this one start with 20 s left.
    const auto deadline = started_at + timings().database_deadline;

    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> earlier;
    {
        auto running = lock_recovering(RUNNING_PREFLIGHT(), "track database preflight");
        // Reading the old future and storing the new one under one lock forms a chain: with runs
        // A, B and C, B waits for A and C waits for B. With two separate locks, B and C could both
        // pick up A and then migrate together.
        earlier = *running;
        *running = done->get_future().share();
    }
    auto outcome = handles.outcome;
    auto changed = handles.changed;
    auto thread = platform::spawn_thread({"db-preflight", 0}, [outcome, changed, inputs, earlier, deadline, done] {
        // The promise is kept until the run has ended, however it ends.
        auto keep = done;
        if (!wait_for_earlier_run(earlier, deadline)) {
            // The attempt gives up at this same deadline on its own. Later
            // attempts wait behind this one, so they too wait for the earlier
            // run before starting their own.
            base::console::err("⚠️  An earlier database upgrade is still running; not starting another one");
            earlier.wait();
            return;
        }
        // Runs before the outcome lock is taken, so readers see Pending during the migration
        // instead of blocking on the slot.
        auto result = run_database_preflight(inputs);
        auto locked = outcome->lock();
        if (!locked.poisoned) *locked.guard = std::move(result);
        locked.guard.unlock();
        // Raised after the outcome is stored and its lock released, so a woken waiter finds the
        // result and can read it at once.
        changed->notify();
        keep->set_value();
    });
    if (!thread) {
        done->set_value();
        const base::Error text = base::err(
            fmt::format("[sqlite-migration] Failed to run database migration; server startup stopped: {}", thread.error()),
            base::ErrorKind::Final);
        record_preflight_failure(*handles.outcome, text);
        return base::err(text);
    }
    return {};
}

}  // namespace tovrane::node
