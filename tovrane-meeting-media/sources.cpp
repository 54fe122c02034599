#include "tovrane-meeting-media/sources.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/numbers.h"
#include "platform/audio/sound_server.h"
#include "tovrane-meeting-media/diagnostics.h"

namespace media {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();


std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kMax / a) return kMax;
    return a * b;
}

// Seconds as a double, to u64 frames at 48 kHz: rounded half away from
// zero, negative or not a number give 0, too large gives the largest value.
std::uint64_t seconds_to_frames(double seconds) {
    const double frames = std::round(seconds * 48000.0);
    if (!(frames > 0.0)) return 0;
    if (frames >= 18446744073709551616.0) return kMax;
    return static_cast<std::uint64_t>(frames);
}

// Each track's stream carries an identity of its own: a session manager
// remembers where a stream was moved by its application's name or id, and
// one track's memory must never route the other track's stream.
void set_stream_identity(GstElement* source, const char* track) {
    const std::string name = std::string(kStreamClientName) + "-" + track;
    const std::string id = std::string(kStreamClientName) + "." + track;
    g_object_set(source, "client-name", name.c_str(), nullptr);
    GstStructure* properties = gst_structure_new("props", "application.name", G_TYPE_STRING, name.c_str(),
                                                 "application.id", G_TYPE_STRING, id.c_str(), "media.name",
                                                 G_TYPE_STRING, name.c_str(), nullptr);
    g_object_set(source, "stream-properties", properties, nullptr);
    gst_structure_free(properties);
}

Result<GstRef<GstElement>> make_capture_source(const char* track, const std::optional<std::string>& device) {
    auto made = require_capture_element(gst_element_factory_make(kCaptureFactory, nullptr), kCaptureFactory);
    if (!made) return made;
    g_object_set(made->get(), "provide-clock", TRUE, nullptr);
    g_object_set(made->get(), "buffer-time", static_cast<gint64>(1000000), nullptr);
    set_stream_identity(made->get(), track);
    if (device) g_object_set(made->get(), "device", device->c_str(), nullptr);
    return made;
}

struct FirstBufferProbe {
    std::shared_ptr<TrackProgress> progress;
    std::shared_ptr<CaptureEpoch> epoch;
    std::shared_ptr<TrackOffsetRecorder> recorder;
    GstRef<GstBus> bus;
    std::size_t track_index = 0;
    // Raised once, when the track's first buffer is placed: a start that
    // waits for the device's verdict wakes on it.
    std::shared_ptr<base::WakeSignal> wake;
    bool first_announced = false;  // touched by the streaming thread only
};

std::uint64_t pad_rate(GstPad* pad) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    std::uint64_t rate = 48000;
    if (caps) {
        gint value = 0;
        if (gst_caps_get_size(caps) > 0 && gst_structure_get_int(gst_caps_get_structure(caps, 0), "rate", &value) &&
            value > 0) {
            rate = static_cast<std::uint64_t>(value);
        }
        gst_caps_unref(caps);
    }
    return rate;
}

GstPadProbeReturn first_buffer_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    const auto arrival = Clock::now();
    auto* probe = static_cast<FirstBufferProbe*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    const RecordOffset record = [probe](std::size_t track, std::uint64_t offset) {
        return record_track_offset(*probe->recorder, track, offset);
    };
    const auto verdict =
        observe_position_buffer(*probe->progress, *probe->epoch, record, probe->track_index,
                                gst_buffer_get_size(buffer), pad_rate(pad), GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP),
                                arrival);
    if (!probe->first_announced && probe->wake) {
        std::lock_guard lock(probe->progress->mutex);
        probe->first_announced = probe->progress->first_buffer_at.has_value();
    }
    if (probe->first_announced && probe->wake) {
        probe->wake->notify();
        probe->wake.reset();
    }
    if (!verdict.drop) return GST_PAD_PROBE_OK;
    GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, verdict.error.c_str());
    GstObject* parent = gst_pad_get_parent(pad);
    gst_bus_post(probe->bus.get(), gst_message_new_error(parent, error, nullptr));
    if (parent) gst_object_unref(parent);
    g_error_free(error);
    return GST_PAD_PROBE_DROP;
}

