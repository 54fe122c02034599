// Waiting for an event in a test: poll for it with a generous ceiling, so a
// loaded machine only makes the wait longer, never the test wrong.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `done` until it holds or `limit` passes; whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace test_support
