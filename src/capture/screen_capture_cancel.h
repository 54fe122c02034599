// src/capture: screen capture, its worker switch, the composer screenshot,
// the permission commands and the folder picker.
//
// The cancellation signal of screen captures: a counter that only grows,
// with a version that advances on every change. A capture records the
// version when it starts watching and is cancelled when the version moves;
// a cancellation before that does not carry over to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/result.h"
#include "platform/process/child_exchange.h"

namespace tovrane {

class CancelSignal {
public:
    struct Watch {
        std::uint64_t version;
    };

    // A watch a poll loop can wait on: `wake` becomes readable at the first
    // cancellation after it was made. Dropping it unsubscribes.
    struct Subscription {
        Watch watch;
        std::shared_ptr<platform::EventFd> wake;
    };

    // Starts watching from the current version.
    Watch watch() const;
    base::Result<Subscription> subscribe();
    bool changed(const Watch& since) const;
    // Waits until the version differs from `since` or `timeout` passes;
    // true when it changed.
    bool wait_changed_for(const Watch& since, std::chrono::milliseconds timeout) const;

    // Adds 1 to the counter and advances the version, then wakes every
    // waiter (after the write lock is released).
    void cancel();
    std::uint64_t counter() const;

private:
    std::uint64_t version() const;

    mutable std::shared_mutex lock_;
    std::uint64_t counter_ = 0;
    std::uint64_t version_ = 0;
    std::vector<std::weak_ptr<platform::EventFd>> subscribers_;
    mutable std::mutex wait_mutex_;
    mutable std::condition_variable woken_;
};

// The process-wide signal, created on first use by whichever of
// `cancel_screen_capture` and `capture_screen` comes first.
CancelSignal& SCREEN_CAPTURE_CANCEL();

}  // namespace tovrane
