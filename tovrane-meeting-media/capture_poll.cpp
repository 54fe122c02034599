// Reading a running capture graph: its buses, its closed fragments, its
// live audio and its silent tracks; and its finalisation at the end of
// capture. Everything here runs on the worker thread; the fragments it
// hands over are sealed on the sealer's.
#include "tovrane-meeting-media/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/numbers.h"
#include "tovrane-meeting-media/archive_tracks.h"
#include "tovrane-meeting-media/diagnostics.h"

namespace media {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Indexed by track number, as in the rest of the graph; loops that use it stop at two.
constexpr const char* kTrackNames[] = {"microphone", "system"};

std::uint64_t whole_ms(Clock::duration d) {
    // A negative duration cast to unsigned would become an enormous time. Part milliseconds are
    // cut off: 1.9 ms gives 1.
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

// Accepts the per-channel values in either array type GStreamer may use and reads only the first
// channel. Returns false, with `db` untouched, for a missing, empty or wrongly typed field.
bool read_rms_db(const GstStructure* structure, double& db) {
    const GValue* rms = gst_structure_get_value(structure, "rms");
    if (!rms) return false;
    const GValue* first = nullptr;
    if (GST_VALUE_HOLDS_ARRAY(rms)) {
        if (gst_value_array_get_size(rms) == 0) return false;
        first = gst_value_array_get_value(rms, 0);
    } else {
        // GValueArray is deprecated in GLib but still appears in element messages, so the warnings
        // are silenced just around its use.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (!G_VALUE_HOLDS(rms, g_value_array_get_type())) return false;
        auto* array = static_cast<GValueArray*>(g_value_get_boxed(rms));
        if (!array || array->n_values == 0) return false;
        first = g_value_array_get_nth(array, 0);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    if (!first || !G_VALUE_HOLDS_DOUBLE(first)) return false;
    db = g_value_get_double(first);
    return true;
}

Status handle_fragment_closed(CaptureTrack& track, const GstStructure* structure) {
    std::uint64_t delivered = 0;
    {
        std::lock_guard lock(track.state->mutex);
        // Counts the track's audio so far, not this fragment's. It becomes `had_audio`, which
        // decides whether a file missing at sealing is acceptable.
        delivered = track.state->frames_received;
    }
    const GValue* value = gst_structure_get_value(structure, "location");
    if (!value) return Error("Structure field with name location not found");
    if (!G_VALUE_HOLDS_STRING(value) || !g_value_get_string(value)) {
        return Error("Structure field with name location has the wrong type");
    }
    // The fragment sink can report one fragment closed twice: when the end
    // of stream reaches a fragment it has only just opened, that file's sink
    // posts its end again once it plays. The repeat names the file taken
    // last; sealing it again would find it sealed already.
    const std::string location = g_value_get_string(value);
    if (location == track.last_closed_location) return {};
    // Entries leave the list only once settled, so files that stay busy pile up; this bound turns
    // that into an error. It comes after the repeat test, so a repeated report cannot fail on a
    // full list.
    if (track.closed_fragments.size() >= kMaxClosedFragments) return Error("Closed recording fragments remain busy");
    track.last_closed_location = location;
    track.closed_fragments.push_back({location, delivered > 0});
    return {};
}

// Updates the track from one bus message. Only an error message or a bad fragment report returns a
// failure; a warning is recorded and capture goes on.
Status handle_message(CaptureGraph& graph, std::size_t index, GstMessage* message) {
    CaptureTrack& track = graph.tracks[index];
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS: track.eos_seen = true; return {};
        case GST_MESSAGE_ERROR: return capture_pipeline_error(index, message, track.device);
        case GST_MESSAGE_WARNING: {
            GError* raw = nullptr;
            gst_message_parse_warning(message, &raw, nullptr);
            // Parsing hands over an allocated GError, which the wrapper frees.
            GErrorRef err(raw);
            record_capture_warning(graph, err ? err->message : "");
            return {};
        }
        case GST_MESSAGE_ELEMENT: {
            const GstStructure* structure = gst_message_get_structure(message);
            if (!structure) return {};
            if (gst_structure_has_name(structure, "level")) {
                double db = 0.0;
                if (read_rms_db(structure, db)) {
                    // A value that cannot be converted leaves the previous level on show.
                    if (auto level = level_from_rms_db(db)) graph.levels[index] = *level;
                }
            } else if (gst_structure_has_name(structure, "splitmuxsink-fragment-closed")) {
                return handle_fragment_closed(track, structure);
            }
            return {};
        }
        default: return {};
    }
}

// Works in three steps: check the converter's own bus, look for a track that has fallen behind for
// too long, then move queued audio into the mixer. An error ends only the preview, through
// feed_live_preview.
Status feed_live_inner(CaptureGraph& graph) {
    LiveConverter& live = *graph.live;
    if (auto eos = live.poll_live_bus(); !eos) return std::move(eos).error();

    const auto progress = live_progress_snapshot(graph.tracks);
    std::uint64_t lead = 0;
    std::optional<Clock::time_point> earliest;
    // `lead` is the furthest point any track has reached, and `earliest` the first buffer of any
    // track. Both need the full pass before a track can be judged.
    for (const auto& p : progress) {
        lead = std::max(lead, p.timeline_end);
        if (p.first_buffer_at && (!earliest || *p.first_buffer_at < *earliest)) earliest = p.first_buffer_at;
    }
    const auto now = Clock::now();
    for (std::size_t k = 0; k < progress.size(); ++k) {
        const auto& p = progress[k];
        // A track whose source is away is not stalled: the time it misses
        // reaches the preview as a skip once the source is back, and from
        // then on it has the whole wait to deliver again.
        if (p.away) graph.tracks[k].away_seen_at = now;
        // The subtraction cannot wrap, because `lead` is the maximum of these ends. When all
        // tracks pause together none lags, so a common silence is not a gap here.
        if (p.ended || p.away || lead - p.timeline_end < kLiveLagFrames) continue;
        // A track that has not delivered yet is timed from the first buffer of any track; before
        // that there is nothing to time from.
        auto since = p.last_buffer_at ? p.last_buffer_at : earliest;
        const auto& away = graph.tracks[k].away_seen_at;
        // With a last buffer at 10 s, an absence last seen at 14 s and a wait of 5 s, the failure
        // comes at 19 s rather than 15 s.
        if (since && away && *away > *since) since = away;
        if (since && now - *since >= graph.timings.live_stall_wait) return Error("live_coverage_gap");
    }

    // One sweep takes at most one sample per track, so the queues advance side by side. The bound
    // keeps a long backlog from holding the worker; what remains is taken on the next call.
    for (int sweep = 0; sweep < 500; ++sweep) {
        bool pulled = false;
        for (std::size_t k = 0; k < graph.tracks.size(); ++k) {
            CaptureTrack& track = graph.tracks[k];
            // A zero timeout returns null at once when nothing is queued, so this loop does not
            // block.
            SampleRef sample(gst_app_sink_try_pull_sample(GST_APP_SINK(track.live_sink.get()), 0));
            if (!sample) continue;
            pulled = true;
            // Time the track lost reaches the preview as a skip of its
            // offset: the next audio comes later than the queue's end.
            GstBuffer* buffer = gst_sample_get_buffer(sample.get());
            // Half the byte size is the frame count for 16-bit mono. Gap buffers below the
            // threshold are queued like other audio. A skipped one still counts as pulled, so the
            // sweeps go on to what lies behind it.
            if (buffer && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP) &&
                gst_buffer_get_size(buffer) / 2 >= kLostTimeSkipFrames) {
                continue;
            }
            std::lock_guard lock(track.state->mutex);
            // The queue places audio by its track's offset, so a sample cannot be placed before
            // that is known.
            if (!track.state->start_offset) return Error("Missing capture offset");
            if (auto st = live.queue_preview_sample(k, *track.state->start_offset, sample.get()); !st) return st;
        }
        std::vector<bool> ended;
        // End of stream on the bus is not enough, since samples may still wait in the app sink.
        // The mixer is told that a track has ended only when its sink is drained too, or when it
        // ended without starting.
        for (const auto& track : graph.tracks) {
            ended.push_back(track.eos_seen &&
                            (track.ended_unstarted || gst_app_sink_is_eos(GST_APP_SINK(track.live_sink.get()))));
        }
        // Runs before the break, so a sweep that pulled nothing still passes the latest `ended`
        // flags to the mixer.
        if (auto st = live.mix_live_input(ended); !st) return st;
        if (!pulled) break;
    }
    return {};
}

}  // namespace

