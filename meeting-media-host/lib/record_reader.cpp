#include "meeting-media-host/lib/record_reader.h"

#include <array>
#include <limits>

namespace media_host {
namespace {

using base::json::Json;
using media_record::Progress;

// The progress record's keys in declared order, the order of the array form.
constexpr std::array<std::string_view, 14> kProgressKeys = {
    "version",          "phase",        "captured_frames", "levels",         "quality_warnings",
    "first_warning",    "live_failure", "reason",          "gap_count",      "total_lost_ms",
    "longest_gap_ms",   "owner_loop_stalls", "longest_owner_loop_gap_ms", "longest_fragment_seal_ms",
};
// A reply line carries the keys up to "reason"; so must the array form.
constexpr std::size_t kReplyKeys = 8;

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

bool read_levels(const Json* v, std::array<double, 2>& out) {
    if (!v || !v->is_array() || v->size() != 2) return false;
    for (std::size_t i = 0; i < 2; ++i) {
        if (!(*v)[i].is_number()) return false;
        out[i] = (*v)[i].get<double>();
    }
    return true;
}

}  // namespace

bool is_reply_progress_key(std::string_view key) {
    for (std::size_t i = 0; i < kReplyKeys; ++i) {
        if (kProgressKeys[i] == key) return true;
    }
    return false;
}

base::Result<Progress> read_progress(const Json& r, ProgressSource source) {
    const bool file = source == ProgressSource::TerminalFile;
    if (!r.is_object() && !(file && r.is_array())) return base::err("not a record");
    if (r.is_array() && (r.size() < kReplyKeys || r.size() > kProgressKeys.size())) {
        return base::err("wrong number of values");
    }
    const auto at = [&](std::size_t i) { return record_field(r, kProgressKeys[i], i); };
    const auto wrong = [](std::size_t i) { return base::err(std::string(kProgressKeys[i])); };
    Progress p;
    std::uint64_t version = 0;
    if (!read_u64(at(0), version) || version > std::numeric_limits<std::uint16_t>::max()) return wrong(0);
    p.version = static_cast<std::uint16_t>(version);
    const Json* phase = at(1);
    const auto known = phase && phase->is_string() ? media_record::phase_from_text(phase->get<std::string>()) : std::nullopt;
    if (!known) return wrong(1);
    p.phase = *known;
    if (!read_u64(at(2), p.captured_frames)) return wrong(2);
    if ((file || at(3)) && !read_levels(at(3), p.levels)) return wrong(3);
    if (!(file ? read_u64(at(4), p.quality_warnings) : read_optional_u64(at(4), p.quality_warnings))) return wrong(4);
    if (!read_optional_text(at(5), p.first_warning)) return wrong(5);
    if (!read_optional_text(at(6), p.live_failure)) return wrong(6);
    const Json* reason = at(7);
    if (!reason || !reason->is_string()) return wrong(7);
    p.reason = reason->get<std::string>();
    if (!file) return p;  // a reply's counters play no part
    std::uint64_t* counters[] = {&p.gap_count,         &p.total_lost_ms,
                                 &p.longest_gap_ms,    &p.owner_loop_stalls,
                                 &p.longest_owner_loop_gap_ms, &p.longest_fragment_seal_ms};
    for (std::size_t i = 0; i < std::size(counters); ++i) {
        if (!read_optional_u64(at(kReplyKeys + i), *counters[i])) return wrong(kReplyKeys + i);
    }
    return p;
}

base::Result<Json> parse_record(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return base::err("byte-order mark");
    auto parsed = base::json::parse(bytes);
    if (!parsed) return base::err(parsed.error());
    if (!parsed->is_object() && !parsed->is_array()) return base::err("not a record");
    return std::move(*parsed);
}

const Json* record_field(const Json& record, std::string_view key, std::size_t index) {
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

}  // namespace media_host
