// The recording worker: start-up, the owner loop, and the stop sequence.
#include "tovrane-meeting-media/worker.h"

#include <limits>
#include <algorithm>
#include <thread>

#include "base/numbers.h"
#include "platform/process/process_info.h"
#include "platform/process/std_streams.h"
#include "platform/process/thread.h"
#include "tovrane-meeting-media/diagnostics.h"

namespace media {
namespace {

using media_record::Phase;
using media_record::StopReason;
using std::chrono::milliseconds;

// A thread the run cannot do without: when it cannot start, the process
// ends at once.
platform::JoinHandle spawn_or_exit(std::function<void()> body) {
    auto handle = platform::spawn_thread({}, std::move(body));
    if (!handle) {
        write_stderr_line("failed to spawn thread: " + handle.error());
        platform::exit_process(101);
    }
    return std::move(*handle);
}

// One recording, run by the thread that calls `run()`. The helper threads get copies of the shared
// pointers and never `this`, so they do not depend on this object staying alive.
class RecordingRun {
public:
    RecordingRun(const std::string& dir, const WorkerOptions& options) : dir_(dir), options_(options) {}

    Status run();

private:
    Status start();
    Status owner_loop();
    Status owner_pass(bool& ended);
    std::chrono::nanoseconds owner_wait(const CaptureGraph& graph) const;
    void answer(const Request& request);
    void drain_live();
    Status finish();
    Status write_terminal(const ArchiveOwner& archive);
    // Every failure once capture may run: the stop is requested first, then
    // the graph goes.
    Error fail(Error error) {
        request_stop(*shared_);
        graph_.reset();
        return error;
    }
    void offer(ControlOutput output);