// Converts decibels to a linear level: -20 gives 0.1, and +6 gives about 2, which is clamped to 1.
// Negative infinity, meaning silence, gives 0, while NaN and positive infinity give no level.
std::optional<double> level_from_rms_db(double db) {
    const double a = std::pow(10.0, db / 20.0);
    if (!std::isfinite(a)) return std::nullopt;
    return std::clamp(a, 0.0, 1.0);
}

namespace {

// Whether a fragment leaves the list after the outcome of its seal: sealed,
// or without audio and never written to disk (nothing to delete). One still
// open elsewhere stays, with `tolerate_busy`, for a later try; any other
// failure is the capture's error.
Result<bool> settle_fragment(const ClosedFragment& fragment, Status sealed, bool tolerate_busy) {
    if (sealed) return true;
    const int code = sealed.error().os_code();
    // The same ENOENT on a fragment with audio falls through to the error, because recorded sound
    // would be missing.
    if (!fragment.had_audio && code == ENOENT) return true;
    if (tolerate_busy && code == EBUSY) return false;
    return std::move(sealed).error().context("Sealing closed recording fragment");
}

// The sealer's outcomes, applied to the fragments they belong to.
Status read_seal_outcomes(CaptureGraph& graph) {
    for (auto& outcome : graph.sealer->take_outcomes()) {
        // Counted before the lookup, so the time is kept even when no list entry matches the
        // outcome.
        graph.longest_fragment_seal_ms = std::max(graph.longest_fragment_seal_ms, outcome.elapsed_ms);
        if (outcome.track >= graph.tracks.size()) continue;
        auto& fragments = graph.tracks[outcome.track].closed_fragments;
        const auto it = std::find_if(fragments.begin(), fragments.end(),
                                     [&](const ClosedFragment& f) { return f.path == outcome.path; });
        if (it == fragments.end()) continue;
        // Cleared before settling: a fragment that was busy stays in the list and is submitted
        // again by the next hand-over.
        it->in_flight = false;
        auto settled = settle_fragment(*it, std::move(outcome.status), true);
        if (!settled) return std::move(settled).error();
        if (*settled) fragments.erase(it);
    }
    return {};
}

// Reads what the sealer finished and hands it every closed fragment not in
// its hands yet. Without a sealing thread the fragments are sealed here.
Status hand_closed_fragments(CaptureGraph& graph) {
    if (!graph.archive) return Error("Missing archive owner");
    if (!graph.sealer) graph.sealer = std::make_unique<FragmentSealer>(graph.wake);
    // Reading outcomes first removes what is done and frees the busy ones to be submitted again in
    // this same call.
    if (auto st = read_seal_outcomes(graph); !st) return st;
    for (std::size_t k = 0; k < graph.tracks.size(); ++k) {
        for (auto& fragment : graph.tracks[k].closed_fragments) {
            if (fragment.in_flight) continue;
            // The job carries a pointer to the owner inside the graph, so `archive` must stay in
            // place until the sealer is idle.
            if (!graph.sealer->submit({k, fragment.path, fragment.had_audio, graph.seal, &*graph.archive})) {
                // This call erases from the very lists being looped over, so the function has to
                // return straight after it.
                auto sealed = seal_closed_fragments(graph, true);
                if (!sealed) return std::move(sealed).error();
                return {};
            }
            fragment.in_flight = true;
        }
    }
    return {};
}

// For the microphone the kind of change is ignored, and the text is that of a followed default
// input.
std::string change_warning(std::size_t index, const platform::RecordStreamKeeper::Change& change) {
    using Kind = platform::RecordStreamKeeper::Change::Kind;
    if (index == 0) {
        return fmt::format("microphone capture followed the default input from {} to {}", change.from, change.to);
    }
    if (change.kind == Kind::Followed) {
        return fmt::format("system capture followed the default output from {} to {}", change.from, change.to);
    }
    return fmt::format("system capture moved by the sound server from {} to {}", change.from, change.to);
}

}  // namespace

