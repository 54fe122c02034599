/*
 * Builds and runs one GStreamer pipeline per capture track and turns its messages into errors the
 * owner can act on. start_capture_graph makes the sources, build_capture_graph assembles the
 * tracks through add_track, and start_capture_tracks plays them, retrying the second one while its
 * device is absent. Streaming threads post into each track's TrackInbox, which wakes the owner
 * loop; probes fill the mutex-guarded track state that the snapshot functions read. Stopping goes
 * through send_capture_eos first, so that fragments are completed, and stop_track_pipelines
 * afterwards.
 */
#include "tovrane-meeting-media/pipeline.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/numbers.h"
#include "base/utf8.h"
#include "platform/audio/sound_server.h"
#include "tovrane-meeting-media/archive_tracks.h"
#include "tovrane-meeting-media/diagnostics.h"

namespace media {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;



// The source's sound-server device, for the device-missing judgement.
std::string source_device(GstElement* source) {
    // An empty name marks a source that is not a sound-server stream. Such a track has its gate
    // open from the start, skips the wait for a late start error and is not looked up on the
    // server after a failure.
    if (!source) return "";
    GstElementFactory* factory = gst_element_get_factory(source);
    if (!factory || std::string(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) != kCaptureFactory) {
        return "";
    }
    gchar* device = nullptr;
    g_object_get(source, "device", &device, nullptr);
    std::string name = device ? device : kDefaultSourceDevice;
    g_free(device);
    return name;
}

// A sync handler that drops a message owns the bus's reference to it: the
// inbox keeps that one.
GstBusSyncReply to_inbox(GstBus*, GstMessage* message, gpointer data) {
    (*static_cast<std::shared_ptr<TrackInbox>*>(data))->push(MessageRef(message));
    return GST_BUS_DROP;
}

// Called when the bus lets go of its handler. It deletes the heap copy made in attach, which ends
// the bus's share in the inbox.
void free_inbox(gpointer data) { delete static_cast<std::shared_ptr<TrackInbox>*>(data); }

Status add_track(CaptureGraph& graph, std::size_t index, GstElement* source, bool reorder,
                 const std::shared_ptr<CaptureEpoch>& epoch, const std::shared_ptr<TrackOffsetRecorder>& recorder) {
    GError* raw = nullptr;
    GstElement* parsed = gst_parse_launch(capture_description(index, reorder).c_str(), &raw);
    GErrorRef err(raw);
    GstRef<GstElement> pipeline = adopt_element(parsed);
    if (!pipeline) return Error(err ? err->message : "Invalid capture pipeline");
    // An element together with an error means a graph that was only partly built, so it is refused
    // too.
    if (err) return Error(err->message);
    if (!GST_IS_PIPELINE(pipeline.get())) return Error("Invalid capture pipeline");
    GstBin* bin = GST_BIN(pipeline.get());

    GstRef<GstElement> archive(gst_bin_get_by_name(bin, "archive"));
    if (!archive) return Error("Missing archive sink");
    // The location is set here because the fragment names depend on the archive directory and the
    // track index, which the parsed description does not carry.
    const std::string location = fragment_location_pattern(graph.archive->dir(), index);
    g_object_set(archive.get(), "location", location.c_str(), nullptr);

    if (!gst_bin_add(bin, source)) return Error("Failed to add element");
    GstRef<GstElement> input(gst_bin_get_by_name(bin, "input"));
    if (!input) return Error("Missing capture input");
    if (!gst_element_link(source, input.get())) {
        return Error(fmt::format("Failed to link elements '{}' and '{}'", take_gchar(gst_element_get_name(source)),
                                 take_gchar(gst_element_get_name(input.get()))));
    }

    auto progress = std::make_shared<TrackProgress>();
    const std::string device = source_device(source);
    auto gate = std::make_shared<SourceGate>();
    // A sound-server stream may start on a source the server or a session
    // manager picked for it: nothing is kept until its source is confirmed.
    if (!device.empty()) gate->off_source->store(true);
    // The gate goes on the source's own output pad, ahead of conversion and archiving, so audio it
    // holds back reaches neither the archive nor the preview.
    GstRef<GstPad> source_pad(gst_element_get_static_pad(source, "src"));
    if (source_pad) install_source_gate(source_pad.get(), gate);
    GstRef<GstPad> input_pad(gst_element_get_static_pad(input.get(), "sink"));

    GstRef<GstBus> bus(gst_element_get_bus(pipeline.get()));
    if (!bus) return Error("Missing capture bus");
    GstRef<GstElement> position(gst_bin_get_by_name(bin, "position"));
    GstRef<GstElement> output(gst_bin_get_by_name(bin, "output"));
    GstRef<GstPad> position_src(gst_element_get_static_pad(position.get(), "src"));
    GstRef<GstPad> output_sink(gst_element_get_static_pad(output.get(), "sink"));
    // The first buffer is observed after audiorate and the frames are counted at the tee's input,
    // before the archive and preview branches divide. Both probes share one TrackProgress.
    install_first_buffer_probe(position_src.get(), progress, epoch, recorder, bus.get(), index, graph.wake);
    install_timeline_probe(output_sink.get(), progress);

    GstRef<GstElement> live(gst_bin_get_by_name(bin, "live"));
    if (!live || !GST_IS_APP_SINK(live.get())) return Error("Invalid preview sink");
    // The owner loop waits for the track's messages instead of looking for
    // them. Live samples wake nobody: they come every 10 ms, each wake costs
    // a switch, and the loop feeds the preview on its own schedule while
    // polls come.
    auto inbox = std::make_shared<TrackInbox>(graph.wake);
    TrackInbox::attach(bus.get(), inbox);

    CaptureTrack track;
    track.pipeline = std::move(pipeline);
    track.live_sink = std::move(live);
    track.state = std::move(progress);
    track.gate = std::move(gate);
    track.input_pad = std::move(input_pad);
    track.inbox = std::move(inbox);
    track.device = device;
    // The bin holds the source as well; this second reference keeps it valid for the track
    // independently of the bin.
    track.source = share_element(source);
    // The track joins the graph as the last step. After an earlier failure its locals release the
    // pipeline, and graph.tracks holds no half-built entry.
    graph.tracks.push_back(std::move(track));
    return {};
}

// After a state change that did not fail: the device's own error, if one
// comes within the wait. Other messages stay for the next bus poll. The
// track's messages and its first buffer raise the graph's wake.
Status wait_for_start_error(CaptureGraph& graph, std::size_t index) {
    CaptureTrack& track = graph.tracks[index];
    if (track.device.empty()) return {};  // only the sound server answers late
    const auto deadline = Clock::now() + graph.timings.start_error_wait;
    for (;;) {
        // The error is looked for before the deadline and before the first buffer, so one that has
        // already arrived wins over both.
        if (MessageRef error = track.inbox->take_error()) {
            return capture_pipeline_error(index, error.get(), track.device);
        }
        const auto now = Clock::now();
        if (now >= deadline) return {};
        {
            std::lock_guard lock(track.state->mutex);
            if (track.state->first_buffer_at) return {};  // audio flows: the device is there
        }
        // The wake is shared by the whole graph and may come from another track or an ordinary
        // message, so the loop checks everything again and waits for the time that remains.
        graph.wake->wait_for(deadline - now);
    }
}

}  // namespace

