// The error a page gets when a recording cannot start, be polled or stop,
// with the records that tell it how the media process fared: the gap
// summary, what the process left in its status files and its start-up
// report. A command's result writes these records in their declared key
// order; a rejection passes them through a sorted JSON value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "meeting-media-host/lib/control.h"
#include "meeting-media-host/lib/records.h"

namespace tovrane {

enum class AudioCause {
    ConsumerStall,
    DeviceLost,
    OwnerHeartbeat,
    FormatChurn,
    WavSizeLimit,
    Permission,
    ClockDiscontinuity,
    WorkerPanic,
    AudioProcessing,
    ArchiveIo,
    InvalidAudio,
    NativeIpc,
    Internal,
};

std::string_view audio_cause_name(AudioCause cause);

struct TrackXruns {
    std::uint64_t microphone = 0;
    std::uint64_t system = 0;
};

struct XrunSummary {
    std::uint64_t count = 0;
    std::uint64_t total_lost_ms = 0;
    std::uint64_t longest_gap_ms = 0;
    TrackXruns xruns;
    std::uint64_t quality_warnings = 0;
};

inline constexpr std::size_t kRecordingMessageChars = 16'384;
inline constexpr std::size_t kFailureKindChars = 64;
inline constexpr std::size_t kStartupWarningLimit = 12;
inline constexpr std::string_view kPoisonedSlotText = "poisoned lock: another task failed inside";

struct NativeRecordingError {
    AudioCause cause = AudioCause::Internal;
    std::string message;
    std::optional<XrunSummary> gaps;
    std::optional<media_host::StatusFiles> native_diagnostics;
    std::optional<std::string> failure_kind;
    std::optional<media_host::StartupReport> startup;
};

// A recording step, or the error the page is rejected with.
template <class T>
using RecordingResult = base::Result<T, NativeRecordingError>;

// An error with just a cause and a message (cut to 16,384 characters).
NativeRecordingError recording_error(AudioCause cause, std::string_view message);

// The error for a slot found poisoned. The guard is let go before the error
// is made, so no caller still holds the slot while it reports the poisoning.
template <class Guard>
NativeRecordingError recording_error_from_poisoned_lock(AudioCause cause, Guard guard) {
    guard.unlock();
    return recording_error(cause, kPoisonedSlotText);
}

// The error for blocking work that could not be joined: the framework's text.
NativeRecordingError recording_error_from_framework_error(std::string_view framework_error);

XrunSummary summarize_gaps(const media_host::MediaSnapshot& snapshot);

// The page's error for a snapshot that carries a media failure; nothing
// when it carries none.
std::optional<NativeRecordingError> media_failure_to_error(const media_host::MediaSnapshot& snapshot);

// Appends each word to the start-up report's warnings while fewer than 12
// are held; without a report the words are dropped.
void append_startup_warnings(NativeRecordingError& error, const std::vector<std::string>& words);

// The rejection value: every object's keys in ascending byte order.
base::json::Json to_json(const NativeRecordingError& error);

// The records in a command's result, keys in their declared order.
base::json::OrderedJson to_json(const XrunSummary& gaps);
base::json::OrderedJson to_json(const media_host::StatusFiles& diagnostics);

}  // namespace tovrane