// Starts one stream keeper per track and collects what it reports. A start is tried until the
// source shows its stream number, and then not repeated, whether or not a keeper resulted.
void keep_track_streams(CaptureGraph& graph) {
    for (std::size_t k = 0; k < graph.tracks.size() && k < 2; ++k) {
        CaptureTrack& track = graph.tracks[k];
        GstElement* source = track.source.get();
        if (!source || track.device.empty()) continue;
        if (!track.keeper_started) {
            // A source without this property has no stream to watch. The track is marked as
            // handled, and `off_source` is cleared here because no keeper will do it.
            if (!g_object_class_find_property(G_OBJECT_GET_CLASS(source), "source-output-index")) {
                track.keeper_started = true;
                track.gate->off_source->store(false);
                continue;
            }
            // Doubles as the "no stream" value, so a source that leaves it unchanged is asked
            // again on the next poll.
            guint index = G_MAXUINT32;
            g_object_get(source, "source-output-index", &index, nullptr);
            if (index == G_MAXUINT32) continue;  // its stream is not up yet
            track.keeper_started = true;
            const auto role = k == 0 ? platform::StreamRole::Microphone : platform::StreamRole::SystemMonitor;
            track.keeper = platform::RecordStreamKeeper::start(index, role, track.gate->off_source);
            if (!track.keeper) track.gate->off_source->store(false);  // unwatched: kept as it comes
        }
        if (!track.keeper) continue;
        std::uint64_t dropped = 0;
        for (const auto& change : track.keeper->take_changes(dropped)) record_capture_warning(graph, change_warning(k, change));
        // Changes the keeper could not list still count as warnings, though they have no text. The
        // sum saturates instead of wrapping to a small number.
        graph.quality_warnings = base::saturating_add(graph.quality_warnings, dropped);
    }
}

