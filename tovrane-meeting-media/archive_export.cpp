#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>

#include <fmt/format.h>

#include "tovrane-meeting-media/archive.h"
#include "tovrane-meeting-media/archive_files.h"
#include "tovrane-meeting-media/archive_tracks.h"
#include "tovrane-meeting-media/wav.h"

namespace media {
namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "{track prefix}part-{index}.wav", sealed or still open (".open" once or
// more), for either track or the single track of an older archive.
bool is_fragment_name(std::string_view name) {
    for (std::string_view prefix : {"microphone-", "system-"}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    if (!name.starts_with("part-")) return false;
    name.remove_prefix(5);
    while (name.ends_with(".open")) name.remove_suffix(5);
    if (!name.ends_with(".wav")) return false;
    name.remove_suffix(4);
    return all_digits(name);
}

// A temporary file of the archive: ".tmp" and six letters or digits.
bool is_temporary_name(std::string_view name) {
    if (!name.starts_with(".tmp") || name.size() != 10) return false;
    return std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// A file (not a folder) under a name the archive itself gives.
bool is_archive_file(const path& entry) {
    const std::string name = entry.filename().native();
    const bool own = name == "tracks.json" || name == "terminal.json" || name == "capture-evidence.bin" ||
                     name == "owner.lock" || name == "discarded" || is_fragment_name(name) || is_temporary_name(name);
    if (!own) return false;
    // The marker's own checks judge a "discarded" that is not a file.
    if (name == "discarded") return true;
    const auto info = platform::metadata(entry.string(), false);
    return info && info->kind != platform::FileKind::Directory;
}

// Whether every entry of `dir` is a file the archive itself makes; discard
// deletes whole folders, so it must never be pointed at anything else.
Status check_recording_directory(const path& dir) {
    const auto refused = [&] { return Error(fmt::format("Not a recording directory: {}", dir.string())); };
    auto entries = directory_entries(dir);
    if (!entries) return std::move(entries).error();
    for (const auto& entry : *entries) {
        if (!is_archive_file(entry)) return refused();
    }
    return {};
}

// Frames mixed at a time: whole evidence windows, so none straddles two
// blocks, and enough that fragments are read and the export is written in
// chunks of hundreds of kilobytes while memory stays a few blocks.
constexpr std::size_t kBlockFrames = kFramesPerLevelWindow * 40;

// One track's samples on the exported timeline: its sealed fragments back
// to back from its start offset, then silence.
class TrackReader {
public:
    explicit TrackReader(TrackTimeline timeline)
        : fragments_(timeline.fragments.begin(), timeline.fragments.end()), start_(timeline.start_offset) {}

    std::uint64_t start_offset() const { return start_; }

    // The track's next `count` samples into `out`, fragment after fragment;
    // fewer once its last fragment is used up.
    Result<std::size_t> read(std::int16_t* out, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            if (current_) {
                auto got = current_->read_samples(out + done, count - done);
                if (!got) return std::move(got).error();
                done += *got;
                if (*got > 0) continue;
                current_.reset();
            }
            if (fragments_.empty()) break;
            auto reader = WavReader::open(fragments_.front().string());
            fragments_.pop_front();
            if (!reader) return std::move(reader).error();
            current_.emplace(std::move(*reader));
        }
        return done;
    }

private:
    std::deque<path> fragments_;
    std::uint64_t start_;
    std::optional<WavReader> current_;
};

// Feeds the `count` samples a track placed from frame `placed` on to the
// evidence, window by window, and closes each of the block's windows for
// the track, whether it placed samples there or not.
void gather_evidence(CaptureEvidence& evidence, std::size_t track, std::uint64_t block, std::size_t length,
                     std::uint64_t placed, const std::int16_t* samples, std::size_t count) {
    const std::uint64_t block_end = block + length;
    const std::uint64_t placed_end = placed + count;
    for (std::uint64_t window = block; window < block_end; window += kFramesPerLevelWindow) {
        const std::uint64_t window_end = std::min(window + kFramesPerLevelWindow, block_end);
        const std::uint64_t from = std::max(window, placed);
        const std::uint64_t to = std::min(window_end, placed_end);
        if (from < to) {
            add_evidence_samples(evidence, track, from, samples + (from - placed), static_cast<std::size_t>(to - from));
        }
        close_evidence_window(evidence, track, window_end - 1);
    }
}

// Sums the tracks block by block: each track's samples land from its start
// offset on, the sum is clamped to 16 bits and written.
Status mix_tracks(std::vector<TrackReader>& tracks, std::uint64_t frames, WavWriter& writer,
                  CaptureEvidence* evidence) {
    std::vector<std::int32_t> sums(kBlockFrames);
    std::vector<std::int16_t> samples(kBlockFrames);
    std::vector<std::int16_t> mixed(kBlockFrames);
    for (std::uint64_t block = 0; block < frames; block += kBlockFrames) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockFrames, frames - block));
        std::fill_n(sums.begin(), length, 0);
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            const std::uint64_t start = tracks[t].start_offset();
            const std::size_t at =
                start <= block ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(start - block, length));
            auto got = tracks[t].read(samples.data(), length - at);
            if (!got) return std::move(got).error();
            for (std::size_t i = 0; i < *got; ++i) sums[at + i] += samples[i];
            if (evidence) gather_evidence(*evidence, t, block, length, block + at, samples.data(), *got);
        }
        for (std::size_t i = 0; i < length; ++i) {
            mixed[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(sums[i], -32768, 32767));
        }
        if (auto st = writer.write_samples(mixed.data(), length); !st) return st;
    }
    return {};
}

