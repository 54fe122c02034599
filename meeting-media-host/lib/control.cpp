/*
 * Carries a caller's wishes to one media process and brings its results back. Two channels are
 * shared between threads: a one-slot queue that wakes the control writer for polls, and the
 * supervisor state, whose mutex guards the fields and whose condition variable announces changes.
 * Stopping goes through the state's stop flag or through closing the queue, and the writer turns
 * either into a final "stop" line. The waiting functions work against a deadline and recheck the
 * fields after each wake-up.
 */
#include "meeting-media-host/lib/control.h"

#include <fmt/format.h>

#include "platform/process/std_streams.h"

namespace media_host {

// ---- control queue ----

ControlSender& ControlSender::operator=(ControlSender&& other) noexcept {
    if (this != &other) {
        // The old queue must be closed before its pointer is replaced. Otherwise its receiver
        // would still see sender_open as true and never get Closed.
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

bool ControlSender::offer() {
    if (!queue_) return false;
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->pending) return false;
        queue_->pending = true;
    }
    queue_->cv.notify_all();
    return true;
}

void ControlSender::close() {
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->sender_open = false;
    }
    queue_->cv.notify_all();
    queue_.reset();
}

ControlReceiver::Got ControlReceiver::receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(queue_->mutex);
    queue_->cv.wait_for(lock, timeout, [&] { return queue_->pending || !queue_->sender_open; });
    // A waiting poll is checked before the closed flag, so a poll offered just before the close is
    // still delivered and Closed comes with the next call.
    if (queue_->pending) {
        queue_->pending = false;
        return Got::Poll;
    }
    return queue_->sender_open ? Got::Nothing : Got::Closed;
}

std::pair<ControlSender, ControlReceiver> make_control_queue() {
    auto queue = std::make_shared<ControlQueue>();
    return {ControlSender(queue), ControlReceiver(queue)};
}

// ---- handle ----

MediaProcessHandle::~MediaProcessHandle() {
    // A moved-from handle has no state and no queue, so its destructor asks for nothing.
    if (state_) request_stop(*state_);
    state_.reset();
    sender_.close();
}

void request_media_stop(MediaProcessHandle& handle) { request_stop(handle.state()); }

bool wait_media_exited(MediaProcessHandle& handle, std::chrono::milliseconds limit) {
    MediaSupervisorState& state = handle.state();
    std::unique_lock lock(state.mutex);
    return state.changed.wait_for(lock, limit, [&] { return state.fields.snapshot.exited; });
}

Result<MediaSnapshot> wait_media_ready(MediaProcessHandle& handle) {
    MediaSupervisorState& state = handle.state();
    const auto deadline = Clock::now() + state.config.timings.ready_wait;
    {
        std::unique_lock lock(state.mutex);
        for (;;) {
            const MediaStateFields& f = state.fields;
            // The order of these checks matters: a stored failure wins over an exit, and an exit
            // wins over readiness, so a process that became ready and then ended is still reported
            // as an error.
            if (f.snapshot.failure) return *f.snapshot.failure;
            if (f.snapshot.exited) return build_media_failure(f, FailureKind::EarlyExit, "Media process exited before recording");
            if (f.snapshot.ready) return f.snapshot;
            const auto now = Clock::now();
            if (now >= deadline) break;
            state.changed.wait_for(lock, deadline - now);
        }
    }
    record_media_failure(state, FailureKind::StartupTimeout, "Media process did not become ready");
    std::lock_guard lock(state.mutex);
    // A failure is always stored by now: the one just recorded or an earlier one.
    return *state.fields.snapshot.failure;
}

MediaPollResult take_media_poll_result(MediaSupervisorState& state) {
    std::lock_guard lock(state.mutex);
    MediaPollResult result;
    result.packets.reserve(state.fields.live_packets.size());
    // Packets are moved out, so each is handed over once. The byte count is reset under the same
    // lock to stay in step with the emptied list, and the snapshot belongs to the same moment as
    // the packets.
    for (auto& packet : state.fields.live_packets) result.packets.push_back(std::move(packet));
    state.fields.live_packets.clear();
    state.fields.live_bytes = 0;
    result.snapshot = state.fields.snapshot;
    return result;
}

MediaPollResult poll_media_process(MediaProcessHandle& handle) {
    // The offer does not wait for an answer. The result holds what has already arrived, and
    // packets sent in reply to this poll turn up in a later call.
    if (!handle.state().stop_requested.load()) (void)handle.sender().offer();
    return take_media_poll_result(handle.state());
}

Result<MediaPollResult> stop_and_reap_media_process(MediaProcessHandle& handle) {
    MediaSupervisorState& state = handle.state();
    request_stop(state);
    const auto deadline = Clock::now() + state.config.timings.stop_grace + state.config.timings.reap_margin;
    {
        std::unique_lock lock(state.mutex);
        while (!state.fields.snapshot.exited) {
            const auto now = Clock::now();
            if (now >= deadline) {
                // On this path the packets stay in the state, so a later call can still collect
                // them.
                return build_media_failure(state.fields, FailureKind::ReapTimeout, "Media process has not been reaped");
            }
            state.changed.wait_for(lock, deadline - now);
        }
    }
    return take_media_poll_result(state);
}

MediaSnapshot snapshot_media_process(MediaProcessHandle& handle) {
    std::lock_guard lock(handle.state().mutex);
    return handle.state().fields.snapshot;
}

// ---- control writer ----

std::string request_line(std::uint64_t id, std::string_view command) {
    return fmt::format("{{\"version\":1,\"id\":{},\"command\":\"{}\"}}\n", id, command);
}

void run_media_control_writer(platform::UniqueFd stdin_pipe, ControlReceiver receiver,
                              std::shared_ptr<MediaSupervisorState> state) {
    for (;;) {
        bool stop = state->stop_requested.load();
        if (!stop) {
            const auto got = receiver.receive_for(state->config.timings.control_wait);
            // Nothing only means the wait ran out. Going round again rereads the stop flag, so a
            // stop request that does not touch the queue is noticed after about one control_wait
            // at most.
            if (got == ControlReceiver::Got::Nothing) continue;
            stop = got == ControlReceiver::Got::Closed;
        }
        const std::uint64_t id = state->next_request_id.fetch_add(1);
        if (!platform::write_all(stdin_pipe.get(), request_line(id, stop ? "stop" : "poll"))) {
            record_media_failure(*state, FailureKind::ControlWriteFailed, "Media control pipe closed");
            break;
        }
        if (stop) break;
    }
    // Closing our end right after "stop" lets the media process read the end
    // of its input.
    stdin_pipe.reset();
}

}  // namespace media_host
