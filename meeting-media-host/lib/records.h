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

// One live packet: 16 kHz mono signed 16-bit little-endian audio, each
// sample lasting 62,500 ns.
struct Packet {
    std::uint64_t pts_ns = 0;
    std::vector<std::uint8_t> pcm;
};

inline constexpr std::uint64_t kNanosPerLiveSample = 62'500;

// One reply line of the media program.
struct Reply {
    std::uint16_t version = 0;
    std::uint64_t id = 0;
    Phase phase = Phase::Starting;
    std::uint64_t captured_frames = 0;
    std::array<double, 2> levels{0.0, 0.0};
    std::uint64_t quality_warnings = 0;
    std::optional<std::string> first_warning;
    std::optional<std::string> live_failure;
    std::string reason;
    std::vector<Packet> audio;
};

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
struct WorkerTerminal {
    std::uint16_t version = 0;
    Phase phase = Phase::Stopped;
    std::uint64_t captured_frames = 0;
    std::array<double, 2> levels{0.0, 0.0};
    std::uint64_t quality_warnings = 0;
    std::optional<std::string> first_warning;
    std::optional<std::string> live_failure;
    std::string reason;
    std::uint64_t gap_count = 0;
    std::uint64_t total_lost_ms = 0;
    std::uint64_t longest_gap_ms = 0;
    std::uint64_t owner_loop_stalls = 0;
    std::uint64_t longest_owner_loop_gap_ms = 0;
    std::uint64_t longest_fragment_seal_ms = 0;
};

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