// Leaves the archive's evidence as this export found it: written when
// gathered, else removed so it never describes an older timeline.
void settle_capture_evidence(const CaptureEvidence* evidence, const path& dir) {
    if (evidence) {
        if (auto st = write_capture_evidence(*evidence, dir); !st) report_capture_evidence_failure(st.error());
        return;
    }
    const auto removed = platform::remove_file((dir / "capture-evidence.bin").string());
    if (!removed && !removed.error().is(base::ErrorKind::NotFound)) report_capture_evidence_failure(Error::from(removed.error()));
}

// Moves the finished temporary file to the destination, never replacing
// it; a destination that already holds the same bytes is an earlier run of
// this same export.
Status move_to_destination(TempFile& tmp, const path& destination) {
    auto moved = tmp.persist(destination, false);
    if (moved) return os_status(platform::sync_directory(destination.parent_path().string()));
    if (moved.error().os_code() != EEXIST) return moved;
    auto equal = files_equal(tmp.path(), destination);
    if (!equal) return std::move(equal).error();
    if (!*equal) return Error("Export destination contains different audio");
    return {};
}

}  // namespace

Result<ArchiveInspection> export_archive(const ArchiveOwner& owner, const path& destination) {
    const path& dir = owner.dir();
    auto inspection = inspect_archive(owner);
    if (!inspection) return inspection;
    const std::uint64_t frames = inspection->frames;
    if (frames == 0) return Error("No sealed recording audio is available");
    if (frames > kMaxExportFrames) return Error("Recording exceeds classic WAV export capacity");

    auto tracks = load_tracks(dir);
    if (!tracks) return std::move(tracks).error();
    auto timelines = track_timelines(dir, tracks->offsets, track_prefixes(dir));
    if (!timelines) return std::move(timelines).error();
    std::vector<TrackReader> readers;
    for (auto& timeline : *timelines) readers.emplace_back(std::move(timeline));

    auto tmp = TempFile::create_in(dir);
    if (!tmp) return std::move(tmp).error();
    auto writer = WavWriter::start(tmp->file());
    if (!writer) return std::move(writer).error();

    std::optional<CaptureEvidence> evidence;
    if (evidence_wanted(readers.size(), tracks->relative_drift_ppm, frames)) {
        auto created = new_capture_evidence(frames);
        if (created) {
            evidence.emplace(std::move(*created));
        } else {
            report_capture_evidence_failure(created.error());
        }
    }

    CaptureEvidence* gathered = evidence ? &*evidence : nullptr;
    if (auto st = mix_tracks(readers, frames, *writer, gathered); !st) return std::move(st).error();
    if (auto st = writer->finish(); !st) return std::move(st).error();
    if (auto st = os_status(tmp->file().sync()); !st) return std::move(st).error();
    if (auto st = move_to_destination(*tmp, destination); !st) return std::move(st).error();

    settle_capture_evidence(gathered, dir);
    return ArchiveInspection{frames, inspection->unsealed_fragments, inspection->partial};
}

Result<bool> files_equal(const path& a, const path& b) {
    const auto size_a = platform::file_size(a.string());
    if (!size_a) return Error::from(size_a.error());
    const auto size_b = platform::file_size(b.string());
    if (!size_b) return Error::from(size_b.error());
    if (*size_a != *size_b) return false;
    auto file_a = platform::File::open_read_regular(a.string());
    if (!file_a) return Error::from(file_a.error());
    auto file_b = platform::File::open_read_regular(b.string());
    if (!file_b) return Error::from(file_b.error());
    std::vector<char> chunk_a(64 * 1024);
    std::vector<char> chunk_b(64 * 1024);
    for (;;) {
        const auto got_a = file_a->read_full(chunk_a.data(), chunk_a.size());
        if (!got_a) return Error::from(got_a.error());
        const std::size_t n = *got_a;
        if (n == 0) return true;
        const auto got_b = file_b->read_full(chunk_b.data(), n);
        if (!got_b) return Error::from(got_b.error());
        if (*got_b < n) return Error("failed to fill whole buffer");
        if (std::memcmp(chunk_a.data(), chunk_b.data(), n) != 0) return false;
    }
}

Status discard_archive(const path& dir) {
    if (!is_folder(dir)) return Error("Recording directory does not exist");
    // Checked before the lock file is made, so a folder that is not a
    // recording is left exactly as it was.
    if (auto st = check_recording_directory(dir); !st) return st;
    auto owner = acquire_archive_owner(dir);
    if (!owner) return std::move(owner).error();
    const path marker = dir / "discarded";
    auto file = platform::File::create_new(marker.string());
    if (file) {
        if (auto st = os_status(file->sync()); !st) return st;
        file->close();
        // The marker's name must be on disk before the first deletion, or a
        // crash part-way could leave an archive that opens with audio gone.
        if (auto st = os_status(platform::sync_directory(dir.string())); !st) return st;
    } else if (file.error().is(base::ErrorKind::AlreadyExists)) {
        const auto own = platform::metadata(marker.string(), false);
        if (!own) return Error::from(own.error());
        if (own->kind == platform::FileKind::Directory || own->kind == platform::FileKind::Symlink) {
            return Error("Invalid discard marker");
        }
    } else {
        return Error::from(file.error());
    }

    auto entries = directory_entries(dir);
    if (!entries) return std::move(entries).error();
    for (const auto& entry : *entries) {
        const std::string name = entry.filename().native();
        // Only the archive's own files go, whatever appeared since the check.
        if (name == "owner.lock" || name == "discarded" || !is_archive_file(entry)) continue;
        if (auto rm = os_status(platform::remove_file(entry.string())); !rm) return rm;
    }
    return {};
}

}  // namespace media
