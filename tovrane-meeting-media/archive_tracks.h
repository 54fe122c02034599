// The archive's track metadata ("tracks.json": each track's start offset
// and the drift between the two capture devices) and the capture evidence
// ("capture-evidence.bin": per 100 ms window, each track's level) that an
// export of a two-track recording leaves beside the fragments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tovrane-meeting-media/error.h"

namespace media {

inline constexpr std::uint64_t kFramesPerLevelWindow = 4800;

using TrackOffsets = std::vector<std::optional<std::uint64_t>>;

struct Tracks {
    TrackOffsets offsets;
    std::optional<double> relative_drift_ppm;
};

// Reads the record in its object form (extra keys skipped) or its array
// form ([offsets, drift]).
Result<Tracks> parse_tracks(std::string_view text);

// Rewrites "tracks.json" durably; a drift that is not finite is written as
// null.
Status write_track_metadata(const std::filesystem::path& dir, const TrackOffsets& offsets,
                            std::optional<double> relative_drift_ppm);
Status write_initial_track_metadata(const std::filesystem::path& dir, std::size_t track_count);

// "tracks.json" of `dir`, or the single-track default (one track at offset
// 0) for an archive made without one.
Result<Tracks> load_tracks(const std::filesystem::path& dir);
// "microphone-" and "system-" when "tracks.json" exists, else one empty
// prefix.
std::vector<std::string> track_prefixes(const std::filesystem::path& dir);

// Shared by the tracks' first-buffer probes: each reports its start offset
// once, and every report rewrites "tracks.json" with all offsets known.
class TrackOffsetRecorder {
public:
    TrackOffsetRecorder(std::filesystem::path dir, std::size_t track_count)
        : dir_(std::move(dir)), offsets_(track_count) {}

private:
    friend Status record_track_offset(TrackOffsetRecorder& recorder, std::size_t track_index,
                                      std::uint64_t offset);
    std::filesystem::path dir_;
    std::mutex mutex_;
    TrackOffsets offsets_;
};

std::shared_ptr<TrackOffsetRecorder> new_track_offset_recorder(const std::filesystem::path& dir,
                                                               std::size_t track_count);
// The entry stays set even when the rewrite fails.
Status record_track_offset(TrackOffsetRecorder& recorder, std::size_t track_index, std::uint64_t offset);

// Levels of both tracks over one exported timeline.
struct CaptureEvidence {
    struct Track {
        std::optional<std::uint64_t> first_frame;
        std::optional<std::uint64_t> end_frame;
        double sum_squares = 0.0;  // of the window being filled
        std::uint64_t count = 0;
    };

    std::uint64_t total_frames = 0;
    Track tracks[2];
    // Window w holds the microphone level at 2w and the system level at
    // 2w + 1, in whole dBFS; -128 where the track placed no sample.
    std::vector<std::int8_t> levels;
};

// Whether an export gathers evidence: two tracks and a finite drift that
// adds up to at most a quarter of a second over the recording.
bool evidence_wanted(std::size_t track_count, std::optional<double> relative_drift_ppm,
                     std::uint64_t total_frames);

Result<CaptureEvidence> new_capture_evidence(std::uint64_t total_frames);
// Adds `count` samples that a track placed from `first_frame` on, all in
// one window.
void add_evidence_samples(CaptureEvidence& evidence, std::size_t track_index, std::uint64_t first_frame,
                          const std::int16_t* samples, std::size_t count);
inline void add_evidence_sample(CaptureEvidence& evidence, std::size_t track_index, std::uint64_t frame,
                                std::int16_t sample) {
    add_evidence_samples(evidence, track_index, frame, &sample, 1);
}
void close_evidence_window(CaptureEvidence& evidence, std::size_t track_index, std::uint64_t frame);
// Writes nothing (and succeeds) when a track placed no sample at all.
Status write_capture_evidence(const CaptureEvidence& evidence, const std::filesystem::path& dir);
// The diagnostic line "capture_evidence_failed: " and the error chain.
void report_capture_evidence_failure(const Error& error);

}  // namespace media
