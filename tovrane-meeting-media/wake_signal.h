// What wakes a recording's owner loop: a message on a track's bus, a
// request, room in the reply queue, the end of the request reader.
// The loop waits on it with a ceiling instead of polling; a wake that comes
// while the loop is busy is kept for its next wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace media {

class WakeSignal {
public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        changed_.notify_one();
    }

    // Returns once notified or after `timeout`, and clears the wake.
    void wait_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return pending_; });
        pending_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
};

}  // namespace media
