/*
 * Turns the supervision library's records into ordered JSON that the harness prints and the tests
 * read back. snapshot_json builds the outer record and passes the nested ones to the private
 * helpers, down to the terminal and track records of the status files. In the records built here
 * an absent optional becomes null and not a missing key. packets_json stands apart: it sums up a
 * poll's packets without their audio. The functions only read their arguments and share no state.
 */
#include "tests/meeting-media-host/snapshot_json.h"

#include "meeting-media-host/lib/diagnostics.h"

namespace media_host_test {

using base::json::OrderedJson;
using namespace media_host;

namespace {

template <class T>
OrderedJson optional_json(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

OrderedJson error_json(const std::optional<ArtifactReadError>& e) {
    return e ? OrderedJson(std::string(artifact_read_error_text(*e))) : OrderedJson(nullptr);
}

OrderedJson terminal_json(const WorkerTerminal& t) {
    OrderedJson j;
    j["version"] = t.version;
    j["phase"] = std::string(phase_text(t.phase));
    j["captured_frames"] = t.captured_frames;
    j["levels"] = {t.levels[0], t.levels[1]};
    j["quality_warnings"] = t.quality_warnings;
    j["first_warning"] = optional_json(t.first_warning);
    j["live_failure"] = optional_json(t.live_failure);
    // Taken through reason_text, so a reason without a StopReason value still shows its own word.
    j["reason"] = std::string(media_record::reason_text(t));
    j["gap_count"] = t.gap_count;
    j["total_lost_ms"] = t.total_lost_ms;
    j["longest_gap_ms"] = t.longest_gap_ms;
    j["owner_loop_stalls"] = t.owner_loop_stalls;
    j["longest_owner_loop_gap_ms"] = t.longest_owner_loop_gap_ms;
    j["longest_fragment_seal_ms"] = t.longest_fragment_seal_ms;
    return j;
}

OrderedJson tracks_json(const TrackMetadata& m) {
    OrderedJson j;
    // Made an array before the loop; without this an empty list would come out as null.
    j["offsets"] = OrderedJson::array();
    // An unknown offset is written as null, so the others keep their track's position.
    for (const auto& o : m.offsets) j["offsets"].push_back(optional_json(o));
    j["relative_drift_ppm"] = optional_json(m.relative_drift_ppm);
    return j;
}

OrderedJson status_files_json(const StatusFiles& s) {
    OrderedJson j;
    j["terminal"] = s.terminal ? terminal_json(*s.terminal) : OrderedJson(nullptr);
    j["terminal_error"] = error_json(s.terminal_error);
    j["tracks"] = s.tracks ? tracks_json(*s.tracks) : OrderedJson(nullptr);
    j["tracks_error"] = error_json(s.tracks_error);
    return j;
}

}  // namespace

OrderedJson failure_json(const MediaFailure& failure) {
    // Goes through the library's own text, the same that the host's failure file holds, so the two
    // cannot drift apart.
    return OrderedJson::parse(media_failure_json(failure));
}

OrderedJson snapshot_json(const MediaSnapshot& s) {
    OrderedJson j;
    j["status_files"] = s.status_files ? status_files_json(*s.status_files) : OrderedJson(nullptr);
    j["first_warning"] = optional_json(s.first_warning);
    j["live_failure"] = optional_json(s.live_failure);
    j["stop_reason"] = optional_json(s.stop_reason);
    j["failure"] = s.failure ? failure_json(*s.failure) : OrderedJson(nullptr);
    j["pid"] = optional_json(s.pid);
    j["captured_frames"] = s.captured_frames;
    j["levels"] = {s.levels[0], s.levels[1]};
    j["quality_warnings"] = s.quality_warnings;
    j["ready"] = s.ready;
    j["exited"] = s.exited;
    return j;
}

OrderedJson packets_json(const std::vector<Packet>& packets) {
    OrderedJson j;
    std::uint64_t bytes = 0;
    for (const auto& p : packets) bytes += p.pcm.size();
    j["count"] = packets.size();
    j["pcm_bytes"] = bytes;
    // Null and not 0, as 0 is a valid timestamp.
    if (packets.empty()) {
        j["first_pts_ns"] = nullptr;
        j["end_pts_ns"] = nullptr;
    } else {
        j["first_pts_ns"] = packets.front().pts_ns;
        // The end of the last packet, not its start: 320 bytes are 160 samples, which adds
        // 10,000,000 ns.
        j["end_pts_ns"] = packets.back().pts_ns + packets.back().pcm.size() / 2 * kNanosPerLiveSample;
    }
    return j;
}

}  // namespace media_host_test
