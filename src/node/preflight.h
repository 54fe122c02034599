// The database pre-flight: the web application's init-db.cjs run once per
// start attempt, beside the server's boot, with the outcome in a shared slot.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/poison_mutex.h"
#include "base/wake_signal.h"
#include "base/result.h"
#include "platform/process/process.h"

namespace tovrane::node {

struct DatabasePreflightOutcome {
    enum class State { Pending, Completed, Failed };
    State state = State::Pending;
    // The failure; a final one ends the whole start attempt, since no other
    // runtime would find the database in a better state.
    base::Error text;

    static DatabasePreflightOutcome completed() { return {State::Completed, {}}; }
    static DatabasePreflightOutcome failed(base::Error text) { return {State::Failed, std::move(text)}; }
};

struct PreflightHandles {
    std::shared_ptr<base::PoisonMutex<DatabasePreflightOutcome>> outcome;
    std::shared_ptr<std::atomic<bool>> started;
    std::shared_ptr<base::PoisonMutex<std::optional<std::chrono::steady_clock::time_point>>> started_at;
    // Raised when the run's outcome is stored: the start's readiness wait
    // sleeps on it.
    std::shared_ptr<base::ChangeSignal> changed;

    static PreflightHandles create();
};

struct PreflightInputs {
    std::string node_path;
    std::string script;          // .../apps/web/scripts/init-db.cjs
    std::string migrations_dir;  // .../apps/web/lib/db/migrations-sqlite
    std::string web_dir;         // .../apps/web
    std::string db_path;
    std::string home_text;
};

inline constexpr const char* PREFLIGHT_SCRIPT_MISSING =
    "[sqlite-migration] Database migration script is missing; server startup stopped";

// Starts the attempt's pre-flight unless a launch of the attempt already
// did; the error is the text that also went into the outcome slot.
base::Status start_database_preflight(const PreflightHandles& handles, const PreflightInputs& inputs);

// Runs the script and waits for it.
DatabasePreflightOutcome run_database_preflight(const PreflightInputs& inputs);

// Stores `text` only while the slot is pending.
void record_preflight_failure(base::PoisonMutex<DatabasePreflightOutcome>& slot, const base::Error& text);

// A copy of the slot; a poisoned lock reads as pending.
DatabasePreflightOutcome read_preflight_outcome(base::PoisonMutex<DatabasePreflightOutcome>& slot);
std::optional<std::chrono::steady_clock::time_point> read_preflight_started_at(const PreflightHandles& handles);

}  // namespace tovrane::node
