#include "meeting-media-host/lib/status_files.h"

#include <cerrno>
#include <limits>

#include "base/json.h"
#include "platform/files/files.h"

namespace media_host {
namespace {

using base::json::Json;

// The reader takes a file written by the media program: strict JSON (the
// shared reader refuses duplicated keys and deep nesting), no byte-order
// mark, and either an object or an array of the values in declared order.
base::Result<Json> parse_record(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return base::err("byte-order mark");
    auto parsed = base::json::parse(bytes);
    if (!parsed) return base::err(parsed.error());
    if (!parsed->is_object() && !parsed->is_array()) return base::err("not a record");
    return std::move(*parsed);
}

// One field of a record: from the object by key, or from the array by
// position; nullptr when absent.
const Json* field(const Json& record, std::string_view key, std::size_t index) {
    if (record.is_object()) return base::json::member(record, key);
    return index < record.size() ? &record[index] : nullptr;
}

bool read_u64(const Json* v, std::uint64_t& out) {
    if (!v || !v->is_number_unsigned()) {
        // Non-negative integers come back unsigned; a negative zero is zero.
        if (v && v->is_number_integer() && v->get<std::int64_t>() == 0) {
            out = 0;
            return true;
        }
        return false;
    }
    out = v->get<std::uint64_t>();
    return true;
}

bool read_optional_u64(const Json* v, std::uint64_t& out) {
    if (!v) {
        out = 0;
        return true;
    }
    return read_u64(v, out);
}

bool read_optional_text(const Json* v, std::optional<std::string>& out) {
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

}  // namespace

base::Result<WorkerTerminal> parse_worker_terminal(std::string_view bytes) {
    auto parsed = parse_record(bytes);
    if (!parsed) return base::err(parsed.error());
    const Json& r = *parsed;
    if (r.is_array() && (r.size() < 8 || r.size() > 14)) return base::err("wrong number of values");
    WorkerTerminal t;
    std::uint64_t version = 0;
    if (!read_u64(field(r, "version", 0), version) || version > std::numeric_limits<std::uint16_t>::max()) {
        return base::err("version");
    }
    t.version = static_cast<std::uint16_t>(version);
    const Json* phase = field(r, "phase", 1);
    if (!phase || !phase->is_string()) return base::err("phase");
    auto p = phase_from_text(phase->get<std::string>());
    if (!p) return base::err("phase");
    t.phase = *p;
    if (!read_u64(field(r, "captured_frames", 2), t.captured_frames)) return base::err("captured_frames");
    const Json* levels = field(r, "levels", 3);
    if (!levels || !levels->is_array() || levels->size() != 2) return base::err("levels");
    for (std::size_t i = 0; i < 2; ++i) {
        if (!(*levels)[i].is_number()) return base::err("levels");
        t.levels[i] = (*levels)[i].get<double>();
    }
    if (!read_u64(field(r, "quality_warnings", 4), t.quality_warnings)) return base::err("quality_warnings");
    if (!read_optional_text(field(r, "first_warning", 5), t.first_warning)) return base::err("first_warning");
    if (!read_optional_text(field(r, "live_failure", 6), t.live_failure)) return base::err("live_failure");
    const Json* reason = field(r, "reason", 7);
    if (!reason || !reason->is_string()) return base::err("reason");
    t.reason = reason->get<std::string>();
    std::uint64_t* counters[] = {&t.gap_count, &t.total_lost_ms, &t.longest_gap_ms,
                                 &t.owner_loop_stalls, &t.longest_owner_loop_gap_ms, &t.longest_fragment_seal_ms};
    const char* names[] = {"gap_count", "total_lost_ms", "longest_gap_ms",
                           "owner_loop_stalls", "longest_owner_loop_gap_ms", "longest_fragment_seal_ms"};
    for (std::size_t i = 0; i < 6; ++i) {
        if (!read_optional_u64(field(r, names[i], 8 + i), *counters[i])) return base::err(names[i]);
    }
    return t;
}

base::Result<TrackMetadata> parse_track_metadata(std::string_view bytes) {
    auto parsed = parse_record(bytes);
    if (!parsed) return base::err(parsed.error());
    const Json& r = *parsed;
    if (r.is_array() && r.size() != 2) return base::err("wrong number of values");
    TrackMetadata m;
    const Json* offsets = field(r, "offsets", 0);
    if (!offsets || !offsets->is_array()) return base::err("offsets");
    for (const auto& o : *offsets) {
        if (o.is_null()) {
            m.offsets.push_back(std::nullopt);
            continue;
        }
        std::uint64_t value = 0;
        if (!read_u64(&o, value)) return base::err("offsets");
        m.offsets.push_back(value);
    }
    const Json* drift = field(r, "relative_drift_ppm", 1);
    if (drift && !drift->is_null()) {
        if (!drift->is_number()) return base::err("relative_drift_ppm");
        m.relative_drift_ppm = drift->get<double>();
    }
    return m;
}

std::variant<std::string, ArtifactReadError> read_status_file_bytes(const std::string& dir, const std::string& name) {
    // A FIFO planted under the name must not block us: the supervisor reads
    // with the record's lock held.
    auto file = platform::File::open_read_nonblocking(dir + "/" + name);
    if (!file) return file.error().os_code == ENOENT ? ArtifactReadError::Missing : ArtifactReadError::IoError;
    const auto regular = file->is_regular();
    if (!regular || !*regular) return ArtifactReadError::IoError;
    const auto size = file->size();
    if (!size) return ArtifactReadError::IoError;
    if (*size > kMaxStatusFileBytes) return ArtifactReadError::Oversized;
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
    if (auto* t = std::get_if<WorkerTerminal>(&terminal)) {
        files.terminal = std::move(*t);
    } else {
        files.terminal_error = std::get<ArtifactReadError>(terminal);
    }
    auto tracks = read_status_file<TrackMetadata>(recording_dir, "tracks.json", &parse_track_metadata);
    if (auto* t = std::get_if<TrackMetadata>(&tracks)) {
        files.tracks = std::move(*t);
    } else {
        files.tracks_error = std::get<ArtifactReadError>(tracks);
    }
    return files;
}

}  // namespace media_host
