/*
 * Turns per-track blocks of 16-bit samples into one timestamped stream. queue_preview_sample
 * appends to a track's queue, mix_live_input adds the queues sample by sample and hands chunks to
 * push_chunk, the graph resamples them, and take_live_output pulls and restamps the results.
 * mix_position_ is the shared cursor on the 48 kHz timeline: it decides which queued samples are
 * stale and which timestamp a chunk gets. End-of-stream goes in once, after the last partial
 * chunk, and poll_live_bus later tells when it has passed through the graph.
 */
#include "tovrane-meeting-media/live.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace media {
namespace {

// Buffer count is the limit at both ends, since a zero in max-bytes or max-time switches that
// limit off. A full end drops its oldest buffer instead of blocking, and sync=false hands output
// over without waiting for the clock. create() finds the two ends by the names input and output.
constexpr const char* kConverterDescription =
    "appsrc name=input format=time block=false max-buffers=500 max-bytes=0 max-time=0 leaky-type=downstream ! "
    "audioresample ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! appsink name=output sync=false async=false "
    "max-buffers=500 drop=true wait-on-eos=false";

constexpr std::uint64_t kNsPerOutputSample = 62500;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Whole seconds are converted apart from the remainder: frame 72000 gives 1000000000 plus 24000 ×
// 10^9 / 48000, which is 1500000000 ns.
std::uint64_t frame_ns(std::uint64_t frame) {
    // frame × 10^9 / 48000 without overflow for any realistic frame count.
    return frame / 48000 * 1000000000ULL + (frame % 48000) * 1000000000ULL / 48000;
}

}  // namespace

std::string flow_result_text(GstFlowReturn flow) {
    switch (flow) {
        case GST_FLOW_NOT_LINKED: return "Pad is not linked";
        case GST_FLOW_FLUSHING: return "Pad is flushing";
        case GST_FLOW_EOS: return "Pad is EOS";
        case GST_FLOW_NOT_NEGOTIATED: return "Pad is not negotiated";
        case GST_FLOW_ERROR:
            return "Some (fatal) error occurred. Element generating this error should post an error message with "
                   "more details";
        case GST_FLOW_NOT_SUPPORTED: return "This operation is not supported";
        case GST_FLOW_CUSTOM_ERROR:
            return "Elements can use values starting from this (and lower) to define custom error codes";
        default: return "Pre-defined custom error code";
    }
}

Result<LiveConverter> LiveConverter::create() {
    GError* raw = nullptr;
    GstElement* parsed = gst_parse_launch(kConverterDescription, &raw);
    GErrorRef err(raw);
    GstRef<GstElement> element = adopt_element(parsed);
    if (!element) return Error(err ? err->message : "Failed to parse the live graph");
    // gst_parse_launch can return an element and still set an error, so a partly built graph is
    // refused as well.
    if (err) return Error(err->message);
    if (!GST_IS_PIPELINE(element.get())) return Error("Invalid live graph");
    LiveConverter converter;
    converter.input_.reset(gst_bin_get_by_name(GST_BIN(element.get()), "input"));
    if (!converter.input_) return Error("Missing live input");
    if (!GST_IS_APP_SRC(converter.input_.get())) return Error("Invalid live input");
    converter.output_.reset(gst_bin_get_by_name(GST_BIN(element.get()), "output"));
    if (!converter.output_) return Error("Missing live output");
    if (!GST_IS_APP_SINK(converter.output_.get())) return Error("Invalid live output");
    // The caps must match the bytes push_chunk writes. The source keeps its own reference to them,
    // so ours is released right after.
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                        "interleaved", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(converter.input_.get()), caps);
    gst_caps_unref(caps);
    if (gst_element_set_state(element.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(element.get(), GST_STATE_NULL);
        return Error("Element failed to change its state");
    }
    // Stored once the graph plays: until then the local reference owns it, and the unfinished
    // converter's destructor has nothing to stop.
    converter.pipeline_ = std::move(element);
    return converter;
}

Result<LiveConverter> create_live_converter() { return LiveConverter::create(); }

void release_live_converter(std::optional<LiveConverter>& slot) { slot.reset(); }