// What the timeline probe keeps between buffers: the buffers it holds back
// while they come late, to learn whether audio was lost before them.
struct TimelineProbe {
    std::shared_ptr<TrackProgress> progress;
    std::vector<GstBuffer*> held;
    std::uint64_t held_frames = 0;
    bool flushing = false;  // a buffer the probe itself sends on

    ~TimelineProbe() {
        for (GstBuffer* buffer : held) gst_buffer_unref(buffer);
    }
};

void stamp_buffer(GstBuffer* buffer, std::uint64_t before, std::uint64_t after) {
    GST_BUFFER_PTS(buffer) = before * 1000000000ULL / 48000;
    // The fragment sink orders by decoding time where one is set; a source's
    // own decoding stamps would disagree with the track's timeline.
    GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
    GST_BUFFER_DURATION(buffer) = (after - before) * 1000000000ULL / 48000;
    GST_BUFFER_OFFSET(buffer) = before;
    GST_BUFFER_OFFSET_END(buffer) = after;
}

// The time the track lost, from frame `from` on: silent buffers marked as a
// gap, none longer than the live preview's queue holds, so the preview
// takes them as a skip of the track's offset and the archive as silence.
void send_lost_time(GstPad* pad, TimelineProbe& probe, std::uint64_t from, std::uint64_t frames) {
    probe.flushing = true;
    for (std::uint64_t at = from; at < from + frames;) {
        const std::uint64_t n = std::min<std::uint64_t>(kLostTimePieceFrames, from + frames - at);
        GstBuffer* silence = gst_buffer_new_allocate(nullptr, n * 2, nullptr);
        gst_buffer_memset(silence, 0, 0, n * 2);
        stamp_buffer(silence, at, at + n);
        GST_BUFFER_FLAG_SET(silence, GST_BUFFER_FLAG_GAP);
        (void)gst_pad_chain(pad, silence);
        at += n;
    }
    probe.flushing = false;
}

// A buffer longer than one live preview queue holds (a source's own fill
// of time it lost, made upstream) goes on in pieces of at most that many
// frames: all but the last are sent here, the last is returned.
GstBuffer* send_leading_pieces(GstPad* pad, TimelineProbe& probe, GstBuffer* buffer) {
    const std::uint64_t frames = gst_buffer_get_size(buffer) / 2;
    if (frames <= kLostTimePieceFrames) return buffer;
    const std::uint64_t first = GST_BUFFER_OFFSET(buffer);
    const bool gap = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP);
    std::uint64_t at = 0;
    probe.flushing = true;
    for (; frames - at > kLostTimePieceFrames; at += kLostTimePieceFrames) {
        GstBuffer* piece = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_ALL, at * 2, kLostTimePieceFrames * 2);
        stamp_buffer(piece, first + at, first + at + kLostTimePieceFrames);
        if (gap) GST_BUFFER_FLAG_SET(piece, GST_BUFFER_FLAG_GAP);
        (void)gst_pad_chain(pad, piece);
    }
    probe.flushing = false;
    GstBuffer* last = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_ALL, at * 2, (frames - at) * 2);
    stamp_buffer(last, first + at, first + frames);
    if (gap) GST_BUFFER_FLAG_SET(last, GST_BUFFER_FLAG_GAP);
    gst_buffer_unref(buffer);
    return last;
}

// The held buffers, then `buffer` (if any), as one buffer stamped with its
// place on the timeline: from `before` to `after`.
GstBuffer* release(TimelineProbe& probe, GstBuffer* buffer, std::uint64_t before, std::uint64_t after) {
    GstBuffer* out = nullptr;
    const auto append = [&out](GstBuffer* next) { out = out ? gst_buffer_append(out, next) : next; };
    // A source's own fill of lost time stays marked as such; audio joined
    // to held audio is audio.
    const bool fill = probe.held.empty() && buffer && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP);
    for (GstBuffer* held : probe.held) append(held);
    probe.held.clear();
    probe.held_frames = 0;
    if (buffer) append(buffer);
    if (!out) return nullptr;
    out = gst_buffer_make_writable(out);
    if (!fill) GST_BUFFER_FLAG_UNSET(out, GST_BUFFER_FLAG_GAP);
    stamp_buffer(out, before, after);
    return out;
}

