/*
 * Turns the media process's output into updates of the shared state. LineReader cuts the byte
 * stream into bounded lines, parse_reply decodes one through ReplySax and gives the captured
 * progress values to read_progress, and apply_reply folds the result into the fields with the
 * mutex held. Live packets then pass admit_packet, which keeps the queue within its packet and
 * byte limits and its timestamps in order. A bad line ends the reading loop with a recorded
 * failure, whereas a live-audio failure drops the queued audio and lets the loop go on.
 */
#include "meeting-media-host/lib/replies.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/json.h"
#include "base/numbers.h"
#include "meeting-media-host/lib/record_reader.h"
#include "platform/process/std_streams.h"

namespace media_host {
namespace {

constexpr std::size_t kMaxDepth = 128;  // the reply object is level 1; level 128 is refused

using base::json::Json;

enum class Field { None, Id, Progress, Audio, PtsNs, Pcm };

Field reply_field(std::string_view key) {
    if (key == "id") return Field::Id;
    if (key == "audio") return Field::Audio;
    if (is_reply_progress_key(key)) return Field::Progress;
    return Field::None;
}

Field packet_field(std::string_view key) {
    if (key == "pts_ns") return Field::PtsNs;
    if (key == "pcm") return Field::Pcm;
    return Field::None;
}

std::uint32_t bit(Field f) { return 1u << static_cast<unsigned>(f); }

// Reads a reply straight from the parser's events, without building a
// document of the line: a reply carries up to 160,000 audio bytes, each a
// JSON number. The progress record's values are kept as a small document
// for the record's reader; "id" and the audio go straight into the reply.
class ReplySax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit ReplySax(Reply& reply) : reply_(reply) {}

    // The progress record's values as read, by key.
    const Json& progress() const { return progress_; }