    std::string dir_;
    WorkerOptions options_;
    std::shared_ptr<WorkerShared> shared_;
    std::shared_ptr<WakeSignal> wake_;
    std::shared_ptr<RequestQueue> requests_;
    std::shared_ptr<ControlOutputQueue> outputs_;
    // Filled at the end of a successful `start()` and moved out by `finish()`. The methods in
    // between dereference it without a check, so none of them may run after `fail()` has emptied
    // it.
    GraphPtr graph_;
    // The single progress record: `owner_pass` refreshes it, each reply carries a copy, and
    // terminal.json is written from it.
    WorkerTerminal status_;
    bool stop_begun_ = false;
    // Stays false when the reply queue was full, so the next pass offers the announcement again.
    bool recording_announced_ = false;
    Clock::time_point previous_pass_at_{};
    // Empty until the first poll, so the shorter live feed wait does not apply before then.
    std::optional<Clock::time_point> last_poll_at_;
    // Where the next live packet may start at the earliest. It is carried from poll to poll and on
    // into the drain.
    std::uint64_t expected_pts_ns_ = 0;
    // At most one encoded reply that found the queue full. While it is set no request is taken, so
    // it cannot be overwritten by a second one.
    std::optional<ControlOutput> pending_;
    // Live packets gathered after the loop has ended; they leave with the final reply.
    std::vector<Packet> drained_;
};

Status RecordingRun::run() {
    if (auto st = start(); !st) return st;
    if (auto st = owner_loop(); !st) return st;
    return finish();
}

// The helper threads start before the archive and the graph, so requests are read and the watchdog
// runs while those are still being set up.
Status RecordingRun::start() {
    report_startup_stage("worker_started");
    shared_ = std::make_shared<WorkerShared>(Clock::now());
    // The owner loop waits for a request, for room in the reply queue or for
    // the graph, whichever comes first.
    wake_ = std::make_shared<WakeSignal>();
    requests_ = std::make_shared<RequestQueue>(kRequestQueueCapacity, wake_, nullptr);
    outputs_ = std::make_shared<ControlOutputQueue>(kControlOutputCapacity, nullptr, wake_);

    // Replies go to the original standard output alone; anything a library
    // prints on standard output from here on lands on standard error.
    auto control_fd = std::make_shared<platform::UniqueFd>(platform::divert_stdout_to_stderr());
    spawn_or_exit([fd = options_.input_fd, requests = requests_, shared = shared_] {
        run_request_reader(fd, requests, shared);
    });
    // The lambda shares ownership of the descriptor, which keeps it open for as long as the writer
    // runs. `std::function` also needs a callable that can be copied, and a shared pointer can be.
    spawn_or_exit([control_fd, outputs = outputs_, shared = shared_] {
        run_control_writer(control_fd->get(), outputs, shared);
    });
    spawn_or_exit([shared = shared_, timings = options_.worker] { run_worker_watchdog(shared, timings); });

    // The reader may already have met a stop or the end of input. Checking here ends the run
    // before an archive is created for nobody. Clock values start at 1, so 0 means that no stop
    // was requested.
    if (shared_->stop_requested_at_ms != 0) return Error("Owner left before capture");
    auto archive = create_archive(dir_);
    if (!archive) return std::move(archive).error();
    report_startup_stage("archive_created");
    auto graph = start_capture_graph(std::move(*archive), options_.system, options_.pipeline, wake_);
    if (!graph) return std::move(graph).error();
    graph_ = std::move(*graph);
    // From here on `graph_` is set, so a failure goes through `fail()`; the earlier ones return
    // directly because there is no graph to take down.
    if (auto st = start_capture_tracks(*graph_); !st) return fail(std::move(st).error());
    report_startup_stage("pipeline_playing");
    // Taken last, so that the first pass does not count the start-up time as a late gap.
    previous_pass_at_ = Clock::now();
    return {};
}

Status RecordingRun::owner_loop() {
    for (;;) {
        bool ended = false;
        if (auto st = owner_pass(ended); !st) return st;
        if (ended) break;
        // The next pass tries to push the waiting reply before this line is reached again.
        if (pending_) continue;  // no request is taken while a reply waits
        auto request = requests_->try_take();
        if (!request) continue;
        if (!requests_->empty()) wake_->notify();  // one request a pass: the next pass need not wait
        answer(*request);
    }
    // The graph may only end after `owner_pass` has sent the end of stream for a stop. An end
    // without that is an error, even though the bus poll itself succeeded.
    if (!stop_begun_) return fail(Error("Capture ended without a stop request"));
    return {};
}

// One round: sleep in the bus poll, refresh the status, then act on stalls and stops, then retry a
// waiting reply. `ended` comes from the bus poll, but the rest of the pass still runs, so the
// status is up to date when the loop leaves.
Status RecordingRun::owner_pass(bool& ended) {
    CaptureGraph& graph = *graph_;
    if (shared_->live_disabled) fail_live_preview(graph, "subscriber_disabled");
    if (shared_->control_output_closed) fail_live_preview(graph, "control_output_closed");
    auto polled = poll_capture_bus(graph, owner_wait(graph));
    if (!polled) return fail(std::move(polled).error());
    ended = *polled;

    const auto now = Clock::now();
    const auto gap = now > previous_pass_at_ ? now - previous_pass_at_ : Clock::duration::zero();
    const bool late = count_owner_pass(status_, gap, options_.worker);
    previous_pass_at_ = now;
    status_.longest_fragment_seal_ms = graph.longest_fragment_seal_ms;
    const auto gaps = coverage_gap_totals(graph);
    status_.gap_count = gaps.gap_count;
    status_.total_lost_ms = gaps.total_lost_ms;
    status_.longest_gap_ms = gaps.longest_gap_ms;
    const bool stalled = update_track_stalls(graph, now, late, shared_->stop_requested_at_ms != 0);
    // Set once per pass, after the bus poll has returned, so a poll that hangs leaves the old
    // value standing for the watchdog.
    shared_->heartbeat_ms.exchange(worker_clock_ms(*shared_));
    status_.captured_frames = captured_frames(graph);
    status_.levels[0] = graph.levels[0];
    status_.levels[1] = graph.levels[1];
    // Rebuilt from both totals on each pass instead of being added to, so no stall is counted
    // twice: 2 graph warnings and 1 stall give 3 on every pass until one of them changes.
    status_.quality_warnings = base::saturating_add(graph.quality_warnings, status_.owner_loop_stalls);
    status_.first_warning = status_first_warning(capture_warning_summary(graph), status_.owner_loop_stalls);
    status_.live_failure = live_failure_text(graph);

    if (status_.captured_frames > 0 && !stop_begun_) {
        status_.phase = Phase::Recording;
        // `exchange` returns the old value, so the stage line appears once although this block
        // runs on every pass until the stop begins.
        if (!shared_->first_frames_seen.exchange(true)) report_startup_stage("first_frames");
        if (!recording_announced_) {
            // Id 0 marks a line that answers no request. The reader rejects requests with id 0, so
            // the two cannot be confused.
            auto announcement = encode_reply(Reply{0, status_, {}}, std::nullopt);
            recording_announced_ = outputs_->try_add(announcement) == AddOutcome::Added;
        }
    }
    // Stalls count only after the first frames. The reason is set ahead of the block below, which
    // replaces it only while it is still `Recording`, so a stall found in this pass keeps its own
    // reason.
    if (shared_->first_frames_seen && stalled) {
        status_.reason = StopReason::SourceStall;
        request_stop(*shared_);
    }
    if (shared_->stop_requested_at_ms != 0 && !stop_begun_) {
        if (status_.reason == StopReason::Recording) {
            status_.reason = owner_stop_reason(*shared_);
        }
        status_.phase = Phase::Stopping;
        // Guards the end of stream, which is sent once. The loop then keeps passing until the bus
        // poll reports the end.
        stop_begun_ = true;
        if (auto st = send_capture_eos(graph); !st) return fail(std::move(st).error());
    }
    push_pending_output(*outputs_, pending_, graph);
    return {};
}

// The loop sleeps on its wake signal until its next duty by time: the stall
// check, and the live feed while polls come. A pass bounds how long one
// round of work takes; it is not a beat.
std::chrono::nanoseconds RecordingRun::owner_wait(const CaptureGraph& graph) const {
    const auto now = Clock::now();
    auto due = now + options_.worker.bus_poll;
    // With the default timings and a poll 300 ms ago, the wait drops from 100 ms to 40 ms. A stall
    // check due in 15 ms lowers it to 15 ms, and one already overdue makes it 0.
    if (last_poll_at_ && now - *last_poll_at_ < options_.worker.polls_recent) {
        due = std::min(due, now + options_.worker.live_feed);
    }
    if (const auto stall = next_stall_check(graph)) due = std::min(due, *stall);
    return due > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(due - now) : std::chrono::nanoseconds(0);
}

// Only `Poll` and `DisableLive` arrive here. The reader does not queue `Stop` but raises the stop
// request in the shared state, so the else branch means `DisableLive`.
void RecordingRun::answer(const Request& request) {
    CaptureGraph& graph = *graph_;
    std::vector<Packet> packets;
    if (request.command == Command::Poll) {
        last_poll_at_ = Clock::now();
        packets = build_live_packets(graph, expected_pts_ns_);
    } else {
        fail_live_preview(graph, "subscriber_disabled");
    }
    // Read again after the packets were built, because building them can itself fail the live
    // preview and this reply should say so.
    status_.live_failure = live_failure_text(graph);
    // Must be taken before the packets are moved into the reply.
    const bool has_audio = !packets.empty();
    auto reply = encode_reply(Reply{request.id, status_, std::move(packets)}, std::nullopt);
    switch (reply_fate(outputs_->try_add(reply), has_audio)) {
        case ReplyFate::Sent:
        case ReplyFate::Dropped: return;
        // `try_add` leaves the reply intact when the queue is full, so it can still be moved here.
        // Audio is kept because its samples have left the graph and `expected_pts_ns_` has moved
        // past them; a reply with status alone is dropped, as the next one carries newer status.
        case ReplyFate::Pending: pending_ = std::move(reply); return;
        case ReplyFate::OutputClosed: fail_live_preview(graph, "control_output_closed"); return;
    }
}

// Collects the rest of the live audio after the loop. One deadline covers both the collecting and
// the flush, so time spent on the first is missing for the second.
void RecordingRun::drain_live() {
    CaptureGraph& graph = *graph_;
    const auto deadline = Clock::now() + options_.worker.drain;
    for (;;) {
        // An older reply goes first, and no new packets are taken while it waits, which keeps the
        // audio in order on the output.
        push_pending_output(*outputs_, pending_, graph);
        if (!pending_) {
            auto packets = build_live_packets(graph, expected_pts_ns_);
            drained_.insert(drained_.end(), std::make_move_iterator(packets.begin()),
                            std::make_move_iterator(packets.end()));
            trim_drained_packets(drained_);
            if (live_preview_drained(graph) && !live_preview_pending(graph)) break;
        }
        if (Clock::now() >= deadline) {
            // If the graph reports its live audio drained, the failure is put down to the reply
            // queue, otherwise to the drain itself. The packets collected so far are then
            // discarded, not sent in part.
            fail_live_preview(graph, live_preview_drained(graph) ? "control_output_overflow" : "live_drain_timeout");
            drained_.clear();
            break;
        }
        // Room in the reply queue and track messages raise the wake; the
        // converter's last output and its end of stream do not. Waiting the
        // owner loop's whole ceiling for them would find the drain done only
        // at its deadline on a busy machine, with no time left for the
        // flush below: the drain looks again every few milliseconds.
        wake_->wait_for(std::min<Clock::duration>(deadline - Clock::now(), options_.worker.drain_step));
    }
    // Confirms that the earlier replies were written before the final one is offered. It is
    // skipped once the live preview has failed.
    if (!live_failure_text(graph)) {
        if (auto failure = flush_control_output(*outputs_, deadline)) {
            fail_live_preview(graph, *failure);
            drained_.clear();
        }
    }
    status_.live_failure = live_failure_text(graph);
}

// The order matters: live audio out, graph finalized, terminal.json stored, and only then the
// final reply, so an owner that reads "stopped" finds the record in place.
Status RecordingRun::finish() {
    drain_live();
    auto finalized = finalize_capture_graph(std::move(graph_), options_.worker.finalize);
    if (!finalized) {
        // `graph_` was moved into the call above, so only the stop request remains of what
        // `fail()` does.
        request_stop(*shared_);
        return std::move(finalized).error();
    }
    status_.longest_fragment_seal_ms = finalized->longest_fragment_seal_ms;
    status_.phase = Phase::Stopped;
    {
        ArchiveOwner archive = std::move(finalized->archive);
        if (auto st = write_terminal(archive); !st) return st;
    }  // the owner lock is released before the owner hears "stopped"

    auto [sender, receiver] = base::oneshot<bool>();
    // Carries the id of the stop request, or 0 when the run stopped for another reason.
    auto final_reply = encode_reply(Reply{shared_->stop_request_id, status_, std::move(drained_)}, std::move(sender));
    const bool offered = outputs_->try_add(final_reply) == AddOutcome::Added;
    final_reply.ack.reset();  // a dropped reply ends the wait at once
    // The ack arrives after the writer has written the line. Waiting for it keeps the process from
    // ending with the reply still queued; a timeout is accepted and changes nothing in the result.
    if (offered) (void)receiver.recv_for(options_.worker.final_ack);
    shared_->finished = true;
    // Checked last, so even a failed stop has its archive finalized, its terminal record written
    // and its final reply offered.
    if (media_record::is_failed_stop(status_.reason)) {
        return Error("Recording stopped: " + std::string(media_record::reason_text(status_)));
    }
    return {};
}

// The text is written and synced in a temporary file inside the archive directory before it gets
// its final name, so a half-written record does not appear as terminal.json.
Status RecordingRun::write_terminal(const ArchiveOwner& archive) {
    auto temp = TempFile::create_in(archive.dir());
    if (!temp) return std::move(temp).error();
    if (auto st = write_worker_terminal(*temp, status_); !st) return st;
    if (auto st = os_status(temp->file().sync()); !st) return st;
    return temp->persist(archive.dir() / "terminal.json", true);
}

}  // namespace

// A protocol violation outranks a stop request. With neither recorded, the input simply ended,
// which counts as the owner having gone.
StopReason owner_stop_reason(const WorkerShared& shared) {
    if (shared.invalid_protocol) return StopReason::InvalidProtocol;
    if (shared.stop_request_id != 0) return StopReason::Requested;
    return StopReason::OwnerDisconnected;
}

// The limit itself is not late: with the default of 1000 ms, a gap of 1000 ms returns false, while
// 1500 ms adds one stall and raises the longest gap to at least 1500.
bool count_owner_pass(WorkerTerminal& status, Clock::duration gap, const WorkerTimings& timings) {
    if (gap <= timings.owner_pass_gap) return false;
    status.owner_loop_stalls = base::saturating_add(status.owner_loop_stalls, 1);
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(gap).count());
    status.longest_owner_loop_gap_ms = std::max(status.longest_owner_loop_gap_ms, ms);
    return true;
}

std::optional<std::string> status_first_warning(std::optional<std::string> summary, std::uint64_t owner_loop_stalls) {
    if (summary) return summary;
    if (owner_loop_stalls > 0) return std::string("native_scheduler_pause: audio gap duration unknown");
    return std::nullopt;
}

// Only a full queue makes the audio matter: a reply with audio waits for room, one without is
// dropped.
ReplyFate reply_fate(AddOutcome outcome, bool has_audio) {
    switch (outcome) {
        case AddOutcome::Added: return ReplyFate::Sent;
        case AddOutcome::Closed: return ReplyFate::OutputClosed;
        case AddOutcome::Full: return has_audio ? ReplyFate::Pending : ReplyFate::Dropped;
    }
    return ReplyFate::Dropped;
}

Status run_recording_worker(const std::string& dir, const WorkerOptions& options) {
    RecordingRun run(dir, options);
    return run.run();
}

}  // namespace media