GstPadProbeReturn timeline_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& probe = *static_cast<TimelineProbe*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && !probe.held.empty()) {
            // What was held back still belongs to the track, before its end.
            const auto stamp = advance_timeline(*probe.progress, 0, Clock::now(), probe.held_frames, true);
            probe.flushing = true;
            (void)gst_pad_chain(pad, release(probe, nullptr, stamp.before, stamp.after));
            probe.flushing = false;
            return GST_PAD_PROBE_OK;
        }
        // The stamps below count from 0 whatever the source's clock did, so
        // the segment behind the tee starts at 0 too (a source restarted
        // after a failed start may open its segment later).
        if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        GstEvent* replacement = gst_event_new_segment(&segment);
        gst_event_set_seqnum(replacement, gst_event_get_seqnum(event));
        gst_event_unref(event);
        GST_PAD_PROBE_INFO_DATA(info) = replacement;
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || probe.flushing) return GST_PAD_PROBE_OK;
    const std::uint64_t bytes = gst_buffer_get_size(buffer);
    const auto stamp = advance_timeline(*probe.progress, bytes, Clock::now(), probe.held_frames);
    if (stamp.hold) {
        probe.held.push_back(gst_buffer_ref(buffer));
        probe.held_frames += bytes / 2;
        return GST_PAD_PROBE_DROP;
    }
    if (stamp.silence > 0) send_lost_time(pad, probe, stamp.before, stamp.silence);
    GST_PAD_PROBE_INFO_DATA(info) =
        send_leading_pieces(pad, probe, release(probe, buffer, stamp.before + stamp.silence, stamp.after));
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn source_gate_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& gate = **static_cast<std::shared_ptr<SourceGate>*>(data);
    std::lock_guard lock(gate.mutex);
    if (gate.closed) return GST_PAD_PROBE_DROP;
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)) {
        return gate.off_source->load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }
    switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info))) {
        case GST_EVENT_STREAM_START:
            gate.segment_seen = false;
            gate.eos_passed = false;
            return GST_PAD_PROBE_OK;
        case GST_EVENT_SEGMENT: gate.segment_seen = true; return GST_PAD_PROBE_OK;
        case GST_EVENT_EOS:
            if (!gate.segment_seen) return GST_PAD_PROBE_DROP;
            gate.eos_passed = true;
            return GST_PAD_PROBE_OK;
        default: return GST_PAD_PROBE_OK;
    }
}

}  // namespace

GateState close_source_gate(SourceGate& gate) {
    std::lock_guard lock(gate.mutex);
    gate.closed = true;
    if (gate.eos_passed) return GateState::SourceEnded;
    return gate.segment_seen ? GateState::Streaming : GateState::NeverStarted;
}

void install_source_gate(GstPad* pad, std::shared_ptr<SourceGate> gate) {
    auto* held = new std::shared_ptr<SourceGate>(std::move(gate));
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      source_gate_probe, held, [](gpointer p) { delete static_cast<std::shared_ptr<SourceGate>*>(p); });
}

Result<GstRef<GstElement>> require_capture_element(GstElement* made, const std::string& factory) {
    if (made) return adopt_element(made);
    return Error("Failed to create element from factory name '" + factory + "'")
        .context("Required capture plugin is unavailable: " + factory);
}

Result<CaptureSources> create_capture_sources(bool system) {
    if (auto st = init_gstreamer(); !st) return std::move(st).error();
    report_startup_stage("gst_init_done");
    // Each stream opens its device by the name the server gives it now:
    // the default output's monitor and the default microphone. Special
    // names are resolved differently by servers that speak PulseAudio's
    // protocol; they are only the fallback when the server cannot be asked.
    const auto defaults = platform::default_capture_sources();
    CaptureSources sources;
    if (system) {
        std::optional<std::string> monitor = std::string(kSystemDevice);
        if (defaults && defaults->output_monitor) monitor = defaults->output_monitor;
        auto made = make_capture_source("system", monitor);
        if (!made) return std::move(made).error();
        sources.system = std::move(*made);
    }
    auto microphone = make_capture_source("microphone", defaults ? defaults->microphone : std::nullopt);
    if (!microphone) return std::move(microphone).error();
    sources.microphone = std::move(*microphone);
    report_startup_stage("factories_built");
    return sources;
}