    bool null() {
        if (capturing()) return capture([](Builder& b) { return b.null(); });
        return ignorable();
    }
    bool boolean(bool v) {
        if (capturing()) return capture([v](Builder& b) { return b.boolean(v); });
        return ignorable();
    }
    bool number_integer(number_integer_t v) {
        if (capturing()) return capture([v](Builder& b) { return b.number_integer(v); });
        // The parser reports -0 as a signed integer, so it is passed on as 0 and can still be an
        // id, a timestamp or a sample byte. Other negative numbers are refused in those places.
        if (v == 0) return number_unsigned(0);
        return ignorable();
    }
    bool number_unsigned(number_unsigned_t v) {
        if (capturing()) return capture([v](Builder& b) { return b.number_unsigned(v); });
        switch (top()) {
            case Ctx::Reply:
                if (key_ == Field::Id) {
                    reply_.id = v;
                    return true;
                }
                return ignorable();
            case Ctx::Packet:
                if (key_ == Field::PtsNs) {
                    packet_.pts_ns = v;
                    return true;
                }
                return ignorable();
            case Ctx::Pcm:
                if (v > 255) return false;
                packet_.pcm.push_back(static_cast<std::uint8_t>(v));
                return true;
            default: return ignorable();
        }
    }
    // A fraction or exponent makes a number a float, as does an integer too large for 64 bits. An
    // id written 1.0 is therefore refused, because ignorable returns false while key_ is Id.
    bool number_float(number_float_t v, const string_t& text) {
        if (capturing()) return capture([&](Builder& b) { return b.number_float(v, text); });
        return ignorable();
    }
    bool string(string_t& s) {
        if (capturing()) return capture([&](Builder& b) { return b.string(s); });
        return ignorable();
    }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t n) {
        if (!enter()) return false;
        if (capturing()) return start_capture([n](Builder& b) { return b.start_object(n); });
        // The outermost value has to be an object: any other first event reaches ignorable, which
        // fails on an empty stack.
        if (stack_.empty()) return push(Ctx::Reply);
        if (in(Ctx::Audio)) {
            // The packet and its seen mask start afresh together, so that a field of the previous
            // packet cannot satisfy the check in end_object.
            packet_ = Packet{};
            packet_seen_ = 0;
            return push(Ctx::Packet);
        }
        return container_for_skipped();
    }
    bool end_object() {
        if (in(Ctx::Capture)) return end_capture([](Builder& b) { return b.end_object(); });
        const Ctx done = pop();
        if (done == Ctx::Packet) {
            if ((packet_seen_ & (bit(Field::PtsNs) | bit(Field::Pcm))) != (bit(Field::PtsNs) | bit(Field::Pcm))) {
                return false;
            }
            reply_.audio.push_back(std::move(packet_));
        } else if (done == Ctx::Reply) {
            const std::uint32_t required = bit(Field::Id) | bit(Field::Audio);
            if ((reply_seen_ & required) != required) return false;
        }
        key_ = Field::None;
        return true;
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        if (capturing()) return start_capture([n](Builder& b) { return b.start_array(n); });
        if (in(Ctx::Reply) && key_ == Field::Audio) return push(Ctx::Audio);
        if (in(Ctx::Packet) && key_ == Field::Pcm) return push(Ctx::Pcm);
        return container_for_skipped();
    }
    bool end_array() {
        if (in(Ctx::Capture)) return end_capture([](Builder& b) { return b.end_array(); });
        pop();
        key_ = Field::None;
        return true;
    }
    bool key(string_t& k) {
        if (in(Ctx::Capture)) return builder_->key(k);
        if (in(Ctx::Reply)) {
            const Field f = reply_field(k);
            if (f == Field::Progress) {
                // All progress keys share one Field value, so a bit in reply_seen_ could not tell
                // them apart; the captured document itself shows whether a key is repeated.
                if (progress_.contains(k)) return false;
                progress_key_ = k;
                key_ = f;
                return true;
            }
            return note_key(f, reply_seen_);
        }
        if (in(Ctx::Packet)) return note_key(packet_field(k), packet_seen_);
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    using Builder = nlohmann::detail::json_sax_dom_parser<Json>;
    enum class Ctx { Reply, Audio, Packet, Pcm, Capture, Skip };

    Ctx top() const { return stack_.empty() ? Ctx::Skip : stack_.back(); }
    bool in(Ctx c) const { return !stack_.empty() && stack_.back() == c; }
    // With 126 containers open, 126 + 1 is below 128 and one more is accepted; with 127 open it is
    // refused. Skipped and captured containers are on the stack too, so they count.
    bool enter() { return stack_.size() + 1 < kMaxDepth; }
    bool push(Ctx c) {
        stack_.push_back(c);
        key_ = Field::None;
        return true;
    }
    Ctx pop() {
        const Ctx c = stack_.back();
        stack_.pop_back();
        return c;
    }
    // Refuses the second occurrence of a known field. An unknown key may repeat, and it leaves
    // key_ at None so that ignorable lets its value through.
    bool note_key(Field f, std::uint32_t& seen) {
        if (f != Field::None) {
            if (seen & bit(f)) return false;
            seen |= bit(f);
        }
        key_ = f;
        return true;
    }
    // A value where nothing is expected: fine inside a skipped value or
    // under a key we do not know, wrong anywhere else.
    bool ignorable() const {
        if (stack_.empty()) return false;
        switch (stack_.back()) {
            case Ctx::Skip: return true;
            case Ctx::Reply:
            case Ctx::Packet: return key_ == Field::None;
            default: return false;
        }
    }
    bool container_for_skipped() {
        if (!ignorable()) return false;
        return push(Ctx::Skip);
    }

    // A value of the progress record, from its first event to its last.
    bool capturing() const { return in(Ctx::Capture) || (in(Ctx::Reply) && key_ == Field::Progress); }
    template <class Event>
    bool forward(Event event) {
        // Made on the first event of a value and kept until finish_capture, so that nested events
        // build one document in captured_. The false argument makes the builder report errors by
        // its return value instead of throwing.
        if (!builder_) builder_ = std::make_unique<Builder>(captured_, false);
        return event(*builder_);
    }
    // A value event: a whole value under the key, or a part of one.
    template <class Event>
    bool capture(Event event) {
        if (!forward(event)) return false;
        // Reply is on top again only when the value is complete. For [0.1,0.2] the opening bracket
        // pushes Capture, both numbers leave it there, and end_capture pops it before forwarding
        // the closing bracket, so the array is stored now. A plain number pushes nothing and is
        // stored at once.
        if (in(Ctx::Reply)) finish_capture();
        return true;
    }
    template <class Event>
    bool start_capture(Event event) {
        if (!forward(event)) return false;
        stack_.push_back(Ctx::Capture);
        return true;
    }
    template <class Event>
    bool end_capture(Event event) {
        pop();
        return capture(event);
    }
    void finish_capture() {
        // The builder writes into captured_ by reference, so it is dropped before the value is
        // moved out. The next value gets a new builder and a null captured_ to fill.
        builder_.reset();
        progress_[progress_key_] = std::move(captured_);
        captured_ = Json();
        key_ = Field::None;
    }

    Reply& reply_;
    std::vector<Ctx> stack_;
    Field key_ = Field::None;
    std::uint32_t reply_seen_ = 0;
    std::uint32_t packet_seen_ = 0;
    Packet packet_;
    Json progress_ = Json::object();
    std::string progress_key_;
    Json captured_;
    std::unique_ptr<Builder> builder_;
};

// Infinity gives 0, not 1, as do NaN and negative values; a finite 1.5 becomes 1.
double clamp_level(double v) {
    if (!std::isfinite(v) || v < 0.0) return 0.0;
    return v > 1.0 ? 1.0 : v;
}

// Keeps the first failure text but clears the queue in either case. The queue then stays empty,
// because admit_packet refuses packets once a text is set.
void set_live_failure(MediaStateFields& f, std::string_view text) {
    if (!f.snapshot.live_failure) f.snapshot.live_failure = std::string(text);
    clear_live_queue(f);
}

// False once a live failure ends the admission of this reply's packets.
bool admit_packet(MediaStateFields& f, Packet& packet) {
    if (f.snapshot.live_failure) return false;
    const std::uint64_t length = packet.pcm.size();
    // An empty packet is accepted without being queued, and its timestamp is neither checked nor
    // remembered.
    if (length == 0) return true;
    // A sample takes two bytes, so an odd length would split one. next_live_pts is the end of the
    // last packet admitted: an earlier start overlaps it and fails, while a later start is
    // accepted.
    if (length % 2 != 0 || length > kMaxLiveBytes || packet.pts_ns < f.next_live_pts) {
        set_live_failure(f, "host_live_gap_or_overflow");
        return false;
    }
    const std::uint64_t duration = (length / 2) * kNanosPerLiveSample;
    // Subtracting from the maximum avoids a wrapped sum, which would make next_live_pts small and
    // let overlapping packets in.
    if (packet.pts_ns > std::numeric_limits<std::uint64_t>::max() - duration) {
        set_live_failure(f, "invalid_live_timestamp");
        return false;
    }
    // Makes room by dropping the oldest packets. With fifty packets of 3,200 bytes the queue holds
    // 160,000, and one more of that size drops just the front one. The length was checked above,
    // so an emptied queue has room for it.
    while (!f.live_packets.empty() && (f.live_packets.size() >= kMaxLivePackets || f.live_bytes + length > kMaxLiveBytes)) {
        f.live_bytes -= f.live_packets.front().pcm.size();
        f.live_packets.pop_front();
    }
    if (f.live_packets.size() >= kMaxLivePackets || f.live_bytes + length > kMaxLiveBytes) {
        set_live_failure(f, "host_live_gap_or_overflow");
        return false;
    }
    f.next_live_pts = packet.pts_ns + duration;
    f.live_bytes += length;
    f.live_packets.push_back(std::move(packet));
    return true;
}

enum class LineRead { Line, End, Framing };

// Reads one line through the 8192-byte buffer, never holding more than one
// byte beyond the longest accepted line.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buffer_(8192) {}

