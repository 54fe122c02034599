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
    std::string kind;
    std::string message;
    std::optional<StartupReport> startup;
};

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
