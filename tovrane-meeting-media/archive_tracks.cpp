/*
 * Keeps "tracks.json" and builds the level evidence of a two-track export. The record is parsed
 * from its object or array form into offsets whose index is the track number, and it is written
 * back as one whole text through put_file_in_place. During capture a recorder fills in one offset
 * at a time under its mutex. For evidence, samples are added to a running window, closing the
 * window turns the sums into one level, and the finished set is written as a small binary file.
 */
#include "tovrane-meeting-media/archive_tracks.h"

#include <cmath>
#include <new>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "tovrane-meeting-media/archive_files.h"
#include "tovrane-meeting-media/diagnostics.h"
#include "tovrane-meeting-media/numbers.h"

namespace media {
namespace {

using base::json::Json;

Error invalid_tracks(std::string_view why) { return Error(fmt::format("Invalid tracks.json: {}", why)); }

// An entry's position is its track number, so a null is kept as an empty offset: [0,null] gives
// two tracks, the second still unknown. A negative or fractional number fails the whole parse.
Result<TrackOffsets> parse_offsets(const Json& value) {
    if (!value.is_array()) return invalid_tracks("`offsets` is not an array");
    TrackOffsets offsets;
    for (const auto& entry : value) {
        if (entry.is_null()) {
            offsets.emplace_back();
        } else if (entry.is_number_unsigned()) {
            offsets.emplace_back(entry.get<std::uint64_t>());
        } else {
            return invalid_tracks("an offset is not an unsigned integer or null");
        }
    }
    return offsets;
}

Result<std::optional<double>> parse_drift(const Json& value) {
    if (value.is_null()) return std::optional<double>{};
    if (!value.is_number()) return invalid_tracks("`relative_drift_ppm` is not a number or null");
    return std::optional<double>{value.get<double>()};
}

// A null `drift_value` means the key was absent, which gives the same empty drift as a JSON null.
// Offsets have no such default.
Result<Tracks> tracks_from(const Json& offsets_value, const Json* drift_value) {
    auto offsets = parse_offsets(offsets_value);
    if (!offsets) return std::move(offsets).error();
    std::optional<double> drift;
    if (drift_value) {
        auto parsed = parse_drift(*drift_value);
        if (!parsed) return std::move(parsed).error();
        drift = *parsed;
    }
    return Tracks{std::move(*offsets), drift};
}

// Offsets 0 and unknown with a drift of 12.5 give {"offsets":[0,null],"relative_drift_ppm":12.5}.
// JSON has no form for infinity or NaN, hence the finite test.
std::string tracks_text(const TrackOffsets& offsets, std::optional<double> drift) {
    std::string text = "{\"offsets\":[";
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (i > 0) text += ',';
        text += offsets[i] ? std::to_string(*offsets[i]) : "null";
    }
    text += "],\"relative_drift_ppm\":";
    text += drift && std::isfinite(*drift) ? format_shortest(*drift) : "null";
    text += '}';
    return text;
}

// Track metadata is a few hundred bytes; a larger file is not one we
// wrote, and reading it whole could exhaust memory.
constexpr std::size_t kMaxMetadataBytes = 1024 * 1024;

Result<std::string> read_metadata_file(const std::filesystem::path& file_path) {
    auto file = platform::File::open_read_regular(file_path.string());
    if (!file) return Error::from(file.error());
    std::string text;
    char buf[8192];
    for (;;) {
        const auto got = file->read(buf, sizeof buf);
        if (!got) return Error::from(got.error());
        const std::size_t n = *got;
        if (n == 0) return text;
        // Tested before the append, so the text held in memory stays within the limit even if the
        // file grows while it is read.
        if (text.size() + n > kMaxMetadataBytes) {
            return invalid_tracks(fmt::format("larger than {} bytes", kMaxMetadataBytes));
        }
        text.append(buf, n);
    }
}

// Shifting makes the byte order independent of the machine: 4800 in four bytes is C0 12 00 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

Result<Tracks> parse_tracks(std::string_view text) {
    auto parsed = base::json::parse(text);
    if (!parsed) return invalid_tracks(parsed.error());
    const Json& root = *parsed;
    if (root.is_object()) {
        const Json* offsets = base::json::member(root, "offsets");
        if (!offsets) return invalid_tracks("missing field `offsets`");
        return tracks_from(*offsets, base::json::member(root, "relative_drift_ppm"));
    }
    if (root.is_array()) {
        // The array form is purely positional, so its drift may be null but not left out, unlike
        // in the object form.
        if (root.size() != 2) {
            return invalid_tracks(fmt::format("invalid length {}, expected struct Tracks with 2 elements", root.size()));
        }
        return tracks_from(root[0], &root[1]);
    }
    return invalid_tracks("expected struct Tracks");
}

Status write_track_metadata(const std::filesystem::path& dir, const TrackOffsets& offsets,
                            std::optional<double> relative_drift_ppm) {
    return put_file_in_place(dir, "tracks.json", tracks_text(offsets, relative_drift_ppm), true);
}

Status write_initial_track_metadata(const std::filesystem::path& dir, std::size_t track_count) {
    // The offsets start out null: two tracks give [null,null]. inspect_archive refuses a track
    // that has audio but still has a null here.
    return write_track_metadata(dir, TrackOffsets(track_count), std::nullopt);
}

Result<Tracks> load_tracks(const std::filesystem::path& dir) {
    const auto file = dir / "tracks.json";
    if (metadata_readable(file)) {
        auto text = read_metadata_file(file);
        if (!text) return std::move(text).error();
        auto tracks = parse_tracks(*text);
        if (!tracks) return tracks;
        // Two is the number of prefixes that track_prefixes can give; a further offset would have
        // no fragments to pair with.
        if (tracks->offsets.empty() || tracks->offsets.size() > 2) return Error("Invalid archive tracks");
        return tracks;
    }
    const auto entries = platform::list_dir(dir.string());
    if (!entries) return Error::from(entries.error());
    // Fragments named by track prove that a record once belonged here. Falling back to the
    // single-track default would overlook their audio, so the load fails instead.
    for (const auto& entry : *entries) {
        const std::string name = base::utf8::decode_lossy(entry.name);
        if (name.starts_with("microphone-part-") || name.starts_with("system-part-")) {
            return Error("Missing archive track metadata");
        }
    }
    return Tracks{{std::uint64_t{0}}, std::nullopt};
}

std::vector<std::string> track_prefixes(const std::filesystem::path& dir) {
    // The order is that of the offsets: inspect_archive pairs prefix i with offset i and stops at
    // the shorter list.
    if (metadata_readable(dir / "tracks.json")) return {"microphone-", "system-"};
    return {""};
}

std::shared_ptr<TrackOffsetRecorder> new_track_offset_recorder(const std::filesystem::path& dir,
                                                               std::size_t track_count) {
    return std::make_shared<TrackOffsetRecorder>(dir, track_count);
}

Status record_track_offset(TrackOffsetRecorder& recorder, std::size_t track_index, std::uint64_t offset) {
    // Held across the rewrite, so two tracks reporting together produce two
    // whole files in turn and the later one carries both offsets.
    std::lock_guard lock(recorder.mutex_);
    if (track_index >= recorder.offsets_.size()) return Error("Invalid track index");
    recorder.offsets_[track_index] = offset;
    // The drift stays null while offsets are being reported; finalize_capture_graph writes it once
    // the tracks have ended.
    return write_track_metadata(recorder.dir_, recorder.offsets_, std::nullopt);
}

bool evidence_wanted(std::size_t track_count, std::optional<double> relative_drift_ppm,
                     std::uint64_t total_frames) {
    if (track_count != 2 || !relative_drift_ppm || !std::isfinite(*relative_drift_ppm)) return false;
    const double seconds = static_cast<double>(total_frames) / 48000.0;
    // One hour (172800000 frames) at 50 ppm drifts 0.18 s and passes; at 100 ppm it drifts 0.36 s
    // and does not. The sign of the drift is irrelevant.
    return seconds * (std::fabs(*relative_drift_ppm) * 0.000001) <= 0.25;
}

Result<CaptureEvidence> new_capture_evidence(std::uint64_t total_frames) {
    CaptureEvidence evidence;
    evidence.total_frames = total_frames;
    // Rounded up so that a last partial window has its own pair of levels: 4801 frames need two
    // windows, hence four entries.
    const std::uint64_t windows = (total_frames + kFramesPerLevelWindow - 1) / kFramesPerLevelWindow;
    // The vector throws either exception depending on whether the size is beyond its limit or
    // beyond the memory at hand; both become an ordinary Error for the caller.
    try {
        evidence.levels.assign(static_cast<std::size_t>(windows * 2), std::int8_t{-128});
    } catch (const std::bad_alloc&) {
        return Error("Capture evidence levels could not be allocated");
    } catch (const std::length_error&) {
        return Error("Capture evidence levels could not be allocated");
    }
    return evidence;
}

void add_evidence_samples(CaptureEvidence& evidence, std::size_t track_index, std::uint64_t first_frame,
                          const std::int16_t* samples, std::size_t count) {
    if (count == 0) return;
    // A window's squares (at most 4800 x 2^30) are whole numbers well below
    // 2^53, so summing them here first and then in the double gives exactly
    // the level that adding them one by one gives.
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t s = samples[i];
        // The largest square, that of -32768, is 2^30 and still fits the 32-bit product.
        sum += s * s;
    }
    auto& track = evidence.tracks[track_index];
    track.sum_squares += static_cast<double>(sum);
    track.count += count;
    // The first frame is kept from the first call and the end is overwritten by the latest, so a
    // track's samples must arrive in timeline order. The end is exclusive.
    if (!track.first_frame) track.first_frame = first_frame;
    track.end_frame = first_frame + count;
}

