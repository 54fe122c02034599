#include "tovrane-meeting-media/pipeline.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"
#include "platform/audio/sound_server.h"
#include "tovrane-meeting-media/archive_tracks.h"
#include "tovrane-meeting-media/diagnostics.h"

namespace media {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kTrackNames[] = {"microphone", "system"};

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

std::uint64_t whole_ms(Clock::duration d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

// The source's sound-server device, for the device-missing judgement.
std::string source_device(GstElement* source) {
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

Status add_track(CaptureGraph& graph, std::size_t index, GstElement* source, bool reorder,
                 const std::shared_ptr<CaptureEpoch>& epoch, const std::shared_ptr<TrackOffsetRecorder>& recorder) {
    GError* raw = nullptr;
    GstElement* parsed = gst_parse_launch(capture_description(index, reorder).c_str(), &raw);
    GErrorRef err(raw);
    GstRef<GstElement> pipeline = adopt_element(parsed);
    if (!pipeline) return Error(err ? err->message : "Invalid capture pipeline");
    if (err) return Error(err->message);
    if (!GST_IS_PIPELINE(pipeline.get())) return Error("Invalid capture pipeline");
    GstBin* bin = GST_BIN(pipeline.get());

    GstRef<GstElement> archive(gst_bin_get_by_name(bin, "archive"));
    if (!archive) return Error("Missing archive sink");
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
    GstRef<GstBus> bus(gst_element_get_bus(pipeline.get()));
    if (!bus) return Error("Missing capture bus");
    GstRef<GstElement> position(gst_bin_get_by_name(bin, "position"));
    GstRef<GstElement> output(gst_bin_get_by_name(bin, "output"));
    GstRef<GstPad> position_src(gst_element_get_static_pad(position.get(), "src"));
    GstRef<GstPad> output_sink(gst_element_get_static_pad(output.get(), "sink"));
    install_first_buffer_probe(position_src.get(), progress, epoch, recorder, bus.get(), index);
    install_timeline_probe(output_sink.get(), progress);

    GstRef<GstElement> live(gst_bin_get_by_name(bin, "live"));
    if (!live || !GST_IS_APP_SINK(live.get())) return Error("Invalid preview sink");

    CaptureTrack track;
    track.pipeline = std::move(pipeline);
    track.live_sink = std::move(live);
    track.state = std::move(progress);
    track.device = source_device(source);
    graph.tracks.push_back(std::move(track));
    return {};
}

// After a state change that did not fail: the device's own error, if one
// comes within the wait. Other messages are kept for the next bus poll.
Status wait_for_start_error(CaptureGraph& graph, std::size_t index, GstBus* bus) {
    CaptureTrack& track = graph.tracks[index];
    if (track.device.empty()) return {};  // only the sound server answers late
    const auto deadline = Clock::now() + graph.timings.start_error_wait;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return {};
        {
            std::lock_guard lock(track.state->mutex);
            if (track.state->first_buffer_at) return {};  // audio flows: the device is there
        }
        const auto step = std::min<Clock::duration>(deadline - now, milliseconds(5));
        MessageRef message(gst_bus_timed_pop(bus, static_cast<GstClockTime>(
                                                      std::chrono::duration_cast<nanoseconds>(step).count())));
        if (!message) continue;
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
            return capture_pipeline_error(index, message.get(), track.device);
        }
        track.held_messages.push_back(std::move(message));
    }
}

bool read_rms_db(const GstStructure* structure, double& db) {
    const GValue* rms = gst_structure_get_value(structure, "rms");
    if (!rms) return false;
    const GValue* first = nullptr;
    if (GST_VALUE_HOLDS_ARRAY(rms)) {
        if (gst_value_array_get_size(rms) == 0) return false;
        first = gst_value_array_get_value(rms, 0);
    } else {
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
        delivered = track.state->frames_received;
    }
    if (track.closed_fragments.size() >= kMaxClosedFragments) return Error("Closed recording fragments remain busy");
    const GValue* value = gst_structure_get_value(structure, "location");
    if (!value) return Error("Structure field with name location not found");
    if (!G_VALUE_HOLDS_STRING(value) || !g_value_get_string(value)) {
        return Error("Structure field with name location has the wrong type");
    }
    track.closed_fragments.push_back({g_value_get_string(value), delivered > 0});
    return {};
}

Status handle_message(CaptureGraph& graph, std::size_t index, GstMessage* message) {
    CaptureTrack& track = graph.tracks[index];
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS: track.eos_seen = true; return {};
        case GST_MESSAGE_ERROR: return capture_pipeline_error(index, message, track.device);
        case GST_MESSAGE_WARNING: {
            GError* raw = nullptr;
            gst_message_parse_warning(message, &raw, nullptr);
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

Status feed_live_inner(CaptureGraph& graph) {
    LiveConverter& live = *graph.live;
    if (auto eos = live.poll_live_bus(); !eos) return std::move(eos).error();

    const auto progress = live_progress_snapshot(graph.tracks);
    std::uint64_t lead = 0;
    std::optional<Clock::time_point> earliest;
    for (const auto& p : progress) {
        lead = std::max(lead, p.timeline_end);
        if (p.first_buffer_at && (!earliest || *p.first_buffer_at < *earliest)) earliest = p.first_buffer_at;
    }
    const auto now = Clock::now();
    for (const auto& p : progress) {
        if (p.ended || lead - p.timeline_end < kLiveLagFrames) continue;
        const auto since = p.last_buffer_at ? p.last_buffer_at : earliest;
        if (since && now - *since >= graph.timings.live_stall_wait) return Error("live_coverage_gap");
    }

    for (int sweep = 0; sweep < 500; ++sweep) {
        bool pulled = false;
        for (std::size_t k = 0; k < graph.tracks.size(); ++k) {
            CaptureTrack& track = graph.tracks[k];
            SampleRef sample(gst_app_sink_try_pull_sample(GST_APP_SINK(track.live_sink.get()), 0));
            if (!sample) continue;
            pulled = true;
            std::lock_guard lock(track.state->mutex);
            if (!track.state->start_offset) return Error("Missing capture offset");
            if (auto st = live.queue_preview_sample(k, *track.state->start_offset, sample.get()); !st) return st;
        }
        std::vector<bool> ended;
        for (const auto& track : graph.tracks) {
            ended.push_back(track.eos_seen && gst_app_sink_is_eos(GST_APP_SINK(track.live_sink.get())));
        }
        if (auto st = live.mix_live_input(ended); !st) return st;
        if (!pulled) break;
    }
    return {};
}

}  // namespace

CaptureGraph::~CaptureGraph() {
    stop_track_pipelines(tracks);
    tracks.clear();
    release_live_converter(live);
    live_failure.reset();
    archive.reset();
    first_warning.reset();
    sources.reset();
}

bool audioconvert_reorders() {
    GstRef<GstElement> probe = adopt_element(gst_element_factory_make("audioconvert", nullptr));
    if (!probe) return false;
    return g_object_class_find_property(G_OBJECT_GET_CLASS(probe.get()), "input-channels-reorder") != nullptr &&
           g_object_class_find_property(G_OBJECT_GET_CLASS(probe.get()), "input-channels-reorder-mode") != nullptr;
}

std::string capture_description(std::size_t index, bool reorder_properties) {
    std::string text = reorder_properties ? "audioconvert name=input input-channels-reorder-mode=unpositioned "
                                            "input-channels-reorder=mono "
                                          : "audioconvert name=input ";
    text +=
        "! audio/x-raw,format=S16LE,channels=1 ! audiorate skip-to-first=true tolerance=1000000 ! identity "
        "name=position ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! level name=level "
        "interval=100000000 ";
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
                                     PipelineTimings timings) {
    std::string init_error;
    if (!init_gstreamer(init_error)) return Error(init_error);
    auto graph = std::make_unique<CaptureGraph>();
    graph->timings = timings;
    graph->archive.emplace(std::move(archive));
    auto live = create_live_converter();
    if (live) {
        graph->live.emplace(std::move(*live));
    } else {
        graph->live_failure = live.error().message();
    }
    auto epoch = std::make_shared<CaptureEpoch>();
    const std::size_t count = system ? 2 : 1;
    if (auto st = write_initial_track_metadata(graph->archive->dir(), count); !st) return std::move(st).error();
    auto recorder = new_track_offset_recorder(graph->archive->dir(), count);
    const bool reorder = audioconvert_reorders();
    GstElement* sources[] = {microphone, system};
    for (std::size_t i = 0; i < count; ++i) {
        if (auto st = add_track(*graph, i, sources[i], reorder, epoch, recorder); !st) return std::move(st).error();
    }
    return graph;
}

Result<GraphPtr> start_capture_graph(ArchiveOwner archive, bool system, PipelineTimings timings) {
    auto sources = create_capture_sources(system);
    if (!sources) return std::move(sources).error();
    auto graph = build_capture_graph(std::move(archive), sources->microphone.get(), sources->system.get(), timings);
    if (!graph) return graph;
    report_startup_stage("graph_built");
    if (sources->system) {
        if (auto st = start_capture_track(**graph, 0); !st) return std::move(st).error();
        report_startup_stage("microphone_playing");
    }
    report_startup_stage("devices_activated");
    (*graph)->sources = std::move(*sources);
    return graph;
}

Status start_capture_track(CaptureGraph& graph, std::size_t index) {
    CaptureTrack& track = graph.tracks[index];
    const GstStateChangeReturn result = gst_element_set_state(track.pipeline.get(), GST_STATE_PLAYING);
    GstRef<GstBus> bus(gst_element_get_bus(track.pipeline.get()));
    if (result != GST_STATE_CHANGE_FAILURE) {
        if (!bus) return {};
        return wait_for_start_error(graph, index, bus.get());
    }
    if (!bus) return Error("Missing capture bus");
    while (MessageRef message{gst_bus_pop(bus.get())}) {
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
            const bool retryable =
                i == 1 && error.is_capture_failure() && error.device_not_found() && !placed && graph.sources;
            if (!retryable) return st;
            if (!retry_start) retry_start = Clock::now();
            if (gst_element_set_state(track.pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
                return Error("Element failed to change its state");
            }
            track.held_messages.clear();
            const auto elapsed = Clock::now() - *retry_start;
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
    const bool has_debug = debug != nullptr;
    const std::string debug_text = take_gchar(debug);
    const std::string source =
        GST_MESSAGE_SRC(message) ? take_gchar(gst_object_get_name(GST_MESSAGE_SRC(message))) : "unknown element";
    std::string suffix;
    if (has_debug) {
        std::string joined;
        std::size_t i = 0;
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
        missing = platform::sound_source_exists(device) == std::optional<bool>(false);
    }
    return Error::capture(fmt::format("Capture pipeline failed on track {} at {}: {}{}", index, source,
                                      err ? err->message : "", suffix),
                          missing);
}

void record_capture_warning(CaptureGraph& graph, const std::string& text) {
    graph.quality_warnings = add_saturating(graph.quality_warnings, 1);
    if (!graph.first_warning) graph.first_warning = std::string(base::utf8::truncate_scalars(text, 1024));
}

Status send_capture_eos(CaptureGraph& graph) {
    for (auto& track : graph.tracks) {
        if (!gst_element_send_event(track.pipeline.get(), gst_event_new_eos())) return Error("Capture rejected stop");
    }
    return {};
}

std::optional<double> level_from_rms_db(double db) {
    const double a = std::pow(10.0, db / 20.0);
    if (!std::isfinite(a)) return std::nullopt;
    return std::clamp(a, 0.0, 1.0);
}

Result<bool> poll_capture_bus(CaptureGraph& graph, nanoseconds timeout) {
    for (std::size_t k = 0; k < graph.tracks.size(); ++k) {
        GstRef<GstBus> bus(gst_element_get_bus(graph.tracks[k].pipeline.get()));
        if (!bus) return Error("Missing capture bus");
        while (!graph.tracks[k].held_messages.empty()) {
            MessageRef message = std::move(graph.tracks[k].held_messages.front());
            graph.tracks[k].held_messages.pop_front();
            if (auto st = handle_message(graph, k, message.get()); !st) return std::move(st).error();
        }
        for (int n = 0; n < 128; ++n) {
            MessageRef message(gst_bus_pop(bus.get()));
            if (!message) break;
            if (auto st = handle_message(graph, k, message.get()); !st) return std::move(st).error();
        }
    }
    if (auto sealed = seal_closed_fragments(graph, true); !sealed) return std::move(sealed).error();
    feed_live_preview(graph);
    const bool all_ended =
        std::all_of(graph.tracks.begin(), graph.tracks.end(), [](const CaptureTrack& t) { return t.eos_seen; });
    if (!all_ended) std::this_thread::sleep_for(std::min<nanoseconds>(timeout, milliseconds(1)));
    return all_ended;
}

Result<std::uint64_t> seal_closed_fragments(CaptureGraph& graph, bool tolerate_busy) {
    if (!graph.archive) return Error("Missing archive owner");
    const auto start = Clock::now();
    for (auto& track : graph.tracks) {
        std::size_t i = 0;
        while (i < track.closed_fragments.size()) {
            const ClosedFragment& fragment = track.closed_fragments[i];
            auto st = graph.seal(*graph.archive, path(fragment.path), fragment.had_audio);
            // A fragment without audio is to be deleted: one the sink never
            // wrote to disk is deleted already.
            const bool already_gone = !st && !fragment.had_audio && st.error().os_code() == ENOENT;
            if (st || already_gone) {
                track.closed_fragments.erase(track.closed_fragments.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (tolerate_busy && st.error().os_code() == EBUSY) {
                ++i;  // still open elsewhere: tried again on a later poll
            } else {
                return std::move(st).error().context("Sealing closed recording fragment");
            }
        }
    }
    const std::uint64_t elapsed = whole_ms(Clock::now() - start);
    graph.longest_fragment_seal_ms = std::max(graph.longest_fragment_seal_ms, elapsed);
    return elapsed;
}

void feed_live_preview(CaptureGraph& graph) {
    if (!graph.live) return;
    if (auto st = feed_live_inner(graph); !st) fail_live_preview(graph, st.error().message());
}

std::vector<SampleRef> take_live_packets(CaptureGraph& graph) {
    feed_live_preview(graph);
    if (!graph.live) return {};
    auto taken = graph.live->take_live_output();
    if (!taken) {
        fail_live_preview(graph, taken.error().message());
        return {};
    }
    return std::move(*taken);
}

void fail_live_preview(CaptureGraph& graph, const std::string& reason) {
    if (!graph.live_failure) graph.live_failure = reason;
    release_live_converter(graph.live);
}

std::optional<std::string> live_failure_text(const CaptureGraph& graph) { return graph.live_failure; }

bool live_preview_drained(CaptureGraph& graph) {
    feed_live_preview(graph);
    return !graph.live || graph.live->converter_eos();
}

bool live_preview_pending(const CaptureGraph& graph) {
    if (!graph.live) return false;
    if (graph.live->has_held_output()) return true;
    return !graph.live->output_at_eos();
}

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
                if (graph.last_scheduler_pause && *graph.last_scheduler_pause > *reference) {
                    reference = graph.last_scheduler_pause;
                }
                const auto silent_for = now > *reference ? now - *reference : Clock::duration::zero();
                const bool silent = silent_for > graph.timings.silence_limit;
                all_silent = all_silent && silent;
                marked = silent;
            } else {
                all_silent = false;
            }
        }
        if (!marked && stop_requested && !has_first) marked = true;
        if (!marked) continue;
        const std::uint8_t bit = has_first ? kTrackStalled : kTrackAbsent;
        if ((track.status_flags & bit) == 0) {
            track.status_flags |= bit;
            graph.quality_warnings = add_saturating(graph.quality_warnings, 1);
        }
    }
    return all_silent;
}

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
        count = add_saturating(count, track.state->gap_count);
        lost_ns = add_saturating(lost_ns, track.state->gap_total_ns);
        longest_ns = std::max(longest_ns, track.state->gap_longest_ns);
    }
    return {count, lost_ns / 1000000, longest_ns / 1000000};
}