// A moved-from converter has an empty pipeline_, so destroying it leaves the running graph to its
// new owner.
LiveConverter::~LiveConverter() {
    // The graph stops before any of its objects is released.
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

Status LiveConverter::queue_preview_sample(std::size_t track_index, std::uint64_t origin, GstSample* sample) {
    if (queues_.size() < track_index + 1) queues_.resize(track_index + 1);
    PreviewQueue& queue = queues_[track_index];
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer) return Error("Preview has no buffer");
    const std::uint64_t offset = GST_BUFFER_OFFSET(buffer);
    if (offset == GST_BUFFER_OFFSET_NONE) return Error("Missing preview offset");
    // Offsets count samples within the track; one below next_offset would repeat samples already
    // taken in.
    if (offset < queue.next_offset) return Error("live_coverage_gap");
    const std::size_t size = gst_buffer_get_size(buffer);
    if (size % 2 != 0) return Error("Invalid preview alignment");
    // With the even-size check this admits at most 480000 bytes, or 240000 samples, so one block
    // cannot exceed the queue's limit by itself.
    if (size > 480001) return Error("Preview exceeds queue budget");
    const std::size_t n = size / 2;
    // After a jump the older samples no longer join up with the new ones, and start() relies on
    // the queue being one unbroken run that ends at next_offset.
    if (offset > queue.next_offset) queue.samples.clear();
    // The oldest samples make room: 239900 queued plus 480 new ones is 380 over the limit, so 380
    // leave the front.
    const std::size_t excess = queue.samples.size() + n > kPreviewQueueSamples
                                   ? queue.samples.size() + n - kPreviewQueueSamples
                                   : 0;
    queue.samples.erase(queue.samples.begin(),
                        queue.samples.begin() + static_cast<std::ptrdiff_t>(std::min(excess, queue.samples.size())));
    queue.origin = origin;
    if (offset > kMaxU64 - n) return Error("Preview offset overflow");
    queue.next_offset = offset + n;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return Error("Failed to map buffer readable");
    for (std::size_t i = 0; i + 1 < map.size; i += 2) {
        queue.samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(map.data[i]) |
                                                          (static_cast<std::uint16_t>(map.data[i + 1]) << 8)));
    }
    gst_buffer_unmap(buffer, &map);
    return {};
}

Status LiveConverter::mix_live_input(const std::vector<bool>& ended) {
    queues_.resize(ended.size());
    const bool all_ended = std::all_of(ended.begin(), ended.end(), [](bool e) { return e; });
    std::uint64_t target = 0;
    for (const auto& q : queues_) target = std::max(target, q.end());
    for (std::size_t i = 0; i < queues_.size(); ++i) {
        // A running track without an origin has no known place on the timeline yet; mixing now
        // could pass the point where its audio belongs.
        if (!queues_[i].origin && !ended[i]) return {};
    }
    if (!all_ended) {
        // The slowest running track sets the limit, and ended tracks do not hold it back. With
        // running ends at 4800 and 4320, mixing stops at 4320.
        std::uint64_t smallest = kMaxU64;
        for (std::size_t i = 0; i < queues_.size(); ++i) {
            if (!ended[i]) smallest = std::min(smallest, queues_[i].end());
        }
        target = smallest;
    }
    // Catch up past audio that was dropped or skipped: mixing resumes where
    // the latest such queue starts, and the unfinished chunk goes.
    std::uint64_t bound = 0;
    // A queue still whole from offset 0 is left out: its track merely began later, and the stretch
    // before its origin is mixed without it.
    for (const auto& q : queues_) {
        if (q.samples.size() != q.next_offset) bound = std::max(bound, q.start());
    }
    if (bound > mix_position_) {
        mix_position_ = bound;
        chunk_.clear();
    }
    // Stale samples go first, because the loop below takes each front as the sample at
    // mix_position_ without checking its position.
    for (auto& q : queues_) {
        const std::uint64_t behind = mix_position_ > q.start() ? mix_position_ - q.start() : 0;
        const auto drop = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(q.samples.size(), behind));
        q.samples.erase(q.samples.begin(), q.samples.begin() + drop);
    }
    // One call pushes at most 500 chunks, or 240000 samples; what is left waits for the next call.
    for (int round = 0; round < 500; ++round) {
        // At the target a partial chunk may remain; it is worth another round only when no track
        // can add to it.
        if (mix_position_ >= target && (chunk_.empty() || !all_ended)) break;
        const std::uint64_t room = kChunkSamples - chunk_.size();
        const std::uint64_t ahead = target > mix_position_ ? target - mix_position_ : 0;
        for (std::uint64_t k = 0; k < std::min(room, ahead); ++k) {
            std::int32_t sum = 0;
            for (auto& q : queues_) {
                const std::uint64_t origin = q.origin.value_or(0);
                if (origin <= mix_position_ && mix_position_ < origin + q.next_offset) {
                    if (q.samples.empty()) return Error("live_coverage_gap");
                    sum += q.samples.front();
                    q.samples.pop_front();
                }
            }
            // The 32-bit sum cannot wrap for two tracks, and clamping keeps loud passages from
            // changing sign: 30000 + 10000 becomes 32767.
            chunk_.push_back(static_cast<std::int16_t>(std::clamp(sum, -32768, 32767)));
            ++mix_position_;
        }
        if (chunk_.size() < kChunkSamples && !all_ended) break;
        if (auto st = push_chunk(); !st) return st;
    }
    // The round limit can stop short of the target, so end-of-stream waits until everything is
    // mixed and pushed. The flag is set before the call, which keeps later calls from sending it
    // again.
    if (all_ended && mix_position_ == target && chunk_.empty() && !input_eos_sent_) {
        input_eos_sent_ = true;
        const GstFlowReturn flow = gst_app_src_end_of_stream(GST_APP_SRC(input_.get()));
        if (flow != GST_FLOW_OK) return Error(flow_result_text(flow));
    }
    return {};
}