// Must run before samples of the next window are added, since the sums are per window. An RMS of
// 1000 is about -30.3 dB and is stored as -31. A track without samples here keeps its initial
// -128.
void close_evidence_window(CaptureEvidence& evidence, std::size_t track_index, std::uint64_t frame) {
    auto& track = evidence.tracks[track_index];
    if (track.count > 0) {
        const double rms = std::sqrt(track.sum_squares / static_cast<double>(track.count));
        // Silence gives -inf, which the floor at -127 absorbs.
        const double db = std::floor(20.0 * std::log10(rms / 32768.0));
        const double level = std::min(0.0, std::max(-127.0, db));
        const std::uint64_t window = frame / kFramesPerLevelWindow;
        // Any frame inside the window will do: frame 14400 of track 1 lies in window 3 and lands
        // at index 7.
        evidence.levels[static_cast<std::size_t>(window * 2 + track_index)] = static_cast<std::int8_t>(level);
    }
    track.sum_squares = 0.0;
    track.count = 0;
}

Status write_capture_evidence(const CaptureEvidence& evidence, const std::filesystem::path& dir) {
    const auto& mic = evidence.tracks[0];
    const auto& sys = evidence.tracks[1];
    if (!mic.first_frame || !sys.first_frame) return {};
    // The fixed part is 52 bytes: the tag, two 4-byte numbers and five 8-byte ones. The levels
    // follow, one signed byte each, so a change to a field moves everything after it.
    std::string bytes = "MSE2";
    put_le(bytes, 48000, 4);
    put_le(bytes, kFramesPerLevelWindow, 4);
    put_le(bytes, evidence.total_frames, 8);
    put_le(bytes, *mic.first_frame, 8);
    put_le(bytes, *mic.end_frame, 8);
    put_le(bytes, *sys.first_frame, 8);
    put_le(bytes, *sys.end_frame, 8);
    bytes.append(reinterpret_cast<const char*>(evidence.levels.data()), evidence.levels.size());
    // Evidence is rebuilt by any later export, so it is not worth a flush.
    return put_file_in_place(dir, "capture-evidence.bin", bytes, false);
}

void report_capture_evidence_failure(const Error& error) {
    write_stderr_line("capture_evidence_failed: " + error.report());
}

}  // namespace media
