#include <algorithm>
#include <cstring>

#include "tovrane-meeting-media/archive.h"
#include "tovrane-meeting-media/archive_files.h"
#include "tovrane-meeting-media/archive_tracks.h"
#include "tovrane-meeting-media/wav.h"

namespace media {
namespace {

constexpr std::size_t kHeaderSize = 44;
// What the WAV muxer leaves in the size fields until it finishes a file.
constexpr std::uint32_t kPlaceholderRiffSize = 0x7FFF0000u + 36u;
constexpr std::uint32_t kPlaceholderDataSize = 0x7FFF0000u;

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Every field of the archive's header but the two sizes.
bool header_matches(const unsigned char* h) {
    const auto expected = archive_wav_header(0, 0);
    return std::memcmp(h, expected.data(), 4) == 0 && std::memcmp(h + 8, expected.data() + 8, 32) == 0;
}

bool has_placeholder_sizes(const unsigned char* h) {
    return le32(h + 4) == kPlaceholderRiffSize && le32(h + 40) == kPlaceholderDataSize;
}

// Finished sizes that promise more audio than the file holds: the disk
// filled while the muxer went on counting what it handed to the file, and
// its header was written at the end all the same. The audio on disk is
// good; only the promise is wrong.
bool claims_more_than_held(const unsigned char* h, std::uint64_t size) {
    const std::uint32_t riff = le32(h + 4);
    const std::uint32_t data = le32(h + 40);
    return !has_placeholder_sizes(h) && riff >= 36 && riff - 36 == data && data > size - kHeaderSize;
}

// Rewrites `fragment` (open at byte 44) with size fields for its first
// `data_bytes` audio bytes, through a temporary file renamed over it; those
// bytes stay as they are and anything after them is dropped.
Status repair_fragment_header(const ArchiveOwner& owner, const path& fragment, platform::File source,
                              const unsigned char* header, std::uint64_t size, std::uint64_t data_bytes) {
    if (auto sealed = sealed_fragment_path(owner.dir(), fragment); !sealed) return std::move(sealed).error();
    unsigned char fixed[kHeaderSize];
    std::memcpy(fixed, header, kHeaderSize);
    put32(fixed + 4, static_cast<std::uint32_t>(data_bytes + 36));
    put32(fixed + 40, static_cast<std::uint32_t>(data_bytes));

    auto tmp = TempFile::create_in(owner.dir());
    if (!tmp) return std::move(tmp).error();
    if (auto st = os_status(tmp->file().write_all(fixed, sizeof fixed)); !st) return st;
    std::uint64_t copied = 0;
    char buf[8192];
    for (;;) {
        const auto got = source.read(buf, sizeof buf);
        if (!got) return Error::from(got.error());
        const std::size_t n = *got;
        if (n == 0) break;
        const std::uint64_t kept = copied < data_bytes ? std::min<std::uint64_t>(n, data_bytes - copied) : 0;
        if (kept > 0) {
            if (auto st = os_status(tmp->file().write_all(buf, static_cast<std::size_t>(kept))); !st) return st;
        }
        copied += n;
    }
    if (copied != size - kHeaderSize) return Error("Unfinished fragment changed during recovery");
    source.close();
    if (auto st = os_status(tmp->file().sync()); !st) return st;
    if (auto st = tmp->persist(fragment, true); !st) return st;
    return os_status(platform::sync_directory(owner.dir().string()));
}

// Brings one fragment that a crash left open into a state the archive can
// use; what cannot be judged is left for a later look.
Status recover_open_fragment(const ArchiveOwner& owner, const path& fragment) {
    const auto own = platform::metadata(fragment.string(), false);
    if (!own) return Error::from(own.error());
    if (own->kind != platform::FileKind::Regular) return {};
    const std::uint64_t size = own->size;

    if (validate_closed_fragment(fragment)) return seal_fragment(owner, fragment, true);
    if (size == 0) return seal_fragment(owner, fragment, false);
    if (size < kHeaderSize) return {};

    auto file = platform::File::open_read_regular(fragment.string());
    if (!file) return Error::from(file.error());
    unsigned char header[kHeaderSize];
    const auto got = file->read_full(header, sizeof header);
    if (!got) return Error::from(got.error());
    if (*got < sizeof header) return Error("failed to fill whole buffer");
    const bool matches = header_matches(header);

    if (size == kHeaderSize) {
        const bool empty_finished = le32(header + 4) == 36 && le32(header + 40) == 0;
        file->close();
        if (matches && (has_placeholder_sizes(header) || empty_finished)) {
            return seal_fragment(owner, fragment, false);
        }
        return {};
    }
    if (matches && has_placeholder_sizes(header) && size - kHeaderSize < kPlaceholderDataSize && size % 2 == 0) {
        if (auto st = repair_fragment_header(owner, fragment, std::move(*file), header, size, size - kHeaderSize); !st) {
            return st;
        }
        return seal_fragment(owner, fragment, true);
    }
    // A cut-short fragment keeps its whole samples; a last odd byte is half
    // of one.
    if (matches && claims_more_than_held(header, size)) {
        const std::uint64_t whole = (size - kHeaderSize) & ~std::uint64_t{1};
        if (auto st = repair_fragment_header(owner, fragment, std::move(*file), header, size, whole); !st) return st;
        return seal_fragment(owner, fragment, true);
    }
    return {};
}

Result<std::uint64_t> track_frames(const std::vector<path>& fragments) {
    std::uint64_t frames = 0;
    for (const auto& fragment : fragments) {
        auto count = closed_fragment_frames(fragment);
        if (!count) return std::move(count).error();
        if (frames + *count < frames) return Error("Archive duration overflow");
        frames += *count;
    }
    return frames;
}

}  // namespace

Result<ArchiveOwner> create_archive(const path& dir) {
    if (auto st = os_status(platform::create_directory(dir.string())); !st) return st.error();
    return open_archive(dir);
}

Result<ArchiveOwner> open_archive(const path& dir) {
    auto owner = acquire_archive_owner(dir);
    if (!owner) return owner;
    if (metadata_readable(dir / "discarded")) return Error("Recording was discarded");
    auto open = list_open_fragments(dir);
    if (!open) return std::move(open).error();
    for (const auto& fragment : *open) {
        if (auto st = recover_open_fragment(*owner, fragment); !st) return std::move(st).error();
    }
    return owner;
}

Result<ArchiveInspection> inspect_archive(const ArchiveOwner& owner) {
    const path& dir = owner.dir();
    auto tracks = load_tracks(dir);
    if (!tracks) return std::move(tracks).error();
    auto open = list_open_fragments(dir);
    if (!open) return std::move(open).error();

    ArchiveInspection inspection;
    inspection.unsealed_fragments = open->size();
    const auto prefixes = track_prefixes(dir);
    for (std::size_t i = 0; i < std::min(prefixes.size(), tracks->offsets.size()); ++i) {
        auto fragments = sealed_timeline(dir, prefixes[i]);
        if (!fragments) return std::move(fragments).error();
        auto frames = track_frames(*fragments);
        if (!frames) return std::move(frames).error();
        if (*frames == 0) continue;
        const auto& offset = tracks->offsets[i];
        if (!offset) return Error("Missing track start offset");
        if (*offset + *frames < *offset) return Error("Archive duration overflow");
        inspection.frames = std::max(inspection.frames, *offset + *frames);
    }
    const auto terminal = platform::metadata((dir / "terminal.json").string(), true);
    inspection.partial = !terminal || terminal->kind != platform::FileKind::Regular;
    return inspection;
}

}  // namespace media