void TrackInbox::attach(GstBus* bus, std::shared_ptr<TrackInbox> inbox) {
    // The bus stores a raw pointer, so the shared pointer is moved to the heap and freed by
    // free_inbox.
    gst_bus_set_sync_handler(bus, to_inbox, new std::shared_ptr<TrackInbox>(std::move(inbox)), free_inbox);
}

void TrackInbox::push(MessageRef message) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    // Notified after the lock is released, so the woken owner does not run straight into a mutex
    // this thread still holds.
    wake_->notify();
}

MessageRef TrackInbox::pop() {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return nullptr;
    MessageRef message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

// Takes the oldest error out of turn and leaves the other messages in their order for pop().
MessageRef TrackInbox::take_error() {
    std::lock_guard lock(mutex_);
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (GST_MESSAGE_TYPE(it->get()) != GST_MESSAGE_ERROR) continue;
        MessageRef error = std::move(*it);
        messages_.erase(it);
        return error;
    }
    return nullptr;
}

void TrackInbox::clear() {
    // Declared before the lock and therefore destroyed after it: the messages, and whatever they
    // keep alive, are released with the mutex free.
    std::deque<MessageRef> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(messages_);
}

CaptureGraph::~CaptureGraph() {
    // Stopping comes first, because going to NULL ends the streaming threads that post messages
    // and write fragments while the members below are released.
    stop_track_pipelines(tracks);
    // A message left in an inbox would hold its pipeline, whose bus holds
    // the inbox.
    for (auto& track : tracks) {
        if (track.inbox) track.inbox->clear();
    }
    tracks.clear();
    release_live_converter(live);
    live_failure.reset();
    sealer.reset();  // lets the fragment in hand finish while the archive is held
    archive.reset();
    first_warning.reset();
    sources.reset();
}

