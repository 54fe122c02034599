/*
 * Guards a recording directory with an exclusive lock on "owner.lock" and judges whether a WAV
 * fragment is finished. The locked file moves into the ArchiveOwner, so holding that object means
 * holding the archive, and it is handed on by moving it out of an optional slot. Both fragment
 * checks share one opener, which compares the RIFF length with the file's size and then checks the
 * format. Validation goes on to read the samples, while frame counting relies on the header's
 * figures.
 */
#include <cstring>

#include "tovrane-meeting-media/archive.h"
#include "tovrane-meeting-media/archive_files.h"
#include "tovrane-meeting-media/wav.h"

namespace media {

Result<ArchiveOwner> acquire_archive_owner(const path& dir) {
    if (!is_folder(dir)) return Error("Recording directory does not exist");
    auto lock = platform::File::open_read_write_regular((dir / "owner.lock").string(), true);
    if (!lock) return Error::from(lock.error());
    // The attempt does not wait: a directory that is already owned gives an error at once.
    if (auto locked = lock->try_lock_exclusive(); !locked) {
        return Error::from(locked.error()).context("Recording still has an owner");
    }
    return ArchiveOwner(dir, std::move(*lock));
}

Result<ArchiveOwner> take_archive_owner(std::optional<ArchiveOwner>& slot) {
    if (!slot) return Error("Archive ownership is missing");
    ArchiveOwner owner = std::move(*slot);
    // Moving out of an optional leaves it engaged with a moved-from value; the reset makes a
    // second take report missing ownership.
    slot.reset();
    return owner;
}

namespace {

// A closed fragment's reader, positioned at its audio, once its length and
// header are those of a finished archive fragment; `length` is the file's.
Result<WavReader> open_closed_fragment(const path& file_path, std::uint64_t& length) {
    auto file = platform::File::open_read_regular(file_path.string());
    if (!file) return Error::from(file.error());
    unsigned char head[8];
    const auto got = file->read_full(head, sizeof head);
    if (!got) return Error::from(got.error());
    if (*got < sizeof head) return Error("failed to fill whole buffer");
    if (std::memcmp(head, "RIFF", 4) != 0) return Error("Fragment is not a RIFF WAV");
    const auto file_size = file->size();
    if (!file_size) return Error::from(file_size.error());
    length = *file_size;
    const std::uint64_t riff_size = static_cast<std::uint64_t>(head[4]) | (static_cast<std::uint64_t>(head[5]) << 8) |
                                    (static_cast<std::uint64_t>(head[6]) << 16) |
                                    (static_cast<std::uint64_t>(head[7]) << 24);
    // RIFF counts the bytes after its first eight, so 9600 bytes of audio behind a 44-byte header
    // store 9636 in a file of 9644.
    if (riff_size + 8 != length) return Error("Fragment length is not finalized");
    // The first eight bytes are already consumed, and the reader has to parse the header from its
    // start.
    if (auto st = os_status(file->seek(0)); !st) return st.error();
    auto reader = WavReader::from_file(std::move(*file));
    if (!reader) return reader;
    const WavLayout& layout = reader->layout();
    if (layout.format != SampleFormat::Int || layout.channels != 1 || layout.sample_rate != kFramesPerSecond ||
        layout.bits_per_sample != 16 || reader->sample_count() == 0) {
        return Error("Invalid archive fragment");
    }
    return reader;
}

}  // namespace

Status validate_closed_fragment(const path& file_path) {
    std::uint64_t length = 0;
    auto reader = open_closed_fragment(file_path, length);
    if (!reader) return std::move(reader).error();
    return reader->read_remaining_samples();
}

Result<std::uint64_t> closed_fragment_frames(const path& file_path) {
    std::uint64_t length = 0;
    auto reader = open_closed_fragment(file_path, length);
    if (!reader) return std::move(reader).error();
    // The audio itself is not read here, so the data's extent is checked against the file before
    // its count is used. With one channel, samples equal frames.
    if (auto st = reader->check_data_within(length); !st) return std::move(st).error();
    return reader->sample_count();
}

}  // namespace media