PositionVerdict observe_position_buffer(TrackProgress& progress, CaptureEpoch& epoch, const RecordOffset& record,
                                        std::size_t track_index, std::uint64_t bytes, std::uint64_t rate, bool gap,
                                        Clock::time_point arrival) {
    if (bytes < 2) return {};
    const std::uint64_t frames = bytes / 2;
    std::unique_lock track_lock(progress.mutex);
    if (!progress.start_offset) {
        const auto length = std::chrono::nanoseconds(
            static_cast<std::int64_t>(std::llround(static_cast<double>(frames) / static_cast<double>(rate) * 1e9)));
        const auto start = arrival - length;
        std::uint64_t offset = 0;
        {
            std::lock_guard epoch_lock(epoch.mutex);
            if (!epoch.instant) epoch.instant = start;
            const auto since = start - *epoch.instant;
            offset = seconds_to_frames(since.count() <= 0 ? 0.0 : std::chrono::duration<double>(since).count());
        }
        // Recording the offset flushes the track metadata to disk, which can
        // take long on a busy disk; the owner loop reads this track's
        // progress on every pass and must not wait for that. Only this
        // track's streaming thread sets the offset, and the buffer goes on
        // only after it is set.
        track_lock.unlock();
        if (auto st = record(track_index, offset); !st) return {true, st.error().message()};
        track_lock.lock();
        progress.start_offset = offset;
        progress.first_buffer_at = arrival;
        report_startup_stage(track_index == 0 ? "microphone_first_buffer" : "system_first_buffer");
    }
    progress.last_buffer_at = arrival;
    progress.seconds_before_last_buffer = static_cast<double>(progress.frames_received) / static_cast<double>(rate);
    progress.frames_received = base::saturating_add(progress.frames_received, frames);
    if (gap) {
        const std::uint64_t d = mul_saturating(frames, 1000000000ULL) / rate;
        if (progress.gap_run_ns == 0) progress.gap_count = base::saturating_add(progress.gap_count, 1);
        progress.gap_run_ns = base::saturating_add(progress.gap_run_ns, d);
        progress.gap_total_ns = base::saturating_add(progress.gap_total_ns, d);
        progress.gap_longest_ns = std::max(progress.gap_longest_ns, progress.gap_run_ns);
    } else {
        progress.gap_run_ns = 0;
    }
    return {};
}

void count_gap(TrackProgress& progress, std::uint64_t ns) {
    progress.gap_count = base::saturating_add(progress.gap_count, 1);
    progress.gap_total_ns = base::saturating_add(progress.gap_total_ns, ns);
    progress.gap_longest_ns = std::max(progress.gap_longest_ns, ns);
}

// Stretches that begin in the source's first half second are left out: a
// stream settles its buffering then.
void note_pace(TrackProgress& progress, Clock::time_point arrival, double lag) {
    constexpr auto kStretch = std::chrono::seconds(1);
    constexpr auto kSettle = std::chrono::milliseconds(500);
    if (arrival - *progress.timeline_anchor < kSettle) return;
    if (!progress.stretch_start) {
        progress.stretch_start = arrival;
        progress.stretch_least_lag = lag;
        return;
    }
    progress.stretch_least_lag = std::min(progress.stretch_least_lag, lag);
    if (arrival - *progress.stretch_start < kStretch) return;
    const auto at = *progress.stretch_start + kStretch / 2;
    if (!progress.first_stretch_at) progress.first_stretch_at = at;
    const double t = std::chrono::duration<double>(at - *progress.first_stretch_at).count();
    const double y = progress.stretch_least_lag;
    progress.fit_n += 1;
    progress.fit_t += t;
    progress.fit_y += y;
    progress.fit_tt += t * t;
    progress.fit_ty += t * y;
    progress.previous_least_lag = y;
    progress.stretch_start = arrival;
    progress.stretch_least_lag = lag;
}

