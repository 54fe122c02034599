// The control channel of a recording run: request lines in, reply lines out.
#include <array>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "platform/process/std_streams.h"
#include "tovrane-meeting-media/diagnostics.h"
#include "tovrane-meeting-media/numbers.h"
#include "tovrane-meeting-media/worker.h"

namespace media {
namespace {

// Counts the line feed too, so the longest accepted line has 4095 bytes before it.
constexpr std::size_t kMaxLineBytes = 4096;
// 1,000,000,000 / 62,500 gives 16,000 samples per second.
constexpr std::uint64_t kNsPerLiveSample = 62500;

// Standard input through an 8192-byte buffer, one line at a time.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buffer_(8192) {}

    // `Line` does not promise a line feed: the text may also have ended at the limit or at the end
    // of input, so the caller checks the last byte.
    enum class Status { Line, End, Failed };

    // Bytes up to and including the first line feed, at most `limit`.
    Status read_line(std::string& line, std::size_t limit) {
        line.clear();
        while (line.size() < limit) {
            // Refilled only when used up. Bytes after a line feed stay in the buffer for the next
            // call.
            if (pos_ == end_) {
                auto n = platform::read_some(fd_, buffer_.data(), buffer_.size());
                if (!n) return Status::Failed;
                // Input that ends in the middle of a line is handed out once as `Line`; the
                // following read then reports `End`.
                if (*n == 0) return line.empty() ? Status::End : Status::Line;
                pos_ = 0;
                end_ = *n;
            }
            const char c = buffer_[pos_++];
            line += c;
            if (c == '\n') break;
        }
        return Status::Line;
    }

private:
    int fd_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

std::string json_text(const std::optional<std::string>& text) {
    return text ? base::json::dump(base::json::Json(*text)) : "null";
}

// The decimal text of each byte value, made once: a reply carries
// thousands of them.
std::string_view byte_text(std::uint8_t value) {
    // A local static is initialized once, even when several threads call this for the first time
    // together.
    static const auto table = [] {
        std::array<std::string, 256> texts;
        for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = std::to_string(i);
        return texts;
    }();
    return table[value];
}

// JSON has no form for infinity or NaN, so such a level is written as null.
std::string level_text(double level) { return std::isfinite(level) ? format_shortest(level) : "null"; }

// One progress field's value as the record writes it.
void append_value(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void append_value(std::string& out, media_record::Phase phase) {
    out += json_text(std::string(media_record::phase_text(phase)));
}
void append_value(std::string& out, const std::array<double, 2>& levels) {
    out += '[';
    out += level_text(levels[0]);
    out += ',';
    out += level_text(levels[1]);
    out += ']';
}
void append_value(std::string& out, const std::optional<std::string>& text) { out += json_text(text); }
template <class R, class T>
void append_value(std::string& out, const media_record::ReasonSlot<R, T>& slot) {
    out += json_text(std::string(slot.text()));
}

}  // namespace

// Strict on purpose of the protocol: exactly three members, so an extra key is refused just like a
// missing one. The id value and the version number are judged by the reader.
std::optional<Request> decode_request(std::string_view line) {
    auto parsed = base::json::parse(line);
    if (!parsed || !parsed->is_object() || parsed->size() != 3) return std::nullopt;
    const auto& object = *parsed;
    const auto* version = base::json::member(object, "version");
    const auto* id = base::json::member(object, "id");
    const auto* command = base::json::member(object, "command");
    if (!version || !id || !command) return std::nullopt;
    // The range is checked before the cast to 16 bits, which would otherwise turn version 65537
    // into 1.
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xffff) return std::nullopt;
    if (!id->is_number_unsigned() || !command->is_string()) return std::nullopt;
    Request request;
    request.version = static_cast<std::uint16_t>(version->get<std::uint64_t>());
    request.id = id->get<std::uint64_t>();
    const auto& word = command->get_ref<const std::string&>();
    if (word == "poll") {
        request.command = Command::Poll;
    } else if (word == "stop") {
        request.command = Command::Stop;
    } else if (word == "disable_live") {
        request.command = Command::DisableLive;
    } else {
        return std::nullopt;
    }
    return request;
}

// Every way out of the loop leads to the stop request below, so the end of input stops the
// recording as surely as a stop command.
void run_request_reader(int fd, std::shared_ptr<RequestQueue> requests, std::shared_ptr<WorkerShared> shared) {
    {
        LineReader reader(fd);
        std::string line;
        for (;;) {
            // One byte above the limit, so that a line that is too long shows itself by its size
            // of 4097 without being read to its end.
            const auto status = reader.read_line(line, kMaxLineBytes + 1);
            if (status == LineReader::Status::End) break;
            // `line.back()` needs a line that is not empty. `Line` comes with at least one byte,
            // and a failed read is caught by the first test before the others run.
            if (status == LineReader::Status::Failed || line.size() > kMaxLineBytes || line.back() != '\n') {
                shared->invalid_protocol = true;
                break;
            }
            const auto request = decode_request(line);
            if (!request || request->version != 1 || request->id == 0) {
                shared->invalid_protocol = true;
                break;
            }
            // Ends the reading and is not queued, so a full queue cannot lose it. The id is stored
            // before `request_stop` below, so the owner loop finds it once it sees the stop.
            if (request->command == Command::Stop) {
                std::uint64_t none = 0;
                shared->stop_request_id.compare_exchange_strong(none, request->id);
                break;
            }
            // The flag takes effect even when the queue is full and the request itself is dropped;
            // the owner loop reads it on each pass.
            if (request->command == Command::DisableLive) shared->live_disabled = true;
            Request queued = *request;
            (void)requests->try_add(queued);  // a full queue drops the request
        }
    }
    // Comes after the flags and the stop id, because the owner loop derives the stop reason from
    // them as soon as it sees the request.
    request_stop(*shared);
    requests->close_sender();
}

std::string worker_terminal_text(const WorkerTerminal& t) {
    std::string text = "{";
    media_record::for_each_progress_field(
        t,
        [&text](media_record::ProgressField field, const auto& member) {
            // The text starts as a single brace, so anything longer means that a field came before
            // and a comma is due.
            if (text.size() > 1) text += ',';
            text += '"';
            text += media_record::progress_key(field);
            text += "\":";
            append_value(text, member);
        },
        media_record::FieldOrder::Written);
    text += '}';
    return text;
}

Status write_worker_terminal(TempFile& writer, const WorkerTerminal& terminal) {
    return writer.write_all(worker_terminal_text(terminal));
}

// Builds one reply line by splicing the fields of the terminal record between the id and the
// audio, so both outputs share one field format.
ControlOutput encode_reply(const Reply& reply, std::optional<base::OneShotSender<bool>> ack) {
    std::string fields = worker_terminal_text(reply.status);
    std::string text;
    text.reserve(128 + fields.size());
    text += "{\"id\":";
    text += std::to_string(reply.id);
    text += ',';
    // Leaves out the outer braces: from the 7 characters of {"a":1} it copies 5, starting at index
    // 1. The record must have at least one field, or two commas would meet here.
    text.append(fields, 1, fields.size() - 2);
    text += ",\"audio\":[";
    for (std::size_t i = 0; i < reply.audio.size(); ++i) {
        if (i > 0) text += ',';
        text += "{\"pts_ns\":";
        text += std::to_string(reply.audio[i].pts_ns);
        text += ",\"pcm\":[";
        const auto& pcm = reply.audio[i].pcm;
        // A byte takes at most three digits and a comma, so four characters each are enough; the
        // rest covers the punctuation around the packet.
        text.reserve(text.size() + pcm.size() * 4 + 64);
        for (std::size_t b = 0; b < pcm.size(); ++b) {
            if (b > 0) text += ',';
            text += byte_text(pcm[b]);
        }
        text += "]}";
    }
    text += "]}\n";
    return ControlOutput{std::move(ack), std::move(text)};
}

void run_control_writer(int fd, std::shared_ptr<ControlOutputQueue> outputs, std::shared_ptr<WorkerShared> shared) {
    while (auto item = outputs->take_wait()) {
        // A flush barrier has no bytes, so nothing is written for it and only its ack is sent.
        // Items are taken in order, so that ack proves that everything queued earlier was written.
        if (!item->bytes.empty() && !platform::write_all(fd, item->bytes)) {
            shared->control_output_closed = true;
            // Drops what is queued and wakes the owner loop. Later adds report `Closed`, so no
            // reply waits for a writer that is gone.
            outputs->close_receiver();
            return;  // the item and its ack go unsignalled
        }
        if (item->ack) item->ack->send(true);
    }
}

// A full queue leaves `pending` as it is for the next call. A closed one can never take it, so it
// is discarded and the live preview fails.
void push_pending_output(ControlOutputQueue& outputs, std::optional<ControlOutput>& pending, CaptureGraph& graph) {
    if (!pending) return;
    switch (outputs.try_add(*pending)) {
        case AddOutcome::Added: pending.reset(); return;
        case AddOutcome::Full: return;
        case AddOutcome::Closed:
            fail_live_preview(graph, "control_output_closed");
            pending.reset();
            return;
    }
}

std::optional<std::string> flush_control_output(ControlOutputQueue& outputs, Clock::time_point deadline) {
    auto [sender, receiver] = base::oneshot<bool>();
    ControlOutput barrier{std::move(sender), {}};
    // The barrier survives a full queue and is offered again once there is room. The wait also
    // returns when the receiver closes, and the next `try_add` then reports that.
    for (;;) {
        const auto outcome = outputs.try_add(barrier);
        if (outcome == AddOutcome::Closed) return "control_output_closed";
        if (outcome == AddOutcome::Added) break;
        if (!outputs.wait_for_room(deadline)) return "control_output_overflow";
    }
    const auto now = Clock::now();
    const auto left = deadline > now ? deadline - now : Clock::duration::zero();
    // Time left over from waiting for room is all the ack gets. With none left, the wait is given
    // zero, not a negative duration.
    if (receiver.recv_for(left).ok()) return std::nullopt;
    return "control_output_overflow";
}

// Either all samples become packets or none do: one bad sample fails the live preview and returns
// an empty list, dropping the packets already built.
std::vector<Packet> build_live_packets(CaptureGraph& graph, std::uint64_t& expected_pts_ns) {
    auto samples = take_live_packets(graph);
    std::vector<Packet> packets;
    std::size_t total = 0;
    for (auto& sample : samples) {
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        bool bad = !buffer || !GST_BUFFER_PTS_IS_VALID(buffer);
        GstMapInfo map{};
        if (!bad && !gst_buffer_map(buffer, &map, GST_MAP_READ)) bad = true;
        if (bad) {
            fail_live_preview(graph, "invalid_live_audio");
            return {};
        }
        const std::uint64_t pts = GST_BUFFER_PTS(buffer);
        const std::size_t size = map.size;
        std::vector<std::uint8_t> bytes(map.data, map.data + size);
        // The bytes were copied out above, so the mapping ends here and none of the returns below
        // has to release it.
        gst_buffer_unmap(buffer, &map);
        total += size;
        // The byte limit applies to all packets of the reply together. An odd size would cut a
        // 16-bit sample in half.
        if (total > kMaxOutputBytes || size % 2 != 0) {
            fail_live_preview(graph, "invalid_live_audio");
            return {};
        }
        // Refuses audio that starts before the previous packet ended. A later start is accepted,
        // and the expected position then continues from it.
        if (pts < expected_pts_ns) {
            write_stderr_line(fmt::format("native_live_coverage_failure stage=worker_packet_pts actual={} expected={}",
                                          pts, expected_pts_ns));
            fail_live_preview(graph, "live_coverage_gap");
            return {};
        }
        const std::uint64_t duration = size / 2 * kNsPerLiveSample;
        // Tested by subtraction, since the sum itself could wrap around.
        if (pts > std::numeric_limits<std::uint64_t>::max() - duration) {
            fail_live_preview(graph, "invalid_live_audio");
            return {};
        }
        // A packet at 0 with 640 bytes holds 320 samples, or 20,000,000 ns, so the next may not
        // start before that.
        expected_pts_ns = pts + duration;
        packets.push_back({pts, std::move(bytes)});
    }
    return packets;
}

void trim_drained_packets(std::vector<Packet>& packets) {
    std::size_t bytes = 0;
    for (const auto& p : packets) bytes += p.pcm.size();
    std::size_t drop = 0;
    // The count and the bytes are both tested after each drop: 502 small packets lose the oldest
    // 2. They are only counted here and erased in one go below, so the rest shifts once.
    while (drop < packets.size() && (packets.size() - drop > kMaxOutputSamples || bytes > kMaxOutputBytes)) {
        bytes -= packets[drop].pcm.size();
        ++drop;
    }
    packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace media
