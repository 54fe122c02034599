// The shared record of one supervised media process: written by the
// supervisor thread and its three pipe threads, read by the callers through
// the handle. One mutex guards the fields; three atomics live beside it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting-media-host/lib/records.h"
#include "meeting-media-host/lib/seams.h"
#include "meeting-media-host/lib/timings.h"

namespace media_host {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxLivePackets = 500;
inline constexpr std::uint64_t kMaxLiveBytes = 160'000;
inline constexpr std::size_t kStderrTailBytes = 8192;
inline constexpr std::size_t kMaxWarnings = 8;
inline constexpr std::size_t kWarningChars = 256;
inline constexpr std::size_t kFailureMessageChars = 4096;
inline constexpr std::size_t kFirstWarningChars = 1024;

inline constexpr std::string_view kStderrTailMarker = "\n--- media stderr (tail) ---\n";

inline constexpr std::uint8_t kReplyReaderBit = 1;
inline constexpr std::uint8_t kStderrReaderBit = 2;

// What a caller may see of the shared record: an owned copy of it is a
// snapshot.
struct MediaSnapshot {
    std::optional<StatusFiles> status_files;
    std::optional<std::string> first_warning;
    std::optional<std::string> live_failure;
    std::optional<std::string> stop_reason;
    std::optional<MediaFailure> failure;
    std::optional<std::uint32_t> pid;
    std::uint64_t captured_frames = 0;
    std::array<double, 2> levels{0.0, 0.0};
    std::uint64_t quality_warnings = 0;
    bool ready = false;
    bool exited = false;
};

// Guarded by `MediaSupervisorState::mutex`.
struct MediaStateFields {
    MediaSnapshot snapshot;

    std::deque<Packet> live_packets;
    std::string stderr_tail;  // raw bytes, at most kStderrTailBytes
    std::vector<StartupStage> startup_stages;
    std::vector<std::string> warnings;
    Clock::time_point spawned_at = Clock::now();
    std::optional<Clock::time_point> stop_requested_at;
    std::uint64_t live_bytes = 0;
    std::uint64_t next_live_pts = 0;
    bool stopped_seen = false;
    bool replies_open = true;
};

struct MediaHostConfig {
    MediaHostTimings timings;
    MediaHostSeams seams;
};

class MediaSupervisorState {
public:
    explicit MediaSupervisorState(MediaHostConfig settings) : config(std::move(settings)) {}
    MediaSupervisorState(const MediaSupervisorState&) = delete;
    MediaSupervisorState& operator=(const MediaSupervisorState&) = delete;

    const MediaHostConfig config;
    std::mutex mutex;
    MediaStateFields fields;
    std::condition_variable changed;
    std::atomic<std::uint64_t> next_request_id{1};
    std::atomic<bool> stop_requested{false};
    std::atomic<std::uint8_t> readers_running{kReplyReaderBit | kStderrReaderBit};
};

// Text cut to its first `max_chars` Unicode scalar values (invalid UTF-8
// replaced first).
std::string cut_chars(std::string_view text, std::size_t max_chars);

// Appends a supervisor warning, cut to 256 characters, while fewer than 8
// are held.
void add_warning(MediaStateFields& fields, std::string_view warning);

// Whole milliseconds from `from` to `to`, saturating; 0 when `to` is earlier.
std::uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to);

// Drops every queued live packet.
void clear_live_queue(MediaStateFields& fields);

// Asks the process to stop and notes when it was first asked. Takes the
// mutex itself; `_locked` with it held.
void request_stop(MediaSupervisorState& state);
void request_stop_locked(MediaSupervisorState& state);

// A pipe reader ends: clears its bit and wakes the drain wait.
void reader_finished(MediaSupervisorState& state, std::uint8_t bit);

// Keeps the first failure (message cut to 4096 characters); always asks the
// process to stop and wakes the waiters. Takes the mutex itself.
void record_media_failure(MediaSupervisorState& state, FailureKind kind, std::string_view message);

// A failure with the start-up report while the process is not ready, and
// the stderr tail for the two time-outs. Mutex held. The second form
// completes a failure made elsewhere (a stop reason's, `stop_failure`).
MediaFailure build_media_failure(const MediaStateFields& fields, FailureKind kind, std::string message);
MediaFailure build_media_failure(const MediaStateFields& fields, MediaFailure failure);

StartupReport build_startup_report(const MediaStateFields& fields);

// Replaces the tail part of the failure's message by the current tail.
void attach_stderr_tail(const MediaStateFields& fields, MediaFailure& failure);

}  // namespace media_host
