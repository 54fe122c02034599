// The records the desktop side keeps about one media process: its reply
// lines and live packets, its start-up report, its first failure and the
// status files it leaves behind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting-media-host/record/media_record.h"

namespace media_host {

using media_record::FailureKind;
using media_record::Phase;
using media_record::phase_from_text;
using media_record::phase_text;

using media_record::Packet;
using media_record::Reply;

inline constexpr std::uint64_t kNanosPerLiveSample = 62'500;

struct StartupStage {
    std::string stage;
    std::uint64_t elapsed_ms = 0;
};

struct StartupReport {
    std::string stage;
    std::uint64_t elapsed_ms = 0;
    std::vector<StartupStage> stages;
    std::vector<std::string> warnings;
};

// The first failure of a media process. Copies are deep: the start-up
// report goes with them.
struct MediaFailure {
    FailureKind kind = FailureKind::OtherStop;
    std::string message;
    std::optional<StartupReport> startup;
    // OtherStop only: the media program's stop reason as received.
    std::string other_stop;
};

// A failure of the kind an abnormal stop's reason names; a reason that names
// none is kept as received.
MediaFailure stop_failure(std::string reason, std::string message);

// The failure's kind as the records and the pages carry it.
std::string_view kind_text(const MediaFailure& failure);

enum class ArtifactReadError { Missing, Oversized, ParseError, IoError };

std::string_view artifact_read_error_text(ArtifactReadError error);

// "terminal.json" as the media program leaves it.
using WorkerTerminal = media_record::Progress;

// "tracks.json": per track (microphone first) its start offset in 48 kHz
// frames, absent while unknown.
struct TrackMetadata {
    std::vector<std::optional<std::uint64_t>> offsets;
    std::optional<double> relative_drift_ppm;
};

// What was read of both status files after the process ended; of each pair
// exactly one member is present.
struct StatusFiles {
    std::optional<WorkerTerminal> terminal;
    std::optional<ArtifactReadError> terminal_error;
    std::optional<TrackMetadata> tracks;
    std::optional<ArtifactReadError> tracks_error;
};

}  // namespace media_host
