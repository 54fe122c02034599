// The capture graph of one recording: one GStreamer pipeline per track
// (microphone, and system audio when asked for) that converts the device's
// audio to 48 kHz mono 16-bit, measures its level, archives it as 2-second
// WAV fragments and hands a copy to the live preview. The worker builds and
// starts it, polls it on every pass of its owner loop, asks it to stop and
// finalises it; everything here runs on the worker thread, except the
// sealing of closed fragments, which the graph's sealer does on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/wake_signal.h"
#include "platform/audio/record_stream_keeper.h"
#include "tovrane-meeting-media/archive.h"
#include "tovrane-meeting-media/error.h"
#include "tovrane-meeting-media/fragment_sealer.h"
#include "tovrane-meeting-media/gst_ref.h"
#include "tovrane-meeting-media/live.h"
#include "tovrane-meeting-media/sources.h"

namespace media {

using base::WakeSignal;

struct PipelineTimings {
    // How long a track start that did not fail at once waits for the
    // device's own error: the sound server answers after the state change.
    std::chrono::milliseconds start_error_wait{250};
    std::chrono::milliseconds retry_interval{500};
    std::chrono::milliseconds retry_window{3000};
    std::chrono::nanoseconds silence_limit{std::chrono::seconds(8)};
    std::chrono::nanoseconds live_stall_wait{std::chrono::seconds(5)};
};

inline constexpr std::uint64_t kLiveLagFrames = 240000;
inline constexpr std::size_t kMaxClosedFragments = 8;
inline constexpr std::uint8_t kTrackAbsent = 1;
inline constexpr std::uint8_t kTrackStalled = 2;

// The messages of one track's bus. They are taken off the bus as they are
// posted, kept here in order, and only then is the owner loop woken: a wake
// always finds its message.
class TrackInbox {
public:
    explicit TrackInbox(std::shared_ptr<WakeSignal> wake) : wake_(std::move(wake)) {}
    // Installs the inbox as `bus`'s only reader.
    static void attach(GstBus* bus, std::shared_ptr<TrackInbox> inbox);

    void push(MessageRef message);
    // The oldest message; nothing when there is none.
    MessageRef pop();
    // The oldest error message, leaving every other message in place.
    MessageRef take_error();
    void clear();

private:
    std::shared_ptr<WakeSignal> wake_;
    std::mutex mutex_;
    std::deque<MessageRef> messages_;
};

struct ClosedFragment {
    std::string path;
    bool had_audio = false;
    bool in_flight = false;  // with the sealer, its outcome not read yet
};

struct CaptureTrack {
    GstRef<GstElement> pipeline;
    GstRef<GstElement> live_sink;
    std::shared_ptr<TrackProgress> state;
    // The source's output as the graph sees it, and where the graph's end of
    // stream goes in behind the source: "input"'s sink pad.
    std::shared_ptr<SourceGate> gate;
    GstRef<GstPad> input_pad;
    std::vector<ClosedFragment> closed_fragments;
    std::string last_closed_location;  // the latest fragment reported closed
    std::uint8_t status_flags = 0;
    bool eos_seen = false;
    // Stopped before its source streamed: ended without an end of stream,
    // so its live sink never sees one either.
    bool ended_unstarted = false;
    // The sound-server device the track's source reads; empty for a source
    // that is not a sound-server one.
    std::string device;
    GstRef<GstElement> source;  // the track's source element
    std::shared_ptr<TrackInbox> inbox;
    // The track's sound-server stream, kept on the kind of source the track
    // records (the default output's monitor, or a microphone) from the
    // moment the stream exists.
    std::unique_ptr<platform::RecordStreamKeeper> keeper;
    bool keeper_started = false;
    // When the live feed last found the track's source away.
    std::optional<Clock::time_point> away_seen_at;
};

struct CaptureGraph {
    CaptureGraph() = default;
    CaptureGraph(const CaptureGraph&) = delete;
    CaptureGraph& operator=(const CaptureGraph&) = delete;
    // Every track pipeline goes to NULL before anything is released.
    ~CaptureGraph();

