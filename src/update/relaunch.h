// src/update: updates of the program and its relaunch.
//
// Starting the program again after it has ended, when a restart command
// asked for it, and the record of a relaunch that could not start.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "webview/app_handle.h"

namespace tovrane::update {

inline constexpr const char* RELAUNCH_ERROR_FILE_NAME = "update_relaunch_error.json";

// Set by the restart commands; taken by `relaunch_after_exit`.
extern std::atomic<bool> RELAUNCH_REQUESTED;

// Body of `restart_for_update`, `restart_app` and `relaunch_app`: prints
// "🔄 Relaunch requested", sets the flag and asks the application to exit
// with code 0, through the held-back exit sequence. Never fails.
void request_relaunch(fw::AppHandle& app);

// Called when the event loop has ended. Takes the flag; when it was set,
// starts the executable recorded at start (not whatever file now sits at
// that path's link) with no arguments and without waiting for it.
void relaunch_after_exit(fw::AppHandle& app);

enum class RelaunchStart {
    OwnGroup,    // a process group of its own, our standard streams
    OwnSession,  // a session of its own, standard streams on /dev/null
};

// Starts `executable` as a detached process with no arguments; a failure is
// printed and stored for `consume_relaunch_error`.
void relaunch_executable(const std::string& executable, RelaunchStart how = RelaunchStart::OwnGroup);

// On a thread of its own: when this is the installed version the launcher
// starts, removes the folders of the older versions (logged), waiting for a
// version still on its way out. Never fails the start.
void start_removing_older_versions();

// Writes the record of a failed relaunch; failures are printed.
void persist_relaunch_error(std::string_view error);

struct RelaunchErrorRecord {
    std::string error;
    std::uint64_t failed_at_ms = 0;
};

base::json::OrderedJson to_json(const RelaunchErrorRecord& record);
// Accepts the object form (both keys required, others ignored) and the
// two-element array form.
std::optional<RelaunchErrorRecord> parse_relaunch_error(std::string_view text);

// Reads and removes the stored record: the record once, then null. A damaged
// file is removed and reads as null.
std::optional<RelaunchErrorRecord> read_relaunch_error();

// Page command: the record as JSON, or null. Never fails.
base::json::OrderedJson consume_relaunch_error();

}  // namespace tovrane::update
