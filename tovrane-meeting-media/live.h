// The live preview converter: mixes the capture tracks' 48 kHz preview audio
// on the shared capture timeline into 10 ms chunks, resamples them to 16 kHz
// mono in a small GStreamer graph, and hands the output to the replies
// within a budget of 500 buffers and 160000 bytes per reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tovrane-meeting-media/error.h"
#include "tovrane-meeting-media/gst_ref.h"

namespace media {

inline constexpr std::size_t kPreviewQueueSamples = 240000;
inline constexpr std::size_t kChunkSamples = 480;
inline constexpr std::size_t kMaxOutputSamples = 500;
inline constexpr std::size_t kMaxOutputBytes = 160000;

struct PreviewQueue {
    std::optional<std::uint64_t> origin;
    std::deque<std::int16_t> samples;
    std::uint64_t next_offset = 0;

    std::uint64_t end() const { return origin.value_or(0) + next_offset; }
    std::uint64_t start() const { return end() - samples.size(); }
};

class LiveConverter {
public:
    static Result<LiveConverter> create();

    LiveConverter(LiveConverter&&) = default;
    LiveConverter& operator=(LiveConverter&&) = default;
    ~LiveConverter();

    // Queues one sample pulled from a track's preview sink; `origin` is the
    // track's start offset on the shared timeline.
    Status queue_preview_sample(std::size_t track_index, std::uint64_t origin, GstSample* sample);
    // Mixes what every running track has reached and pushes whole chunks;
    // once all tracks ended, the last partial chunk and end-of-stream.
    Status mix_live_input(const std::vector<bool>& ended);
    // The converted 16 kHz samples that are ready, within one reply's budget.
    Result<std::vector<SampleRef>> take_live_output();
    // Reads the converter's bus; returns whether it reported end-of-stream.
    Result<bool> poll_live_bus();

    bool converter_eos() const { return converter_eos_; }
    bool has_held_output() const { return held_output_ != nullptr; }
    bool output_at_eos() const;

    const std::vector<PreviewQueue>& queues() const { return queues_; }
    std::uint64_t mix_position() const { return mix_position_; }

private:
    LiveConverter() = default;
    Status push_chunk();

    GstRef<GstElement> pipeline_;
    GstRef<GstElement> input_;
    GstRef<GstElement> output_;
    std::uint64_t next_input_frame_ = 0;
    std::uint64_t next_output_pts_ = 0;
    SampleRef held_output_;
    std::vector<PreviewQueue> queues_;
    std::vector<std::int16_t> chunk_;
    std::uint64_t mix_position_ = 0;
    bool converter_eos_ = false;
    bool input_eos_sent_ = false;
};

// The converter graph, playing and waiting for preview audio.
Result<LiveConverter> create_live_converter();
// Releases the converter in `slot`, if any: its graph goes to NULL first.
void release_live_converter(std::optional<LiveConverter>& slot);

// GStreamer's text for a flow result, as a refused push reports it.
std::string flow_result_text(GstFlowReturn flow);

}  // namespace media
