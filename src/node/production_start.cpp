/*
 * Runs the steps that must precede the first server start inside one guarded body: store the
 * resource folder, free the port, delete leftover standard-error logs, then hand the handle to
 * start_server. A folder that cannot be resolved or a log that cannot be deleted does not stop the
 * start. Capture logs are picked for deletion by the process id in their name and by their age.
 */
#include "src/node/production_start.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/console.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "platform/files/known_folders.h"
#include "platform/process/process_info.h"
#include "src/core/data_dirs.h"
#include "src/node/port.h"
#include "src/node/settings.h"
#include "src/node/slots.h"
#include "src/node/start.h"
#include "src/core/panic_guard.h"
#include "src/core/startup_metrics.h"

namespace tovrane::node {
namespace fs = std::filesystem;

namespace {

// 7 × 86,400 seconds. The header promises this age to callers, so both change together.
constexpr auto kStaleAge = std::chrono::seconds(604800);

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        // Tests before multiplying, so the value never wraps. For 32 bits, 429496729 followed by 5
        // passes and gives 4294967295, while a following 6 lowers the limit to 429496728 and the
        // text is refused.
        if (value > (static_cast<T>(~T(0)) - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// The process id a capture log name carries, or none when it is not one.
std::optional<std::uint32_t> capture_log_pid(const std::string& name) {
    constexpr std::string_view prefix = "node_stderr_", suffix = ".log";
    // The length test keeps prefix and suffix from overlapping and the subtraction below from
    // wrapping.
    if (!base::utf8::is_valid(name) || name.size() < prefix.size() + suffix.size()) return std::nullopt;
    if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
    // "node_stderr_4812_3.log" leaves "4812_3", which yields process id 4812. The sequence part is
    // parsed only to confirm the name's shape.
    const std::string_view middle = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const auto underscore = middle.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    auto pid = parse_unsigned<std::uint32_t>(middle.substr(0, underscore));
    auto sequence = parse_unsigned<std::uint64_t>(middle.substr(underscore + 1));
    if (!pid || !sequence) return std::nullopt;
    return pid;
}

}  // namespace

std::size_t prune_stale_stderr_logs(const fs::path& logs_dir) {
    const auto entries = platform::list_dir(logs_dir.native());
    if (!entries) return 0;
    const auto own = static_cast<std::uint32_t>(platform::current_pid());
    const auto cutoff = std::chrono::system_clock::now() - kStaleAge;
    std::size_t removed = 0;
    for (const auto& entry : *entries) {
        const auto pid = capture_log_pid(entry.name);
        // Foreign names are left alone, and so are this process's own logs whatever their age.
        if (!pid || *pid == own) continue;
        const std::string path = (logs_dir / entry.name).native();
        const auto info = platform::metadata(path, true);
        // Without a known write time the age cannot be judged, so the file stays.
        if (!info || !info->mtime) continue;
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info->mtime->tv_sec) + std::chrono::nanoseconds(info->mtime->tv_nsec)));
        // A file exactly seven days old is still kept.
        if (written >= cutoff) continue;
        if (platform::remove_file(path)) ++removed;
    }
    return removed;
}

base::Status start_production_sidecar(std::string_view label, std::shared_ptr<fw::AppHandle> handle) {
    return run_guarded(label, [&] {
        // A null handle becomes an ordinary error here and takes the same path as a failed lookup.
        auto dir = handle ? handle->resource_dir() : base::Result<fs::path>(base::err("no application handle"));
        if (dir) {
            *lock_recovering(RESOURCE_DIR(), "store resource dir") = *dir;
        } else {
            base::console::errf("⚠️  Failed to resolve resource dir, falling back to exe dir: {}", dir.error());
        }
        record_startup_phase("previous_process_cleanup", "started");
        base::console::outf("🔍 Checking for existing processes on port {}...", SERVER_PORT);
        // Must come before start_server, which needs the port that an earlier run may still hold.
        free_server_port();
        if (const auto removed = prune_stale_stderr_logs(data_root_dir() / "logs"); removed > 0) {
            base::console::outf("🧹 Removed {} stale Node stderr log(s)", removed);
        }
        const fs::path legacy = fs::path(platform::temp_dir()) / "tovrane_node_stderr.log";
        if (platform::remove_file(legacy.native())) base::console::outf("🧹 Removed pre-0.6.2 stderr log at {}", path_text(legacy));
        record_startup_phase("previous_process_cleanup", "completed");
        // The handle is moved last because the lookup above still reads it.
        start_server(std::move(handle));
    });
}

}  // namespace tovrane::node
