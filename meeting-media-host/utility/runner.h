// One short-lived run of the media program (runtime check, inspection,
// export, WAV validation, discard) under a time budget and fixed output
// budgets, in a kill-on-close job so nothing it starts outlives the run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "meeting-media-host/lib/seams.h"
#include "meeting-media-host/lib/timings.h"
#include "platform/process/process.h"

namespace media_host {

inline constexpr std::size_t kUtilityStdoutBudget = 65'536;
inline constexpr std::size_t kUtilityStderrBudget = 8'192;

struct MediaUtilityResult {
    enum class Outcome { Output, Error };
    Outcome outcome = Outcome::Error;
    std::string output;  // the child's whole standard output, untouched
    std::string error;
    std::vector<std::string> warnings;

    bool ok() const { return outcome == Outcome::Output; }
};

struct MediaUtilityConfig {
    MediaUtilityTimings timings;
    MediaHostSeams seams;
};

MediaUtilityResult run_media_utility(platform::Command command, std::chrono::nanoseconds time_budget,
                                     bool lower_priority, const MediaUtilityConfig& config = {});

}  // namespace media_host
