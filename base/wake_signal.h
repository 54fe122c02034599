// A wake-up one thread waits on and others raise when something it watches
// changed (the media program's owner loop: a message on a track's bus, a
// request, room in the reply queue). The waiter sleeps with a ceiling instead
// of polling; a wake that comes while it is busy is kept for its next wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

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

}  // namespace base
