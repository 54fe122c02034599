// The recording archive: one directory per recording holding each track as
// a run of two-second WAV fragments ("microphone-part-00000000.wav", ...),
// its track metadata, and the ownership lock that lets exactly one process
// work on it at a time. Fragments left open by a crash are recovered when
// the archive is opened; export mixes the tracks into one WAV file; discard
// deletes the audio for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"
#include "tovrane-meeting-media/error.h"

namespace media {

using std::filesystem::path;

inline constexpr std::uint64_t kFramesPerSecond = 48000;
// The longest export whose 32-bit WAV size fields still hold true sizes.
inline constexpr std::uint64_t kMaxExportFrames = 2147481598;

// Fragment-name prefixes by track index: microphone, then system audio.
inline constexpr std::string_view kTrackPrefixes[] = {"microphone-", "system-"};

// Proof that this process holds the archive's "owner.lock". Destroying it
// closes the lock file, which releases the lock; so does the process's end.
class ArchiveOwner {
public:
    ArchiveOwner(ArchiveOwner&&) = default;
    ArchiveOwner& operator=(ArchiveOwner&&) = default;
    ArchiveOwner(const ArchiveOwner&) = delete;
    ArchiveOwner& operator=(const ArchiveOwner&) = delete;

    const path& dir() const { return dir_; }

private:
    friend Result<ArchiveOwner> acquire_archive_owner(const path& dir);
    ArchiveOwner(path dir, platform::File lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}

    path dir_;
    platform::File lock_;
};

// Takes ownership of an existing archive directory without waiting: a
// second contender fails at once with "Recording still has an owner".
Result<ArchiveOwner> acquire_archive_owner(const path& dir);

// Moves the owner out of `slot`; "Archive ownership is missing" when empty.
Result<ArchiveOwner> take_archive_owner(std::optional<ArchiveOwner>& slot);

// Whether the file is a finished 48 kHz mono 16-bit integer PCM WAV with at
// least one sample, readable to its end. Takes no lock.
Status validate_closed_fragment(const path& file);

// The frames of a closed fragment, judged as `validate_closed_fragment`
// judges it except that the audio is not read: its data chunk must end
// within the file. Inspection counts an archive this way, so an export
// reads each sample once, when it mixes.
Result<std::uint64_t> closed_fragment_frames(const path& file);

// --- fragments

// The "location" of a track's fragment sink: the directory with "%"
// doubled (the sink formats it printf-style) joined with
// "{prefix}part-%08d.wav.open". `track_index` is 0 or 1.
std::string fragment_location_pattern(const path& dir, std::size_t track_index);

// Every open fragment ("….wav.open") of every track, in listing order.
Result<std::vector<path>> list_open_fragments(const path& dir);

// The name `open_fragment` takes once sealed, or why it cannot be sealed.
Result<path> sealed_fragment_path(const path& dir, const path& open_fragment);

// Seals a closed fragment (validated, flushed, renamed to its sealed name)
// or, without `keep`, deletes it.
Status seal_fragment(const ArchiveOwner& owner, const path& open_fragment, bool keep);

// A track's sealed fragments in index order, after checking that they run
// from index 0 without a gap and that open fragments only continue the run.
Result<std::vector<path>> sealed_timeline(const path& dir, std::string_view prefix);

struct TrackTimeline {
    std::vector<path> fragments;
    std::uint64_t start_offset = 0;
};

// The sealed timeline of each track paired with its start offset (0 where
// the offset is null), as far as both lists reach.
Result<std::vector<TrackTimeline>> track_timelines(const path& dir,
                                                   const std::vector<std::optional<std::uint64_t>>& offsets,
                                                   const std::vector<std::string>& prefixes);

// --- opening, recovery and inspection

struct ArchiveInspection {
    std::uint64_t frames = 0;              // length of the aligned timeline
    std::uint64_t unsealed_fragments = 0;  // open fragments of all tracks
    bool partial = true;                   // no "terminal.json"
};

// Creates the directory (its parent must exist, the name must be free) and
// opens it as a new archive.
Result<ArchiveOwner> create_archive(const path& dir);

// Takes ownership, refuses a discarded archive and recovers every open
// fragment: seals what is finished, repairs an unfinished header, deletes
// what holds no audio and leaves what it cannot judge.
Result<ArchiveOwner> open_archive(const path& dir);

// Measures the owned archive without changing it, from each sealed
// fragment's header and length.
Result<ArchiveInspection> inspect_archive(const ArchiveOwner& owner);

// --- export and discard

// Mixes the tracks into one finished WAV at `destination` (same volume as
// the archive). An existing destination with the same bytes counts as done.
Result<ArchiveInspection> export_archive(const ArchiveOwner& owner, const path& destination);

// Marks the archive discarded, then deletes everything but "owner.lock" and
// the marker. A repeated discard finishes one that stopped part-way.
Status discard_archive(const path& dir);

Result<bool> files_equal(const path& a, const path& b);

}  // namespace media