// The lag of the earliest buffers lately (the least of the current and the
// previous stretch), or the smoothed lag before there is a stretch.
double usual_lag(const TrackProgress& progress) {
    if (!progress.stretch_start) return progress.lag_seconds;
    double least = progress.stretch_least_lag;
    if (progress.previous_least_lag) least = std::min(least, *progress.previous_least_lag);
    return least;
}

TimelineStamp advance_timeline(TrackProgress& progress, std::uint64_t bytes, Clock::time_point arrival,
                               std::uint64_t held_frames, bool final) {
    // The lag follows slow changes (the device's own pace) over about a
    // second of buffers; jumps past the threshold are gaps.
    constexpr double kFollow = 0.01;
    std::lock_guard lock(progress.mutex);
    const std::uint64_t frames = base::saturating_add(bytes / 2, held_frames);
    const double length = static_cast<double>(frames) / 48000.0;
    std::uint64_t silence = 0;
    if (!progress.timeline_anchor) {
        progress.timeline_anchor =
            arrival - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(length));
    } else if (!final) {
        const double wall = std::chrono::duration<double>(arrival - *progress.timeline_anchor).count();
        const double media = static_cast<double>(progress.timeline_frames) / 48000.0 + length;
        double lag = wall - media;
        if (lag <= progress.lag_seconds + kGapThresholdSeconds) {
            progress.late_since.reset();
        } else {
            // Late buffers are a gap only if they stay late: a streaming
            // thread that was held up catches up from the source's buffer
            // within a few milliseconds, and nothing was lost then. Until
            // that is known they are held back.
            if (!progress.late_since) {
                progress.late_since = arrival;
                progress.late_least_lag = lag;
            }
            progress.late_least_lag = std::min(progress.late_least_lag, lag);
            if (arrival - *progress.late_since < kGapConfirm) return {0, 0, 0, true};
            progress.late_since.reset();
            // The least late of the held buffers came as early as buffers
            // usually come: the silence brings it back to that usual lag.
            silence = seconds_to_frames(progress.late_least_lag - usual_lag(progress));
            count_gap(progress, mul_saturating(silence, 1000000000ULL) / 48000);
            lag -= static_cast<double>(silence) / 48000.0;
        }
        progress.lag_seconds += (lag - progress.lag_seconds) * kFollow;
        note_pace(progress, arrival, lag);
    }
    const std::uint64_t before = progress.timeline_frames;
    const std::uint64_t after = base::saturating_add(base::saturating_add(before, silence), frames);
    progress.timeline_frames = after;
    return {before, silence, after, false};
}

std::optional<double> track_pace(const TrackProgress& progress) {
    const double n = progress.fit_n;
    const double spread = n * progress.fit_tt - progress.fit_t * progress.fit_t;
    // At least two stretches a second apart.
    if (n < 2 || spread < n * n * 0.25 * 0.25) return std::nullopt;
    const double slope = (n * progress.fit_ty - progress.fit_t * progress.fit_y) / spread;
    return 1.0 - slope;
}

void install_first_buffer_probe(GstPad* pad, std::shared_ptr<TrackProgress> progress,
                                std::shared_ptr<CaptureEpoch> epoch, std::shared_ptr<TrackOffsetRecorder> recorder,
                                GstBus* bus, std::size_t track_index, std::shared_ptr<base::WakeSignal> wake) {
    gst_object_ref(bus);
    auto* probe = new FirstBufferProbe{std::move(progress), std::move(epoch), std::move(recorder),
                                       GstRef<GstBus>(bus), track_index, std::move(wake)};
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, first_buffer_probe, probe,
                      [](gpointer p) { delete static_cast<FirstBufferProbe*>(p); });
}

void install_timeline_probe(GstPad* pad, std::shared_ptr<TrackProgress> progress) {
    auto* probe = new TimelineProbe;
    probe->progress = std::move(progress);
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      timeline_probe, probe, [](gpointer p) { delete static_cast<TimelineProbe*>(p); });
}

}  // namespace media
