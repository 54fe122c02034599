// The caller's hold on one media process and everything it does with it:
// wait until recording, poll, stop, reap and take snapshots. The control
// writer thread turns those wishes into numbered request lines.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "meeting-media-host/lib/records.h"
#include "meeting-media-host/lib/state.h"
#include "platform/files/fd.h"

namespace media_host {

// A queue of capacity one between the handle and the control writer; an
// element asks for one "poll" line. Offers never block: a second offer
// while one waits is dropped, so pending polls coalesce.
struct ControlQueue {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;
    bool sender_open = true;
};

class ControlSender {
public:
    explicit ControlSender(std::shared_ptr<ControlQueue> queue) : queue_(std::move(queue)) {}
    ControlSender(ControlSender&& other) noexcept = default;
    ControlSender& operator=(ControlSender&& other) noexcept;
    ControlSender(const ControlSender&) = delete;
    ControlSender& operator=(const ControlSender&) = delete;
    ~ControlSender() { close(); }

    // False when an element already waits (the offer is dropped).
    bool offer();
    void close();

private:
    std::shared_ptr<ControlQueue> queue_;
};

class ControlReceiver {
public:
    enum class Got { Poll, Closed, Nothing };
    explicit ControlReceiver(std::shared_ptr<ControlQueue> queue) : queue_(std::move(queue)) {}
    Got receive_for(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<ControlQueue> queue_;
};

std::pair<ControlSender, ControlReceiver> make_control_queue();

struct MediaPollResult {
    MediaSnapshot snapshot;
    std::vector<Packet> packets;
};

class MediaProcessHandle {
public:
    MediaProcessHandle(ControlSender sender, std::shared_ptr<MediaSupervisorState> state)
        : sender_(std::move(sender)), state_(std::move(state)) {}
    MediaProcessHandle(MediaProcessHandle&&) noexcept = default;
    MediaProcessHandle& operator=(MediaProcessHandle&&) = delete;
    MediaProcessHandle(const MediaProcessHandle&) = delete;
    MediaProcessHandle& operator=(const MediaProcessHandle&) = delete;
    // Asks for the stop, lets go of the state, then closes the queue (the
    // control writer answers a closed queue with "stop").
    ~MediaProcessHandle();

    MediaSupervisorState& state() const { return *state_; }
    ControlSender& sender() { return sender_; }

private:
    ControlSender sender_;
    std::shared_ptr<MediaSupervisorState> state_;
};

void request_media_stop(MediaProcessHandle& handle);
// Waits up to `limit` for the supervision to publish the exit; whether it did.
bool wait_media_exited(MediaProcessHandle& handle, std::chrono::milliseconds limit);
// A step on a media process, or the process's first failure.
template <class T>
using Result = base::Result<T, MediaFailure>;

Result<MediaSnapshot> wait_media_ready(MediaProcessHandle& handle);
MediaPollResult poll_media_process(MediaProcessHandle& handle);
Result<MediaPollResult> stop_and_reap_media_process(MediaProcessHandle& handle);
MediaSnapshot snapshot_media_process(MediaProcessHandle& handle);
MediaPollResult take_media_poll_result(MediaSupervisorState& state);

// `{"version":1,"id":N,"command":"poll"}` and a line feed.
std::string request_line(std::uint64_t id, std::string_view command);

// Body of the control writer thread: the only writer of the process's
// standard input, closed when the thread ends.
void run_media_control_writer(platform::UniqueFd stdin_pipe, ControlReceiver receiver,
                              std::shared_ptr<MediaSupervisorState> state);

}  // namespace media_host
