// The recording worker: one recording from its first stage line to its last
// reply. Beside it run the request reader (request lines on standard input),
// the control writer (reply lines on standard output) and the watchdog,
// which ends the process when capture does not start, stop or progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/oneshot.h"
#include "base/wake_signal.h"
#include "meeting-media-host/record/media_record.h"
#include "tovrane-meeting-media/archive_files.h"
#include "tovrane-meeting-media/error.h"
#include "tovrane-meeting-media/pipeline.h"

namespace media {

using base::WakeSignal;

struct WorkerTimings {
    // Watchdog: the longest it sleeps between ticks.
    std::chrono::milliseconds tick{250};
    std::uint64_t pause_threshold_ms = 1000;
    std::uint64_t grace_ms = 10000;
    std::uint64_t startup_limit_ms = 10000;
    std::uint64_t stop_limit_ms = 3000;
    std::uint64_t stall_limit_ms = 10000;
    // Owner loop and stop sequence. `bus_poll` is the longest the loop
    // waits for its wake signal; while polls come, it passes at least every
    // `live_feed` to keep the live preview moving.
    std::chrono::milliseconds bus_poll{100};
    std::chrono::milliseconds live_feed{40};
    std::chrono::milliseconds polls_recent{1000};
    std::chrono::milliseconds owner_pass_gap{1000};
    std::chrono::milliseconds drain{250};
    std::chrono::milliseconds drain_step{2};  // how often the drain looks again
    std::chrono::milliseconds finalize{500};
    std::chrono::milliseconds final_ack{200};
};

// --- shared state

struct WorkerShared {
    explicit WorkerShared(Clock::time_point start) : started_at(start) {}

    const Clock::time_point started_at;
    std::atomic<std::uint64_t> stop_requested_at_ms{0};
    std::atomic<std::uint64_t> stop_request_id{0};
    std::atomic<std::uint64_t> heartbeat_ms{1};
    std::atomic<bool> invalid_protocol{false};
    std::atomic<bool> control_output_closed{false};
    std::atomic<bool> live_disabled{false};
    std::atomic<bool> first_frames_seen{false};
    std::atomic<bool> finished{false};
};

// Whole milliseconds since `started_at`, plus one: 0 never names a moment.
std::uint64_t worker_clock_ms(const WorkerShared& shared);
std::uint64_t worker_clock_ms_at(const WorkerShared& shared, Clock::time_point now);
// The first stop request wins.
void request_stop(WorkerShared& shared);

// --- queues

enum class AddOutcome { Added, Full, Closed };

// A bounded queue between one producer and one consumer. Adding never
// waits; either side can close its end. A queue may wake the owner loop
// when an item arrives or the sender closes (`on_added`), or when an item
// is taken (`on_taken`).
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity, std::shared_ptr<WakeSignal> on_added = nullptr,
                          std::shared_ptr<WakeSignal> on_taken = nullptr)
        : capacity_(capacity), on_added_(std::move(on_added)), on_taken_(std::move(on_taken)) {}

    // Moves `item` in only when it was added.
    AddOutcome try_add(T& item) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_closed_) return AddOutcome::Closed;
            if (items_.size() >= capacity_) return AddOutcome::Full;
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
        if (on_added_) on_added_->notify();
        return AddOutcome::Added;
    }
    std::optional<T> try_take() {
        std::optional<T> item;
        {
            std::lock_guard lock(mutex_);
            item = take_locked();
        }
        if (item) taken();
        return item;
    }
    // Waits for an item; nothing once the sender closed and all is taken.
    std::optional<T> take_wait() {
        std::optional<T> item;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !items_.empty() || sender_closed_; });
            item = take_locked();
        }
        if (item) taken();
        return item;
    }
    bool empty() {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }
    // Waits until an item fits or the receiver closed; false at `deadline`.
    bool wait_for_room(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return items_.size() < capacity_ || receiver_closed_; });
    }
    void close_sender() {
        {
            std::lock_guard lock(mutex_);
            sender_closed_ = true;
        }
        changed_.notify_all();
        if (on_added_) on_added_->notify();
    }
    // Later adds report closed; what was queued is dropped.
    void close_receiver() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_closed_ = true;
            dropped.swap(items_);
        }
        changed_.notify_all();
        if (on_taken_) on_taken_->notify();
    }

private:
    std::optional<T> take_locked() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    void taken() {
        changed_.notify_all();
        if (on_taken_) on_taken_->notify();
    }

    const std::size_t capacity_;
    const std::shared_ptr<WakeSignal> on_added_;
    const std::shared_ptr<WakeSignal> on_taken_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