    std::vector<CaptureTrack> tracks;
    std::optional<ArchiveOwner> archive;
    std::optional<LiveConverter> live;
    std::optional<std::string> live_failure;
    double levels[2] = {0.0, 0.0};
    std::uint64_t quality_warnings = 0;
    std::optional<std::string> first_warning;
    std::optional<Clock::time_point> last_scheduler_pause;
    std::uint64_t longest_fragment_seal_ms = 0;
    std::optional<CaptureSources> sources;
    PipelineTimings timings;
    SealFragment seal = seal_fragment;
    // Started with the first closed fragment; released before the archive.
    std::unique_ptr<FragmentSealer> sealer;
    // Notified by every track's bus; a bus poll waits on it.
    std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
};

using GraphPtr = std::unique_ptr<CaptureGraph>;

// The launch description of track `index` (0 microphone, 1 system). The two
// channel-reorder properties of "input" are written only when this
// GStreamer's audioconvert has them.
std::string capture_description(std::size_t index, bool reorder_properties);
bool audioconvert_reorders();

// What the live feed's coverage check reads of one track.
struct LiveProgress {
    std::optional<Clock::time_point> first_buffer_at;
    std::uint64_t timeline_end = 0;  // 48 kHz frames on the shared timeline
    bool ended = false;
    std::optional<Clock::time_point> last_buffer_at;
    // Its source is away (unplugged, or on a device of the wrong kind): the
    // time it misses comes back as a skip when the source returns.
    bool away = false;
};

// Readers of the tracks' progress, one track's lock at a time.
std::vector<LiveProgress> live_progress_snapshot(const std::vector<CaptureTrack>& tracks);
TrackOffsets track_start_offsets(const std::vector<CaptureTrack>& tracks);
// Each track's pace (media seconds per wall second) over the settled part
// of its own run, gaps left out; nothing for a track too short to tell.
std::vector<std::optional<double>> track_delivery_ratios(const std::vector<CaptureTrack>& tracks);
// Every track pipeline to NULL in order; a refused change is ignored.
void stop_track_pipelines(std::vector<CaptureTrack>& tracks);

// `wake` is the signal the graph notifies (a fresh one when none is given).
Result<GraphPtr> start_capture_graph(ArchiveOwner archive, bool system, PipelineTimings timings = {},
                                     std::shared_ptr<WakeSignal> wake = nullptr);
Result<GraphPtr> build_capture_graph(ArchiveOwner archive, GstElement* microphone, GstElement* system,
                                     PipelineTimings timings = {}, std::shared_ptr<WakeSignal> wake = nullptr);
Status start_capture_tracks(CaptureGraph& graph);
Status start_capture_track(CaptureGraph& graph, std::size_t index);

// "Capture pipeline failed on track {} at {}: {}{}"; the device is missing
// for a resource NOT_FOUND error, and for any resource error of a track
// whose sound-server device does not exist at that moment.
Error capture_pipeline_error(std::size_t index, GstMessage* message, const std::string& device);
void record_capture_warning(CaptureGraph& graph, const std::string& text);
// Ends every track's stream behind its source, so a source that has stopped
// delivering cannot hold the stop up. A track whose source never started
// streaming gets no end of stream: nothing of it reached the archive, and
// it counts as ended at once.
Status send_capture_eos(CaptureGraph& graph);

// A level message's rms in dB as a linear amplitude in [0, 1]; nothing when
// it is not finite.
std::optional<double> level_from_rms_db(double db);

// Starts keeping each track's stream on its kind of source once the stream
// exists (a track whose stream cannot be watched keeps its audio), and counts each move and each follow of the default device as a
// warning.
void keep_track_streams(CaptureGraph& graph);

// Reads every track's bus, hands what closed to the sealer, reads what it
// sealed and feeds the live preview; true once every track reached end of
// stream. Until then it waits, at most `timeout`, for the graph's wake
// signal before it returns.
Result<bool> poll_capture_bus(CaptureGraph& graph, std::chrono::nanoseconds timeout);
// Seals every closed fragment on the calling thread, once the sealer has
// finished what it was handed; with `tolerate_busy`, one still open
// elsewhere waits for a later call. The milliseconds the call took.
Result<std::uint64_t> seal_closed_fragments(CaptureGraph& graph, bool tolerate_busy);
void feed_live_preview(CaptureGraph& graph);
std::vector<SampleRef> take_live_packets(CaptureGraph& graph);
void fail_live_preview(CaptureGraph& graph, const std::string& reason);
std::optional<std::string> live_failure_text(const CaptureGraph& graph);
bool live_preview_drained(CaptureGraph& graph);
bool live_preview_pending(const CaptureGraph& graph);
bool update_track_stalls(CaptureGraph& graph, Clock::time_point now, bool scheduler_paused, bool stop_requested);
// When the stall check could next find a track newly silent: a silence
// limit past the track's latest buffer (or the graph's first, for a track
// without any). Nothing while no track has delivered.
std::optional<Clock::time_point> next_stall_check(const CaptureGraph& graph);
std::optional<std::string> capture_warning_summary(const CaptureGraph& graph);

struct GapTotals {
    std::uint64_t gap_count = 0;
    std::uint64_t total_lost_ms = 0;
    std::uint64_t longest_gap_ms = 0;
};
GapTotals coverage_gap_totals(const CaptureGraph& graph);
std::uint64_t captured_frames(const CaptureGraph& graph);

struct FinalizedCapture {
    ArchiveOwner archive;
    std::uint64_t longest_fragment_seal_ms = 0;
};
Result<FinalizedCapture> finalize_capture_graph(GraphPtr graph, std::chrono::nanoseconds budget);

}  // namespace media
