// The start-up stage record of the run and the per-attempt metrics file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tovrane {

inline constexpr std::size_t MAX_STARTUP_STAGES = 96;

void init_startup_session();
void init_launch_reference();

// Appends (phase, outcome, elapsed) to the timeline and prints the
// "[StartupNative] " line; a full timeline drops the stage silently.
void record_startup_phase(std::string_view phase, std::string_view outcome);

// The summary of one server start attempt; written for every attempt up to
// and including the run's first success.
void persist_startup_metrics(bool success, std::string_view node_source, std::uint64_t db_init_ms,
                             std::chrono::nanoseconds boot,
                             std::chrono::nanoseconds attempt, std::optional<std::string> error,
                             std::optional<std::chrono::nanoseconds> ready);

base::Status write_startup_metrics_file(const std::string& text);

// Page commands.
base::Result<base::json::Json> read_startup_metrics();
base::Result<base::json::Json> clear_startup_metrics();
base::Result<base::json::Json> read_startup_timeline();

// The run's start-up id ("st_{launch ms}-{pid}").
const std::string& startup_id();

// Whole milliseconds of a duration, truncated.
std::uint64_t duration_ms(std::chrono::nanoseconds d);

}  // namespace tovrane
