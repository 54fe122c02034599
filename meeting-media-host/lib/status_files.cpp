/*
 * Turns the two JSON files a media process leaves in its recording directory into typed records.
 * Each file passes through a bounded byte read and then its own parser, joined by the header's
 * read_status_file template, which reduces every parser message to ParseError. Supervision::settle
 * calls this under the state mutex.
 */
#include "meeting-media-host/lib/status_files.h"

#include "meeting-media-host/lib/record_reader.h"
#include "platform/files/files.h"

namespace media_host {

using base::json::Json;

base::Result<WorkerTerminal> parse_worker_terminal(std::string_view bytes) {
    auto parsed = parse_record(bytes);
    if (!parsed) return base::err(parsed.error());
    return read_progress(*parsed, ProgressSource::TerminalFile);
}

base::Result<TrackMetadata> parse_track_metadata(std::string_view bytes) {
    auto parsed = parse_record(bytes);
    if (!parsed) return base::err(parsed.error());
    const Json& r = *parsed;
    // The array form is positional, offsets at 0 and drift at 1, so its length must match exactly.
    if (r.is_array() && r.size() != 2) return base::err("wrong number of values");
    TrackMetadata m;
    const Json* offsets = record_field(r, "offsets", 0);
    if (!offsets || !offsets->is_array()) return base::err("offsets");
    for (const auto& o : *offsets) {
        // A null keeps its place as an empty entry: [5, null, 7] gives three entries, and later
        // offsets keep their index.
        if (o.is_null()) {
            m.offsets.push_back(std::nullopt);
            continue;
        }
        std::uint64_t value = 0;
        if (!read_u64(&o, value)) return base::err("offsets");
        m.offsets.push_back(value);
    }
    const Json* drift = record_field(r, "relative_drift_ppm", 1);
    if (drift && !drift->is_null()) {
        if (!drift->is_number()) return base::err("relative_drift_ppm");
        m.relative_drift_ppm = drift->get<double>();
    }
    return m;
}

base::Result<std::string, ArtifactReadError> read_status_file_bytes(const std::string& dir, const std::string& name) {
    // A FIFO planted under the name must not block us: the supervisor reads
    // with the record's lock held.
    auto file = platform::File::open_read_nonblocking(dir + "/" + name);
    if (!file) return file.error().is(base::ErrorKind::NotFound) ? ArtifactReadError::Missing : ArtifactReadError::IoError;
    // Asked of the open file rather than the path, so the answer holds for what is read below.
    const auto regular = file->is_regular();
    if (!regular || !*regular) return ArtifactReadError::IoError;
    const auto size = file->size();
    if (!size) return ArtifactReadError::IoError;
    if (*size > kMaxStatusFileBytes) return ArtifactReadError::Oversized;
    // The spare byte exposes a file that grew after the size check: reading 16385 bytes means
    // Oversized, not a silently cut record.
    std::string bytes(kMaxStatusFileBytes + 1, '\0');
    const auto got = file->read_full(bytes.data(), bytes.size());
    if (!got) return ArtifactReadError::IoError;
    if (*got > kMaxStatusFileBytes) return ArtifactReadError::Oversized;
    bytes.resize(*got);
    return bytes;
}

StatusFiles read_status_files(const std::string& recording_dir) {
    StatusFiles files;
    auto terminal = read_status_file<WorkerTerminal>(recording_dir, "terminal.json", &parse_worker_terminal);
    if (terminal) {
        files.terminal = std::move(*terminal);
    } else {
        // A failure here is only recorded, so "tracks.json" is still read and keeps its own
        // result.
        files.terminal_error = terminal.error();
    }
    auto tracks = read_status_file<TrackMetadata>(recording_dir, "tracks.json", &parse_track_metadata);
    if (tracks) {
        files.tracks = std::move(*tracks);
    } else {
        files.tracks_error = tracks.error();
    }
    return files;
}

}  // namespace media_host