Status LiveConverter::push_chunk() {
    if (chunk_.empty()) return {};
    // mix_position_ is one past the chunk's last sample. At position 960 with 480 samples the
    // chunk starts at frame 480, which is 10 ms.
    const std::uint64_t first = mix_position_ - chunk_.size();
    const std::size_t bytes = chunk_.size() * 2;
    auto* data = static_cast<guint8*>(g_malloc(bytes));
    for (std::size_t i = 0; i < chunk_.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(chunk_[i]);
        data[2 * i] = static_cast<guint8>(v & 0xff);
        data[2 * i + 1] = static_cast<guint8>(v >> 8);
    }
    // The buffer takes over the g_malloc memory and the push below takes over the buffer, even
    // when it is refused, so nothing is freed here.
    GstBuffer* buffer = gst_buffer_new_wrapped(data, bytes);
    GST_BUFFER_PTS(buffer) = frame_ns(first);
    if (first > next_input_frame_ + 1) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    next_input_frame_ = first + chunk_.size();
    chunk_.clear();
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(input_.get()), buffer);
    if (flow != GST_FLOW_OK) return Error(flow_result_text(flow)).context("Live converter rejected audio");
    return {};
}

Result<std::vector<SampleRef>> LiveConverter::take_live_output() {
    std::vector<SampleRef> taken;
    std::size_t bytes_taken = 0;
    while (taken.size() < kMaxOutputSamples) {
        // A sample held back by the previous call comes first to keep the order; the zero timeout
        // makes the pull return at once.
        SampleRef sample = held_output_ ? std::move(held_output_)
                                        : SampleRef(gst_app_sink_try_pull_sample(GST_APP_SINK(output_.get()), 0));
        if (!sample) break;
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        if (!buffer) return Error("Live output has no buffer");
        const std::size_t size = gst_buffer_get_size(buffer);
        // A buffer larger than a whole reply is refused, so a held one is sure to fit at the start
        // of the next call.
        if (size > kMaxOutputBytes || size % 2 != 0) return Error("Invalid live output size");
        if (bytes_taken + size > kMaxOutputBytes) {
            held_output_ = std::move(sample);
            break;
        }
        if (!GST_BUFFER_PTS_IS_VALID(buffer)) return Error("Live output has no timestamp");
        std::uint64_t pts = GST_BUFFER_PTS(buffer);
        // Timestamps less than one output sample (62500 ns) off the expected time are snapped to
        // it, so rounding cannot add up. With 10000000 expected, 9999980 becomes 10000000; a later
        // jump is kept as a gap, an earlier one is an error.
        const std::uint64_t floor = next_output_pts_ > 62499 ? next_output_pts_ - 62499 : 0;
        if (pts < floor) return Error("live_coverage_gap");
        const std::uint64_t distance = pts > next_output_pts_ ? pts - next_output_pts_ : next_output_pts_ - pts;
        if (distance < kNsPerOutputSample) pts = next_output_pts_;
        const std::uint64_t duration = size / 2 * kNsPerOutputSample;
        if (pts > kMaxU64 - duration) return Error("Live timestamp overflow");
        // The pulled buffer may be shared, so the new times go on a copy. The new sample takes its
        // own reference to it, and ours is dropped.
        GstBuffer* copy = gst_buffer_copy(buffer);
        GST_BUFFER_PTS(copy) = pts;
        GST_BUFFER_DURATION(copy) = duration;
        next_output_pts_ = pts + duration;
        GstSample* restamped = gst_sample_new(copy, gst_sample_get_caps(sample.get()), nullptr, nullptr);
        gst_buffer_unref(copy);
        taken.emplace_back(restamped);
        bytes_taken += size;
    }
    return taken;
}

Result<bool> LiveConverter::poll_live_bus() {
    GstRef<GstBus> bus(gst_element_get_bus(pipeline_.get()));
    if (!bus) return Error("Live graph has no bus");
    // The bound keeps a busy bus from holding the caller; further messages stay for the next poll.
    // End-of-stream is remembered in converter_eos_, so later polls still return true.
    for (int i = 0; i < 128; ++i) {
        MessageRef message(gst_bus_pop(bus.get()));
        if (!message) break;
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS) {
            converter_eos_ = true;
        } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
            GError* raw = nullptr;
            gst_message_parse_error(message.get(), &raw, nullptr);
            GErrorRef err(raw);
            return Error(std::string("Live conversion failed: ") + (err ? err->message : ""));
        }
    }
    return converter_eos_;
}

bool LiveConverter::output_at_eos() const { return gst_app_sink_is_eos(GST_APP_SINK(output_.get())); }

}  // namespace media