// --- control channel

enum class Command { Poll, Stop, DisableLive };

struct Request {
    std::uint16_t version = 1;
    std::uint64_t id = 0;
    Command command = Command::Poll;
};

// One request line without its line feed handling: the decoded request, or
// nothing when the line breaks the protocol.
std::optional<Request> decode_request(std::string_view line);

struct ControlOutput {
    std::optional<base::OneShotSender<bool>> ack;
    std::string bytes;  // one reply line, or nothing for a flush barrier
};

using RequestQueue = BoundedQueue<Request>;
using ControlOutputQueue = BoundedQueue<ControlOutput>;

inline constexpr std::size_t kRequestQueueCapacity = 8;
inline constexpr std::size_t kControlOutputCapacity = 2;

// The progress record, the live packet and the reply line are the shared
// record's.
using WorkerTerminal = media_record::Progress;
using media_record::Packet;
using media_record::Reply;

// The terminal.json text: compact, no line end.
std::string worker_terminal_text(const WorkerTerminal& terminal);
// Writes the terminal record's text to `writer`; the writer's error.
Status write_worker_terminal(TempFile& writer, const WorkerTerminal& terminal);
ControlOutput encode_reply(const Reply& reply, std::optional<base::OneShotSender<bool>> ack);

// Reads request lines from `fd` until stop, end of input or a protocol
// violation; then requests the stop and closes the queue's sending end.
void run_request_reader(int fd, std::shared_ptr<RequestQueue> requests, std::shared_ptr<WorkerShared> shared);
// Writes each output to `fd` until the queue is closed or a write fails.
void run_control_writer(int fd, std::shared_ptr<ControlOutputQueue> outputs, std::shared_ptr<WorkerShared> shared);

// Moves the pending output into the queue when it fits.
void push_pending_output(ControlOutputQueue& outputs, std::optional<ControlOutput>& pending, CaptureGraph& graph);
// Waits until everything queued before it was written; the live failure
// text when that cannot be confirmed by `deadline`.
std::optional<std::string> flush_control_output(ControlOutputQueue& outputs, Clock::time_point deadline);
// The live samples that are ready, as packets for one reply.
std::vector<Packet> build_live_packets(CaptureGraph& graph, std::uint64_t& expected_pts_ns);
// Drops the oldest packets until at most 500 remain with at most 160000
// pcm bytes in all.
void trim_drained_packets(std::vector<Packet>& packets);

// --- watchdog

enum class WatchdogVerdict { Continue, Finished, StartupDeadline, StopDeadline, EngineStall };

struct WatchdogState {
    std::uint64_t previous_tick_ms = 0;
    std::uint64_t grace_until_ms = 0;
};

// One tick at clock value `t`.
WatchdogVerdict watchdog_tick(WatchdogState& state, const WorkerShared& shared, std::uint64_t t,
                              const WorkerTimings& timings);
// How long the watchdog may sleep after a tick at `t` that continued: until
// the nearest moment a verdict could change, at least 1 ms and at most
// `timings.tick`. The stall deadline moves with every heartbeat, so it is
// read again at each tick.
std::chrono::milliseconds watchdog_sleep(const WatchdogState& state, const WorkerShared& shared, std::uint64_t t,
                                         const WorkerTimings& timings);
void run_worker_watchdog(std::shared_ptr<WorkerShared> shared, WorkerTimings timings);

// --- owner loop choices

// The stop reason the owner's signals give, when no stall chose one.
media_record::StopReason owner_stop_reason(const WorkerShared& shared);

// Counts one owner-loop pass that came `gap` after the previous one; true
// when it was late (a scheduler pause).
bool count_owner_pass(WorkerTerminal& status, Clock::duration gap, const WorkerTimings& timings);

// "first_warning" of the status: the graph's summary, else the scheduler
// pause text once a pass came late.
std::optional<std::string> status_first_warning(std::optional<std::string> summary, std::uint64_t owner_loop_stalls);

// What becomes of a poll reply the queue did not take.
enum class ReplyFate { Sent, Pending, Dropped, OutputClosed };
ReplyFate reply_fate(AddOutcome outcome, bool has_audio);

// --- the run

struct WorkerOptions {
    bool system = false;
    int input_fd = 0;  // request lines
    PipelineTimings pipeline;
    WorkerTimings worker;
};

// `--record DIR [--system]`. Success, or the error main reports.
Status run_recording_worker(const std::string& dir, const WorkerOptions& options);

}  // namespace media