std::uint64_t captured_frames(const CaptureGraph& graph) {
    std::uint64_t frames = 0;
    for (const auto& track : graph.tracks) {
        std::lock_guard lock(track.state->mutex);
        if (track.state->timeline_frames == 0) continue;
        frames = std::max(frames, add_saturating(track.state->start_offset.value_or(0), track.state->timeline_frames));
    }
    return frames;
}

std::vector<LiveProgress> live_progress_snapshot(const std::vector<CaptureTrack>& tracks) {
    std::vector<LiveProgress> progress;
    progress.reserve(tracks.size());
    for (const auto& track : tracks) {
        std::lock_guard lock(track.state->mutex);
        progress.push_back({track.state->first_buffer_at,
                            add_saturating(track.state->start_offset.value_or(0), track.state->timeline_frames),
                            track.eos_seen, track.state->last_buffer_at});
    }
    return progress;
}

TrackOffsets track_start_offsets(const std::vector<CaptureTrack>& tracks) {
    TrackOffsets offsets;
    for (const auto& track : tracks) {
        std::lock_guard lock(track.state->mutex);
        offsets.push_back(track.state->start_offset);
    }
    return offsets;
}

std::vector<std::optional<double>> track_delivery_ratios(const std::vector<CaptureTrack>& tracks) {
    std::vector<std::optional<double>> ratios;
    for (const auto& track : tracks) {
        std::lock_guard lock(track.state->mutex);
        const auto& first = track.state->first_buffer_at;
        const auto& last = track.state->last_buffer_at;
        std::optional<double> ratio;
        if (first && last) {
            const double wall = std::chrono::duration<double>(*last - *first).count();
            if (wall > 0.0) ratio = track.state->seconds_before_last_buffer / wall;
        }
        ratios.push_back(ratio);
    }
    return ratios;
}

