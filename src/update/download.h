// The installer download engine: fetches one installer into the updates
// folder with resume (only when a strong ETag proves the server still holds
// the same file), a HEAD check of a file that already looks complete, a
// deadline on every network wait, up to eight attempts with growing pauses,
// and cancellation at the next step. A redirect the policy refuses ends the
// download at once, and a body that grows past the known size ends its
// attempt. Runs on a blocking worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "src/update/download_state.h"
#include "src/update/settings.h"

namespace tovrane::update {

inline constexpr std::uint32_t MAX_DOWNLOAD_ATTEMPTS = 8;

struct DownloadTimings {
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds total_timeout{7200000};
    std::chrono::milliseconds head_timeout{60000};
    std::chrono::milliseconds stall_timeout{90000};
    // The pause before attempt i (from 1) is 2^min(i, 5) units, at most
    // `max_pause`.
    std::chrono::milliseconds pause_unit{1000};
    std::chrono::milliseconds max_pause{30000};
};

struct DownloadJob {
    std::string url;
    std::string installer_name;
    std::optional<std::string> expected_etag;
    std::uint64_t expected_size = 0;
    // The feed's signature for the installer, kept in the resume record.
    std::optional<std::string> signature;
    std::uint64_t generation = 0;
    std::shared_ptr<const CancelChannel> cancel;
    UpdateSettings settings;
    DownloadTimings timings;
};

// Success also covers a cancelled or superseded run.
base::Status download_update(const DownloadJob& job);

// Removes everything in the folder but the installer and its record
// (folders stay); failures are ignored.
void clean_update_dir(const std::filesystem::path& dir, const std::string& installer_name);

}  // namespace tovrane::update
