// A wake-up one thread waits on and others raise when something it watches
// changed (the media program's owner loop: a message on a track's bus, a
// request, room in the reply queue). The waiter sleeps with a ceiling instead
// of polling; a wake that comes while it is busy is kept for its next wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// A change any number of threads may wait for. Each waiter takes the count
// before it looks at what it watches, then waits for the count to move: a
// change between its look and its wait is never lost, and one waiter never
// takes another's wake.
class ChangeSignal {
public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }

    std::uint64_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

    // Returns once the count differs from `seen` or after `timeout`.
    void wait_for(std::uint64_t seen, std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return count_ != seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

}  // namespace base