void stop_track_pipelines(std::vector<CaptureTrack>& tracks) {
    for (auto& track : tracks) {
        if (track.pipeline) gst_element_set_state(track.pipeline.get(), GST_STATE_NULL);
    }
}

Result<FinalizedCapture> finalize_capture_graph(GraphPtr graph, nanoseconds budget) {
    const auto deadline = Clock::now() + budget;
    for (;;) {
        const auto now = Clock::now();
        const auto left = now < deadline ? std::chrono::duration_cast<nanoseconds>(deadline - now) : nanoseconds(0);
        auto ended = poll_capture_bus(*graph, left);
        if (!ended) return std::move(ended).error();
        if (*ended) break;
        if (Clock::now() >= deadline) return Error("Media finalization exceeded its budget");
    }
    std::optional<double> drift;
    if (graph->tracks.size() == 2) {
        const auto ratios = track_delivery_ratios(graph->tracks);
        if (ratios[0] && ratios[1]) drift = (*ratios[1] / *ratios[0] - 1.0) * 1000000.0;
    }
    if (!graph->archive) return Error("Missing archive owner");
    const TrackOffsets offsets = track_start_offsets(graph->tracks);
    const std::optional<double> finite_drift = drift && std::isfinite(*drift) ? drift : std::nullopt;
    if (auto st = write_track_metadata(graph->archive->dir(), offsets, finite_drift); !st) {
        return std::move(st).error();
    }
    write_stderr_line(relative_drift_line(drift));
    for (auto& track : graph->tracks) {
        if (gst_element_set_state(track.pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
            return Error("Element failed to change its state");
        }
    }
    if (auto sealed = seal_closed_fragments(*graph, false); !sealed) return std::move(sealed).error();
    auto owner = take_archive_owner(graph->archive);
    if (!owner) return std::move(owner).error();
    return FinalizedCapture{std::move(*owner), graph->longest_fragment_seal_ms};
}

}  // namespace media