// Looks at the installed audioconvert itself for both properties. Naming a property the element
// lacks would make gst_parse_launch report an error for the whole description.
bool audioconvert_reorders() {
    GstRef<GstElement> probe = adopt_element(gst_element_factory_make("audioconvert", nullptr));
    if (!probe) return false;
    return g_object_class_find_property(G_OBJECT_GET_CLASS(probe.get()), "input-channels-reorder") != nullptr &&
           g_object_class_find_property(G_OBJECT_GET_CLASS(probe.get()), "input-channels-reorder-mode") != nullptr;
}

// The names input, position, output, archive and live are looked up by add_track and must stay in
// step with it. After the tee, the archive queue holds up to two seconds and blocks when full,
// while the preview queue is leaky and drops old audio, so a slow preview cannot stall the
// archive. Fragments are two seconds long.
std::string capture_description(std::size_t index, bool reorder_properties) {
    std::string text = reorder_properties ? "audioconvert name=input input-channels-reorder-mode=unpositioned "
                                            "input-channels-reorder=mono "
                                          : "audioconvert name=input ";
    text +=
        "! audio/x-raw,format=S16LE,channels=1 ! audiorate skip-to-first=true tolerance=1000000 ! identity "
        "name=position ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! level name=level "
        "interval=100000000 ";
    // Only track 0, the microphone, gets noise suppression and gain control; it sits before the
    // tee, so the archive and the preview both carry the processed audio.
    if (index == 0) text += "! webrtcdsp echo-cancel=false noise-suppression=true gain-control=true";
    text +=
        " ! tee name=output output. ! queue max-size-time=2000000000 max-size-bytes=0 max-size-buffers=0 ! "
        "archive.audio_0 splitmuxsink name=archive muxer=wavenc async-finalize=false max-size-time=2000000000 "
        "muxer-pad-map=\"x-pad-map,audio_0=(string)sink\" output. ! queue leaky=downstream max-size-buffers=500 "
        "max-size-time=0 max-size-bytes=0 ! appsink name=live sync=false async=false max-buffers=500 drop=true "
        "wait-on-eos=false";
    return text;
}

Result<GraphPtr> build_capture_graph(ArchiveOwner archive, GstElement* microphone, GstElement* system,
                                     PipelineTimings timings, std::shared_ptr<WakeSignal> wake) {
    if (auto st = init_gstreamer(); !st) return std::move(st).error();
    auto graph = std::make_unique<CaptureGraph>();
    graph->timings = timings;
    // A missing wake leaves the graph's own in place. This must be settled before add_track, which
    // passes the signal to the probe and the inbox.
    if (wake) graph->wake = std::move(wake);
    graph->archive.emplace(std::move(archive));
    auto live = create_live_converter();
    if (live) {
        graph->live.emplace(std::move(*live));
    } else {
        // A preview that cannot be built does not stop the recording; its message is kept and the
        // capture goes on without it.
        graph->live_failure = live.error().message();
    }
    // One epoch and one recorder serve every track, so their start offsets are measured on the
    // same timeline.
    auto epoch = std::make_shared<CaptureEpoch>();
    const std::size_t count = system ? 2 : 1;
    if (auto st = write_initial_track_metadata(graph->archive->dir(), count); !st) return std::move(st).error();
    auto recorder = new_track_offset_recorder(graph->archive->dir(), count);
    const bool reorder = audioconvert_reorders();
    GstElement* sources[] = {microphone, system};
    for (std::size_t i = 0; i < count; ++i) {
        // On failure the unfinished graph is destroyed on return, and its destructor stops and
        // releases the tracks added so far.
        if (auto st = add_track(*graph, i, sources[i], reorder, epoch, recorder); !st) return std::move(st).error();
    }
    return graph;
}

