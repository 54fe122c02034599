/*
 * Keeps a track's audio order in file names alone: a fragment is written as ".wav.open", and
 * sealing renames it to ".wav" once its content is checked and flushed. `sealed_fragment_path`
 * decides whether a name may be sealed, and `seal_fragment` acts on that decision.
 * `sealed_timeline` reads the directory afresh and accepts a track only as an unbroken run, which
 * `track_timelines` then pairs with the start offsets.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "tovrane-meeting-media/archive.h"
#include "tovrane-meeting-media/archive_files.h"

namespace media {
namespace {

constexpr std::string_view kOpenSuffix = ".wav.open";

// Path components as a path comparison sees them: repeated and trailing
// separators and "." after the first component carry no meaning.
std::vector<std::string> components(std::string_view p) {
    std::vector<std::string> out;
    bool leading = true;
    if (p.starts_with('/')) {
        out.emplace_back("/");
        leading = false;
    }
    for (std::size_t start = 0; start <= p.size();) {
        const std::size_t slash = std::min(p.find('/', start), p.size());
        const std::string_view piece = p.substr(start, slash - start);
        // A "." counts only at the start of a relative path: "./a" gives "." and "a", while
        // "/a//b/./" gives "/", "a" and "b". A ".." is kept as text, so a path spelled through it
        // does not equal the plain one.
        if (piece == "." ? leading : !piece.empty()) out.emplace_back(piece);
        leading = false;
        start = slash + 1;
    }
    return out;
}

std::string strip_trailing_separators(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Looser than `sealed_fragment_path`: the index is not checked, so "part-x.wav.open" is listed
// here and refused when it is to be sealed.
bool is_open_fragment_name(std::string_view name) {
    const bool prefixed = name.starts_with("part-") || name.starts_with("microphone-part-") ||
                          name.starts_with("system-part-");
    return prefixed && name.ends_with(kOpenSuffix);
}

// Byte order equals index order because indexes are zero-padded to eight digits: "part-00000009"
// sorts before "part-00000010".
void sort_by_path(std::vector<path>& paths) {
    std::sort(paths.begin(), paths.end(), [](const path& a, const path& b) { return a.native() < b.native(); });
}

}  // namespace

std::string fragment_location_pattern(const path& dir, std::size_t track_index) {
    std::string escaped;
    for (char c : base::utf8::decode_lossy(dir.native())) {
        escaped += c;
        // A folder named "50%" becomes "50%%", which leaves "%08d" as the only conversion in the
        // pattern.
        if (c == '%') escaped += '%';
    }
    const std::string name = std::string(kTrackPrefixes[track_index]) + "part-%08d.wav.open";
    return (path(escaped) / name).string();
}

Result<std::vector<path>> list_open_fragments(const path& dir) {
    auto entries = directory_entries(dir);
    if (!entries) return std::move(entries).error();
    std::vector<path> open;
    for (auto& entry : *entries) {
        std::string name;
        // Names that are not valid UTF-8 are left out without an error.
        if (file_name_text(entry, name) && is_open_fragment_name(name)) open.push_back(std::move(entry));
    }
    return open;
}

Result<path> sealed_fragment_path(const path& dir, const path& open_fragment) {
    const path fragment(strip_trailing_separators(open_fragment.native()));
    // The folders are compared as text, without resolving links, so a fragment must be given under
    // the same directory path as `dir`.
    if (fragment.filename().empty() || !fragment.has_parent_path() ||
        components(fragment.parent_path().native()) != components(dir.native())) {
        return Error("Fragment is outside its archive");
    }
    std::string name;
    if (!file_name_text(fragment, name)) return Error("Invalid fragment name");
    std::string_view rest = name;
    while (rest.starts_with("microphone-")) rest.remove_prefix(11);
    while (rest.starts_with("system-")) rest.remove_prefix(7);
    // 14 is "part-" (5) plus ".wav.open" (9) with nothing between; such a name passes here and
    // fails the index check below.
    if (!rest.starts_with("part-") || !rest.ends_with(kOpenSuffix) || rest.size() < 14) {
        return Error("Not an open fragment");
    }
    // "part-00000012.wav.open" has 5 + 8 + 9 = 22 characters, so this size puts exactly eight
    // characters at positions 5 to 12, where the digits must be.
    const bool digits = rest.size() == 22 && std::all_of(rest.begin() + 5, rest.begin() + 13, [](char c) {
                            return c >= '0' && c <= '9';
                        });
    if (!digits) return Error("Invalid fragment index");
    std::string sealed = fragment.native();
    sealed.resize(sealed.size() - 5);  // ".open"
    // `seal_fragment` renames with replacement, so this check is what keeps an existing sealed
    // fragment from being overwritten.
    if (metadata_readable(sealed)) return Error("Refusing to overwrite a sealed fragment");
    return path(sealed);
}

Status seal_fragment(const ArchiveOwner& owner, const path& open_fragment, bool keep) {
    // Comes before the `keep` test so that deletion, too, is limited to well-formed open fragments
    // of the owned archive.
    auto sealed = sealed_fragment_path(owner.dir(), open_fragment);
    if (!sealed) return std::move(sealed).error();
    if (!keep) return os_status(platform::remove_file(open_fragment.string()));
    if (auto st = validate_closed_fragment(open_fragment); !st) {
        return std::move(st).error().context("Validating closed fragment");
    }
    auto file = platform::File::open_read_write_regular(open_fragment.string(), false);
    if (!file) return Error::from(file.error()).context("Opening closed fragment for durable flush");
    // The flush precedes the rename, so the sealed name is not given to audio that has yet to
    // reach the disk.
    if (auto synced = file->sync(); !synced) return Error::from(synced.error()).context("Flushing closed fragment");
    file->close();
    if (auto mv = platform::rename_replace(open_fragment.string(), sealed->string()); !mv) {
        return Error::from(mv.error()).context("Committing sealed fragment filename");
    }
    return {};
}

Result<std::vector<path>> sealed_timeline(const path& dir, std::string_view prefix) {
    const std::string track_start = std::string(prefix) + "part-";
    auto entries = directory_entries(dir);
    if (!entries) return std::move(entries).error();
    std::vector<path> sealed;
    for (auto& entry : *entries) {
        std::string name;
        // The match starts at the first character, so an empty prefix selects "part-..." names
        // without also taking in "microphone-part-...".
        if (file_name_text(entry, name) && name.starts_with(track_start) && name.ends_with(".wav")) {
            sealed.push_back(std::move(entry));
        }
    }
    sort_by_path(sealed);

    auto open = list_open_fragments(dir);
    if (!open) return std::move(open).error();
    std::vector<path> combined = sealed;
    for (auto& fragment : *open) {
        if (fragment.filename().native().starts_with(track_start)) combined.push_back(fragment);
    }
    sort_by_path(combined);

    // Each position must equal the fragment's index. Sealed 0 and 1 with open 2 pass; sealed 0 and
    // 2 fail at position 1. An index present both sealed and open fills two positions, so the
    // second one fails.
    for (std::size_t i = 0; i < combined.size(); ++i) {
        std::string name;
        if (!file_name_text(combined[i], name)) name.clear();
        std::string_view trimmed = name;
        while (trimmed.ends_with(".open")) trimmed.remove_suffix(5);
        const bool in_run = trimmed == fmt::format("{}{:08}.wav", track_start, i);
        // Sealed fragments must fill the front of the run: with 0 and 2 sealed and 1 open,
        // position 1 is below the sealed count of 2 but holds an open file, so the track is
        // refused.
        const bool sealed_where_due = i >= sealed.size() || std::string_view(name).ends_with(".wav");
        if (!in_run || !sealed_where_due) {
            return Error("Missing or invalid sealed fragment; refusing to compress the timeline");
        }
    }
    // Open fragments were needed only for the check; a track with nothing sealed gives an empty
    // list, not an error.
    return sealed;
}

Result<std::vector<TrackTimeline>> track_timelines(const path& dir,
                                                   const std::vector<std::optional<std::uint64_t>>& offsets,
                                                   const std::vector<std::string>& prefixes) {
    std::vector<TrackTimeline> timelines;
    for (std::size_t i = 0; i < std::min(offsets.size(), prefixes.size()); ++i) {
        auto fragments = sealed_timeline(dir, prefixes[i]);
        // One broken track fails the whole call. Skipping it would shift later tracks to a lower
        // position, and export uses the position as the track number.
        if (!fragments) return std::move(fragments).error();
        timelines.push_back({std::move(*fragments), offsets[i].value_or(0)});
    }
    return timelines;
}

}  // namespace media