    LineRead next(std::string& line) {
        line.clear();
        for (;;) {
            if (pos_ == len_) {
                auto got = platform::read_some(fd_, buffer_.data(), buffer_.size());
                if (!got) return LineRead::Framing;
                // The end of the stream counts as End only between lines; a last line without its
                // line feed is a framing error.
                if (*got == 0) return line.empty() ? LineRead::End : LineRead::Framing;
                pos_ = 0;
                len_ = *got;
            }
            // At 1,048,576 bytes without a line feed, room is 1. One more byte is then taken, and
            // the line is too long even if that byte is the line feed.
            const std::size_t room = kMaxReplyLineBytes + 1 - line.size();
            const std::size_t avail = std::min(len_ - pos_, room);
            const char* start = buffer_.data() + pos_;
            if (const void* lf = std::memchr(start, '\n', avail)) {
                const std::size_t n = static_cast<const char*>(lf) - start + 1;
                line.append(start, n);
                pos_ += n;
                return line.size() > kMaxReplyLineBytes ? LineRead::Framing : LineRead::Line;
            }
            line.append(start, avail);
            pos_ += avail;
            if (line.size() > kMaxReplyLineBytes) return LineRead::Framing;
        }
    }

private:
    int fd_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace

base::Result<Reply> parse_reply(std::string_view line) {
    // The parser would skip a byte-order mark; a reply must not carry one.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") return base::err("invalid media response");
    Reply reply;
    ReplySax sax(reply);
    // The final true refuses anything but white space after the object; the line feed that
    // LineReader leaves on the line is such white space.
    const bool ok = Json::sax_parse(line.begin(), line.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) return base::err("invalid media response");
    auto status = read_progress(sax.progress(), ProgressSource::ReplyLine);
    if (!status) return base::err("invalid media response");
    reply.status = std::move(*status);
    return reply;
}

ApplyOutcome apply_reply(MediaStateFields& f, Reply reply) {
    if (!f.replies_open) return ApplyOutcome::GateClosed;
    // The frame and warning counts do not go down: 120 after 150 keeps 150. The levels are
    // replaced by the latest reply's.
    f.snapshot.captured_frames = std::max(f.snapshot.captured_frames, reply.status.captured_frames);
    f.snapshot.levels = {clamp_level(reply.status.levels[0]), clamp_level(reply.status.levels[1])};
    f.snapshot.quality_warnings = std::max(f.snapshot.quality_warnings, reply.status.quality_warnings);
    if (!f.snapshot.first_warning && reply.status.first_warning) f.snapshot.first_warning = cut_chars(*reply.status.first_warning, kFirstWarningChars);
    if (reply.status.phase == Phase::Recording && reply.status.captured_frames != 0) f.snapshot.ready = true;
    if (reply.status.phase == Phase::Stopped) {
        f.stopped_seen = true;
        const std::string reason(media_record::reason_text(reply.status));
        f.snapshot.stop_reason = reason;
        if (!media_record::is_ordinary_stop(reply.status.reason) && !f.snapshot.failure) {
            // Stored directly, because record_media_failure would lock the mutex that is already
            // held. Unlike that function, this step does not ask the process to stop.
            f.snapshot.failure = build_media_failure(f, stop_failure(reason, "Media process ended abnormally"));
        }
    }
    if (reply.status.live_failure) {
        if (!f.snapshot.live_failure) f.snapshot.live_failure = std::move(*reply.status.live_failure);
        clear_live_queue(f);
    }
    std::uint64_t total = 0;
    for (const auto& packet : reply.audio) total = base::saturating_add(total, packet.pcm.size());
    // The reply is judged as a whole first, so 501 packets, or more than 160,000 bytes together,
    // fail before one is queued. Otherwise admit_packet would drop the reply's own first packets
    // to fit its later ones.
    if (reply.audio.size() > kMaxLivePackets) {
        set_live_failure(f, "host_live_packet_overflow");
    } else if (total > kMaxLiveBytes) {
        set_live_failure(f, "host_live_gap_or_overflow");
    }
    for (auto& packet : reply.audio) {
        if (!admit_packet(f, packet)) break;
    }
    return ApplyOutcome::Applied;
}

void read_media_replies(platform::UniqueFd stdout_pipe, std::shared_ptr<MediaSupervisorState> state) {
    LineReader reader(stdout_pipe.get());
    std::string line;
    for (;;) {
        const LineRead got = reader.next(line);
        if (got == LineRead::End) break;
        if (got == LineRead::Framing) {
            record_media_failure(*state, FailureKind::InvalidReply, "Media response exceeded its framing limit");
            break;
        }
        auto reply = parse_reply(line);
        if (!reply) {
            record_media_failure(*state, FailureKind::InvalidReply, "Invalid media response");
            break;
        }
        if (reply->status.version != 1 || (reply->id == 0 && reply->status.phase == Phase::Starting)) {
            record_media_failure(*state, FailureKind::InvalidReply, "Unsupported media response version or event");
            break;
        }
        {
            // The lock ends with this block, on the break as well, because reader_finished takes
            // the same mutex.
            std::lock_guard lock(state->mutex);
            if (apply_reply(state->fields, std::move(*reply)) == ApplyOutcome::GateClosed) break;
        }
        state->changed.notify_all();
    }
    reader_finished(*state, kReplyReaderBit);
}

}  // namespace media_host