Result<GraphPtr> start_capture_graph(ArchiveOwner archive, bool system, PipelineTimings timings,
                                     std::shared_ptr<WakeSignal> wake) {
    auto sources = create_capture_sources(system);
    if (!sources) return std::move(sources).error();
    auto graph = build_capture_graph(std::move(archive), sources->microphone.get(), sources->system.get(), timings,
                                     std::move(wake));
    if (!graph) return graph;
    report_startup_stage("graph_built");
    // Read before the move below, after which the local sources no longer tell whether a system
    // track exists.
    const bool system_track = sources->system != nullptr;
    (*graph)->sources = std::move(*sources);
    if (system_track) {
        // With two tracks the microphone plays at once, so its audio does not wait for the system
        // device, whose start may be retried for a while. With one track nothing is playing yet on
        // return.
        if (auto st = start_capture_track(**graph, 0); !st) return std::move(st).error();
        report_startup_stage("microphone_playing");
    }
    report_startup_stage("devices_activated");
    return graph;
}

Status start_capture_track(CaptureGraph& graph, std::size_t index) {
    CaptureTrack& track = graph.tracks[index];
    const GstStateChangeReturn result = gst_element_set_state(track.pipeline.get(), GST_STATE_PLAYING);
    if (result != GST_STATE_CHANGE_FAILURE) {
        // The stream exists now: its keeper confirms its source at once, so
        // the track's audio is held back no longer than that.
        keep_track_streams(graph);
        return wait_for_start_error(graph, index);
    }
    // A failed state change usually leaves its reason in the inbox. Messages ahead of the first
    // error are dropped, and without any error the general text below is returned.
    while (MessageRef message = track.inbox->pop()) {
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
            return capture_pipeline_error(index, message.get(), track.device);
        }
    }
    return Error("Element failed to change its state");
}

Status start_capture_tracks(CaptureGraph& graph) {
    for (std::size_t i = 0; i < graph.tracks.size(); ++i) {
        std::uint64_t attempts = 1;
        std::optional<Clock::time_point> retry_start;
        for (;;) {
            // A track that already plays goes through here again without harm: setting PLAYING
            // twice changes nothing, and the wait ends at once when its first buffer has been
            // seen.
            auto st = start_capture_track(graph, i);
            if (st) {
                if (attempts > 1) {
                    record_capture_warning(graph,
                                           fmt::format("system capture start recovered after {} attempts", attempts));
                }
                break;
            }
            CaptureTrack& track = graph.tracks[i];
            bool placed = false;
            {
                std::lock_guard lock(track.state->mutex);
                placed = track.state->start_offset.has_value();
            }
            const Error& error = st.error();
            // Only the system track is retried, only for a missing device, and only while it has
            // no place on the timeline; once a start offset is set, a restart would no longer
            // match it.
            const bool retryable =
                i == 1 && error.is_capture_failure() && error.device_not_found() && !placed && graph.sources;
            if (!retryable) return st;
            if (!retry_start) retry_start = Clock::now();
            if (gst_element_set_state(track.pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
                return Error("Element failed to change its state");
            }
            // Cleared after the pipeline has stopped, because an error left from this attempt
            // would be taken for a failure of the next one.
            track.inbox->clear();
            // The next attempt opens a new stream, kept by a keeper of its own.
            track.keeper.reset();
            track.keeper_started = false;
            // The gate closes again, since the new stream's source is not confirmed yet.
            track.gate->off_source->store(true);
            const auto elapsed = Clock::now() - *retry_start;
            // The sleep is cut to what is left of the window. With a 10 s window, a 500 ms
            // interval and 9.8 s gone, it lasts 200 ms, and then the last error is returned
            // without another attempt.
            const auto remaining = elapsed < graph.timings.retry_window ? graph.timings.retry_window - elapsed
                                                                         : Clock::duration::zero();
            std::this_thread::sleep_for(std::min<Clock::duration>(graph.timings.retry_interval, remaining));
            if (Clock::now() - *retry_start >= graph.timings.retry_window) return st;
            ++attempts;
        }
    }
    return {};
}

Error capture_pipeline_error(std::size_t index, GstMessage* message, const std::string& device) {
    GError* raw = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &raw, &debug);
    GErrorRef err(raw);
    // Noted before take_gchar, which frees the text and returns an empty string for null as well.
    const bool has_debug = debug != nullptr;
    const std::string debug_text = take_gchar(debug);
    const std::string source =
        GST_MESSAGE_SRC(message) ? take_gchar(gst_object_get_name(GST_MESSAGE_SRC(message))) : "unknown element";
    std::string suffix;
    if (has_debug) {
        std::string joined;
        std::size_t i = 0;
        // Runs of white space, line breaks included, become single spaces, so the error stays on
        // one line: "a.c(12):\n  open" turns into "a.c(12): open".
        while (i < debug_text.size()) {
            while (i < debug_text.size() && std::isspace(static_cast<unsigned char>(debug_text[i]))) ++i;
            std::size_t j = i;
            while (j < debug_text.size() && !std::isspace(static_cast<unsigned char>(debug_text[j]))) ++j;
            if (j > i) {
                if (!joined.empty()) joined += ' ';
                joined.append(debug_text, i, j - i);
            }
            i = j;
        }
        suffix = "; " + joined;
    }
    const bool resource = err && err->domain == GST_RESOURCE_ERROR;
    bool missing = resource && err->code == GST_RESOURCE_ERROR_NOT_FOUND;
    if (resource && !missing && !device.empty()) {
        // Other resource errors can also come from a device that has gone, so the server is asked.
        // Only a definite no counts as missing; an empty answer leaves the error an ordinary
        // failure.
        missing = platform::sound_source_exists(device) == std::optional<bool>(false);
    }
    return Error::capture(fmt::format("Capture pipeline failed on track {} at {}: {}{}", index, source,
                                      err ? err->message : "", suffix),
                          missing);
}

