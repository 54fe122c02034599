// Waiting for an event in a test: poll for it with a generous ceiling, so a
// loaded machine only makes the wait longer, never the test wrong. This is
// the one place in the tests that sleeps in a loop (scripts/check-test-waits).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace test_support {

// Polls `done` every `period` until it holds or `limit` passes; whether it
// held. A `done` that also takes a step (sends a poll, reads a listing)
// takes it once per period.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds period = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(period);
    }
    return done();
}

// A flag one thread raises and another paces itself on: the pacing thread's
// wait ends at once when the flag goes up, so a test never waits out a
// period to stop it.
class StopSignal {
public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        cv_.notify_all();
    }
    // Waits up to `period`; whether the flag is up.
    bool wait_for(std::chrono::milliseconds period) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, period, [this] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

}  // namespace test_support