// One round of the worker: read messages, tend the streams, hand over fragments, feed the preview,
// then wait. Messages come first so that a fragment reported closed is handed over in the same
// round. Returns true once all tracks have ended, without waiting.
Result<bool> poll_capture_bus(CaptureGraph& graph, nanoseconds timeout) {
    for (std::size_t k = 0; k < graph.tracks.size(); ++k) {
        // The limit per track keeps a flood of messages on one bus from holding up the other track
        // and the later steps.
        int n = 0;
        for (; n < 128; ++n) {
            MessageRef message = graph.tracks[k].inbox->pop();
            if (!message) break;
            if (auto st = handle_message(graph, k, message.get()); !st) return std::move(st).error();
        }
        if (n == 128) graph.wake->notify();  // the rest is read by the next poll, without waiting
    }
    keep_track_streams(graph);
    if (auto st = hand_closed_fragments(graph); !st) return std::move(st).error();
    feed_live_preview(graph);
    const bool all_ended =
        std::all_of(graph.tracks.begin(), graph.tracks.end(), [](const CaptureTrack& t) { return t.eos_seen; });
    if (!all_ended) graph.wake->wait_for(timeout);
    return all_ended;
}

// Seals on the calling thread what the sealer left, and returns the milliseconds taken. With
// `tolerate_busy` a busy file stays in the list; without it, that file ends the call with an
// error.
Result<std::uint64_t> seal_closed_fragments(CaptureGraph& graph, bool tolerate_busy) {
    if (!graph.archive) return Error("Missing archive owner");
    const auto start = Clock::now();
    if (graph.sealer) {
        // The sealer must be idle first, or a fragment could be sealed by both threads at once.
        // Its outcomes then remove what it completed.
        graph.sealer->wait_idle();
        if (auto st = read_seal_outcomes(graph); !st) return std::move(st).error();
    }
    for (auto& track : graph.tracks) {
        std::size_t i = 0;
        while (i < track.closed_fragments.size()) {
            const ClosedFragment& fragment = track.closed_fragments[i];
            auto settled = settle_fragment(fragment, graph.seal(*graph.archive, path(fragment.path), fragment.had_audio),
                                           tolerate_busy);
            if (!settled) return std::move(settled).error();
            if (*settled) {
                // The next entry moves into place i, so the index advances only when the entry is
                // kept.
                track.closed_fragments.erase(track.closed_fragments.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    const std::uint64_t elapsed = whole_ms(Clock::now() - start);
    // The pass counts as one duration, including the wait for the sealer.
    graph.longest_fragment_seal_ms = std::max(graph.longest_fragment_seal_ms, elapsed);
    return elapsed;
}

// Returns nothing on purpose for the capture: a failure drops the converter, and later calls find
// none and do nothing.
void feed_live_preview(CaptureGraph& graph) {
    if (!graph.live) return;
    if (auto st = feed_live_inner(graph); !st) fail_live_preview(graph, st.error().message());
}

std::vector<SampleRef> take_live_packets(CaptureGraph& graph) {
    feed_live_preview(graph);
    // Tested after feeding, because feeding may itself have failed and released the converter.
    if (!graph.live) return {};
    auto taken = graph.live->take_live_output();
    if (!taken) {
        fail_live_preview(graph, taken.error().message());
        return {};
    }
    return std::move(*taken);
}

void fail_live_preview(CaptureGraph& graph, const std::string& reason) {
    // The first reason is kept, so later failures do not hide what ended the preview.
    if (!graph.live_failure) graph.live_failure = reason;
    release_live_converter(graph.live);
}

std::optional<std::string> live_failure_text(const CaptureGraph& graph) { return graph.live_failure; }

bool live_preview_drained(CaptureGraph& graph) {
    feed_live_preview(graph);
    // A preview that is absent or has failed counts as drained, so a caller waiting for the end is
    // not held up by it.
    return !graph.live || graph.live->converter_eos();
}

// Only looks, unlike live_preview_drained, which feeds first. Output already held counts as
// pending even when the converter has reached its end.
bool live_preview_pending(const CaptureGraph& graph) {
    if (!graph.live) return false;
    if (graph.live->has_held_output()) return true;
    return !graph.live->output_at_eos();
}

// Flags tracks that have gone quiet and returns true only when all of them have been silent beyond
// the limit. The first loop finds the earliest buffer of any track, which the second needs to time
// a track that has delivered nothing.
bool update_track_stalls(CaptureGraph& graph, Clock::time_point now, bool scheduler_paused, bool stop_requested) {
    if (scheduler_paused) graph.last_scheduler_pause = now;
    if (graph.tracks.empty()) return false;
    std::optional<Clock::time_point> earliest;
    for (const auto& track : graph.tracks) {
        std::lock_guard lock(track.state->mutex);
        const auto& first = track.state->first_buffer_at;
        if (first && (!earliest || *first < *earliest)) earliest = first;
    }
    bool all_silent = earliest.has_value();
    for (auto& track : graph.tracks) {
        bool has_first = false;
        bool marked = false;
        {
            std::lock_guard lock(track.state->mutex);
            has_first = track.state->first_buffer_at.has_value();
            auto reference = track.state->last_buffer_at ? track.state->last_buffer_at : earliest;
            if (reference) {
                // Time before a pause is not held against a track: with a last buffer at 10 s, a
                // pause at 25 s and now at 30 s, its silence is 5 s, not 20.
                if (graph.last_scheduler_pause && *graph.last_scheduler_pause > *reference) {
                    reference = graph.last_scheduler_pause;
                }
                // A buffer can arrive after the caller took `now`; the comparison turns that
                // negative span into zero.
                const auto silent_for = now > *reference ? now - *reference : Clock::duration::zero();
                const bool silent = silent_for > graph.timings.silence_limit;
                all_silent = all_silent && silent;
                marked = silent;
            } else {
                // Before any audio has arrived there is no silence to measure, so a slow start is
                // not reported as one.
                all_silent = false;
            }
        }
        // Once a stop is requested, a track that has delivered nothing is marked absent without
        // waiting for the limit.
        if (!marked && stop_requested && !has_first) marked = true;
        if (!marked) continue;
        const std::uint8_t bit = has_first ? kTrackStalled : kTrackAbsent;
        // A flag stays set after the track recovers, so each kind of trouble raises the warning
        // count once per track. A track can carry both flags if it first came late and then fell
        // silent.
        if ((track.status_flags & bit) == 0) {
            track.status_flags |= bit;
            graph.quality_warnings = base::saturating_add(graph.quality_warnings, 1);
        }
    }
    return all_silent;
}

// Gives the time at which update_track_stalls could next find silence. It picks its reference by
// the same rules, last buffer, then earliest, then a later pause, so a change to one must be made
// in both. Empty when no track has delivered.
std::optional<Clock::time_point> next_stall_check(const CaptureGraph& graph) {
    std::optional<Clock::time_point> earliest;
    std::optional<Clock::time_point> due;
    for (const auto& track : graph.tracks) {
        std::lock_guard lock(track.state->mutex);
        const auto& first = track.state->first_buffer_at;
        if (first && (!earliest || *first < *earliest)) earliest = first;
    }
    for (const auto& track : graph.tracks) {
        std::lock_guard lock(track.state->mutex);
        auto reference = track.state->last_buffer_at ? track.state->last_buffer_at : earliest;
        if (!reference) continue;
        if (graph.last_scheduler_pause && *graph.last_scheduler_pause > *reference) {
            reference = graph.last_scheduler_pause;
        }
        // The check finds silence only once it is longer than the limit.
        const auto at = *reference + graph.timings.silence_limit + std::chrono::milliseconds(1);
        // The soonest track decides. The time may already be past if that track is silent now.
        if (!due || at < *due) due = at;
    }
    return due;
}

// Joins the first recorded warning and the track flags, as in "native_capture_track: microphone
// absent; native_capture_track: system stalled". Empty when there is nothing to report.
std::optional<std::string> capture_warning_summary(const CaptureGraph& graph) {
    std::vector<std::string> entries;
    if (graph.first_warning) entries.push_back(*graph.first_warning);
    for (std::size_t k = 0; k < graph.tracks.size() && k < 2; ++k) {
        if (graph.tracks[k].status_flags & kTrackAbsent) {
            entries.push_back(fmt::format("native_capture_track: {} absent", kTrackNames[k]));
        }
        if (graph.tracks[k].status_flags & kTrackStalled) {
            entries.push_back(fmt::format("native_capture_track: {} stalled", kTrackNames[k]));
        }
    }
    if (entries.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(entries, "; "));
}

GapTotals coverage_gap_totals(const CaptureGraph& graph) {
    std::uint64_t count = 0, lost_ns = 0, longest_ns = 0;
    for (const auto& track : graph.tracks) {
        std::lock_guard lock(track.state->mutex);
        count = base::saturating_add(count, track.state->gap_count);
        lost_ns = base::saturating_add(lost_ns, track.state->gap_total_ns);
        longest_ns = std::max(longest_ns, track.state->gap_longest_ns);
    }
    // Converted only after adding up, so short losses are not cut away: 600000 ns on each of two
    // tracks give 1 ms, not 0.
    return {count, lost_ns / 1000000, longest_ns / 1000000};
}

std::uint64_t captured_frames(const CaptureGraph& graph) {
    std::uint64_t frames = 0;
    for (const auto& track : graph.tracks) {
        std::lock_guard lock(track.state->mutex);
        // An offset without audio behind it adds no length. Otherwise the end is offset plus
        // frames, as in 4800 + 96000 = 100800, and the furthest end wins.
        if (track.state->timeline_frames == 0) continue;
        frames = std::max(frames, base::saturating_add(track.state->start_offset.value_or(0), track.state->timeline_frames));
    }
    return frames;
}

// Ends a capture in a fixed order: drain the buses, write the track record, stop the pipelines,
// seal the last fragments, then give up the archive. An error at any step returns without the
// later ones.
Result<FinalizedCapture> finalize_capture_graph(GraphPtr graph, nanoseconds budget) {
    const auto deadline = Clock::now() + budget;
    for (;;) {
        const auto now = Clock::now();
        // Past the deadline the wait is zero, but the poll still runs, so an end of stream already
        // queued is not missed.
        const auto left = now < deadline ? std::chrono::duration_cast<nanoseconds>(deadline - now) : nanoseconds(0);
        auto ended = poll_capture_bus(*graph, left);
        if (!ended) return std::move(ended).error();
        if (*ended) break;
        if (Clock::now() >= deadline) return Error("Media finalization exceeded its budget");
    }
    std::optional<double> drift;
    if (graph->tracks.size() == 2) {
        const auto ratios = track_delivery_ratios(graph->tracks);
        // Parts per million by which the second ratio exceeds the first: 1.00005 against 1.0 gives
        // 50. Without both ratios, or with other than two tracks, there is no drift.
        if (ratios[0] && ratios[1]) drift = (*ratios[1] / *ratios[0] - 1.0) * 1000000.0;
    }
    if (!graph->archive) return Error("Missing archive owner");
    const TrackOffsets offsets = track_start_offsets(graph->tracks);
    // A first ratio of zero would give infinity or NaN; that is kept out of the record, while the
    // diagnostic line gets the unfiltered value.
    const std::optional<double> finite_drift = drift && std::isfinite(*drift) ? drift : std::nullopt;
    if (auto st = write_track_metadata(graph->archive->dir(), offsets, finite_drift); !st) {
        return std::move(st).error();
    }
    write_stderr_line(relative_drift_line(drift));
    // Stopping comes before the last seal because a pipeline in the NULL state has released its
    // files, and that seal no longer tolerates a busy one.
    for (auto& track : graph->tracks) {
        if (gst_element_set_state(track.pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
            return Error("Element failed to change its state");
        }
    }
    if (auto sealed = seal_closed_fragments(*graph, false); !sealed) return std::move(sealed).error();
    // Ownership can leave the graph only now: sealing jobs point at this slot, and the call above
    // waited until they were done.
    auto owner = take_archive_owner(graph->archive);
    if (!owner) return std::move(owner).error();
    return FinalizedCapture{std::move(*owner), graph->longest_fragment_seal_ms};
}

}  // namespace media