void record_capture_warning(CaptureGraph& graph, const std::string& text) {
    // Every warning is counted, without wrapping at the maximum, but only the first text is kept,
    // cut to 1024 Unicode scalars.
    graph.quality_warnings = base::saturating_add(graph.quality_warnings, 1);
    if (!graph.first_warning) graph.first_warning = std::string(base::utf8::truncate_scalars(text, 1024));
}

Status send_capture_eos(CaptureGraph& graph) {
    for (auto& track : graph.tracks) {
        // Closing the gate also tells how far the source got. An ended source needs no second
        // end-of-stream, and one that never started is marked as finished here, so nobody waits
        // for an end that will not come.
        switch (close_source_gate(*track.gate)) {
            case GateState::SourceEnded: break;
            case GateState::NeverStarted:
                track.eos_seen = true;
                track.ended_unstarted = true;
                break;
            case GateState::Streaming:
                // The event enters at the converter's input, behind the source, and travels
                // through both branches, which lets splitmuxsink finish its fragment. Without a
                // pad no event is created, and gst_pad_send_event takes over the one it is given.
                if (!track.input_pad || !gst_pad_send_event(track.input_pad.get(), gst_event_new_eos())) {
                    return Error("Capture rejected stop");
                }
                break;
        }
    }
    return {};
}

std::vector<LiveProgress> live_progress_snapshot(const std::vector<CaptureTrack>& tracks) {
    std::vector<LiveProgress> progress;
    progress.reserve(tracks.size());
    for (const auto& track : tracks) {
        // Each track is locked on its own, so its values belong together, while two tracks may be
        // read at slightly different moments. The position is start offset plus frames, with 0 for
        // an unset offset.
        std::lock_guard lock(track.state->mutex);
        progress.push_back({track.state->first_buffer_at,
                            base::saturating_add(track.state->start_offset.value_or(0), track.state->timeline_frames),
                            track.eos_seen, track.state->last_buffer_at,
                            track.gate && track.gate->off_source->load()});
    }
    return progress;
}

TrackOffsets track_start_offsets(const std::vector<CaptureTrack>& tracks) {
    TrackOffsets offsets;
    for (const auto& track : tracks) {
        std::lock_guard lock(track.state->mutex);
        // A track that has no place on the timeline yet gives an empty entry, so indexes still
        // match the tracks.
        offsets.push_back(track.state->start_offset);
    }
    return offsets;
}

std::vector<std::optional<double>> track_delivery_ratios(const std::vector<CaptureTrack>& tracks) {
    std::vector<std::optional<double>> ratios;
    for (const auto& track : tracks) {
        std::lock_guard lock(track.state->mutex);
        // track_pace reads the progress state directly, so the lock is held during the call.
        ratios.push_back(track_pace(*track.state));
    }
    return ratios;
}

// Tracks without a pipeline are skipped, and stopping one twice is harmless, so the destructor can
// call this after an earlier stop.
void stop_track_pipelines(std::vector<CaptureTrack>& tracks) {
    for (auto& track : tracks) {
        if (track.pipeline) gst_element_set_state(track.pipeline.get(), GST_STATE_NULL);
    }
}

}  // namespace media
