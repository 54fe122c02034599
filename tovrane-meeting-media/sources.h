// The capture sources of a recording and what the two buffer probes of each
// track record about its audio: where its first sample lies on the shared
// capture timeline, when buffers arrive, how many frames passed and which
// stretches the source marked as lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/wake_signal.h"
#include "tovrane-meeting-media/archive_tracks.h"
#include "tovrane-meeting-media/error.h"
#include "tovrane-meeting-media/gst_ref.h"

namespace media {

using Clock = std::chrono::steady_clock;

// One per capture track, shared by the track's two probes (on its streaming
// thread) and the worker. Every access holds `mutex`.
struct TrackProgress {
    std::mutex mutex;
    std::optional<std::uint64_t> start_offset;
    std::optional<Clock::time_point> first_buffer_at;
    std::optional<Clock::time_point> last_buffer_at;
    std::uint64_t frames_received = 0;
    std::uint64_t timeline_frames = 0;
    double seconds_before_last_buffer = 0.0;
    std::uint64_t gap_count = 0;
    std::uint64_t gap_total_ns = 0;
    std::uint64_t gap_longest_ns = 0;
    std::uint64_t gap_run_ns = 0;
    // The track's output timeline against the wall clock: where its frame 0
    // lies, and how far arrivals run behind the timeline (smoothed). Audio
    // the source never delivered shows as a jump in that lag.
    std::optional<Clock::time_point> timeline_anchor;
    double lag_seconds = 0.0;
    std::optional<Clock::time_point> late_since;  // buffers late since then, not yet a gap
    double late_least_lag = 0.0;                  // the least lag of those buffers
    // The source's pace: the least lag of each 1-second stretch (a buffer
    // can come late, never early), fitted by a line over time; only the
    // sums of the fit are kept, however long the recording.
    std::optional<Clock::time_point> stretch_start;
    double stretch_least_lag = 0.0;
    std::optional<double> previous_least_lag;
    std::optional<Clock::time_point> first_stretch_at;
    double fit_n = 0, fit_t = 0, fit_y = 0, fit_tt = 0, fit_ty = 0;
};

// Frame 0 of the shared capture timeline: the start of the first sample of
// whichever track delivered first. Set once.
struct CaptureEpoch {
    std::mutex mutex;
    std::optional<Clock::time_point> instant;
};

// What a track's source has sent into its graph, seen on the source's own
// output so that judging it never waits on the source. At the stop the gate
// closes: the track's end of stream is then delivered behind the source, and
// whatever the source produces later goes nowhere.
struct SourceGate {
    std::mutex mutex;
    bool segment_seen = false;  // a segment passed since the last stream start
    bool eos_passed = false;    // the source ended its stream itself
    bool closed = false;
    // Set while the source reads a device of the wrong kind for its track
    // (a monitor for the microphone, say), and, for a sound-server source,
    // from its start until its stream's source is confirmed: its audio is
    // dropped here. Before the first kept buffer the track then simply
    // starts later on the shared timeline; later, the time it covered
    // becomes a gap.
    std::shared_ptr<std::atomic<bool>> off_source = std::make_shared<std::atomic<bool>>(false);
};

// How a track stands when its gate closes.
enum class GateState {
    Streaming,   // its end of stream is still to be delivered
    SourceEnded, // the source's own end of stream is on its way
    NeverStarted // nothing reached the graph behind the source
};
GateState close_source_gate(SourceGate& gate);

// The microphone source and, for a recording with system audio, the system
// source (made first).
struct CaptureSources {
    GstRef<GstElement> microphone;
    GstRef<GstElement> system;
};

inline constexpr const char* kCaptureFactory = "pulsesrc";
// The PulseAudio device a track's source reads when it names none.
inline constexpr const char* kDefaultSourceDevice = "@DEFAULT_SOURCE@";
// What the system track reads when the server cannot name its output.
inline constexpr const char* kSystemDevice = "@DEFAULT_MONITOR@";
// The stem of each track stream's client name and application id.
inline constexpr const char* kStreamClientName = "tovrane-meeting-media";

// A created element passes; a failed creation (null) becomes "Required
// capture plugin is unavailable: {factory}" over GStreamer's reason.
Result<GstRef<GstElement>> require_capture_element(GstElement* made, const std::string& factory);

// Initialises GStreamer and makes the sources, with the stage lines
// "gst_init_done" and "factories_built".
Result<CaptureSources> create_capture_sources(bool system);

// How a first-buffer observation ends: the buffer passes, or it is dropped
// because its track's start offset could not be recorded (`error`).
struct PositionVerdict {
    bool drop = false;
    std::string error;
};

using RecordOffset = std::function<Status(std::size_t track_index, std::uint64_t offset)>;

// What the first-buffer probe does with one buffer of `bytes` bytes at
// `rate` Hz that arrived at `arrival`.
PositionVerdict observe_position_buffer(TrackProgress& progress, CaptureEpoch& epoch, const RecordOffset& record,
                                        std::size_t track_index, std::uint64_t bytes, std::uint64_t rate, bool gap,
                                        Clock::time_point arrival);

// The track's own 48 kHz timeline behind its tee: the frames before and
// after one buffer of `bytes` bytes that arrived at `arrival`, after
// `held_frames` held back before it. When buffers come clearly later than
// the timeline says, for long enough (audio the source lost: a device that
// went away, a stream being moved), the missing time is a gap: `silence`
// frames go in before the held and the new audio (as separate buffers
// flagged as a gap), so the track keeps its place on the shared timeline. While that is not yet known, `hold` asks
// for the buffer to be held back (nothing advances). `final` releases what
// was held without judging it, at the end of the stream.
struct TimelineStamp {
    std::uint64_t before = 0;
    std::uint64_t silence = 0;
    std::uint64_t after = 0;
    bool hold = false;
};
inline constexpr double kGapThresholdSeconds = 0.2;
// The lost time of a gap goes on as silent buffers of at most this many
// frames each, flagged as a gap: 5 s, what one live preview queue holds.
inline constexpr std::uint64_t kLostTimePieceFrames = 240000;
// Lost time of at least this many frames (a gap's threshold) reaches the
// live preview as a skip of the track's offset; a shorter fill is played
// as the silence it is.
inline constexpr std::uint64_t kLostTimeSkipFrames = 9600;
inline constexpr std::chrono::milliseconds kGapConfirm{250};
TimelineStamp advance_timeline(TrackProgress& progress, std::uint64_t bytes, Clock::time_point arrival,
                               std::uint64_t held_frames = 0, bool final = false);
// The source's pace (media seconds per wall second) over its settled
// stretches; nothing before they span a second.
std::optional<double> track_pace(const TrackProgress& progress);

// Installs the first-buffer probe on `pad` ("position"'s source pad); it
// raises `wake` once the track's first buffer is placed.
void install_first_buffer_probe(GstPad* pad, std::shared_ptr<TrackProgress> progress,
                                std::shared_ptr<CaptureEpoch> epoch, std::shared_ptr<TrackOffsetRecorder> recorder,
                                GstBus* bus, std::size_t track_index, std::shared_ptr<base::WakeSignal> wake);
// Installs the gate on `pad` (the source's output pad). Besides closing at
// the stop, it keeps an end of stream that comes before any segment (a
// source that failed to start) out of the graph: the elements behind it
// cannot place an end on a timeline that never began.
void install_source_gate(GstPad* pad, std::shared_ptr<SourceGate> gate);
// Installs the timeline probe on `pad` ("output"'s sink pad).
void install_timeline_probe(GstPad* pad, std::shared_ptr<TrackProgress> progress);

}  // namespace media
