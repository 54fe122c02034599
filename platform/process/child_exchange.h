// One request-and-answer exchange with a child over its standard streams,
// raced against a cancellation descriptor and a deadline, in one poll loop
// on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files/fd.h"
#include "platform/process/process.h"

namespace platform {

// A counter descriptor another thread can wake a poll loop with.
class EventFd {
public:
    static base::Result<EventFd> create();
    int fd() const { return fd_.get(); }
    void signal() const;
    bool signalled() const;

private:
    explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

struct ChildExchange {
    enum class End { Answered, Failed, TimedOut, Cancelled };
    End end = End::Failed;
    std::string output;  // Answered: everything the child wrote
};

// Writes `request` to the child's standard input and closes it, then reads
// its standard output to the end while waiting for it to exit. Answered only
// when the child exited with 0 after writing fewer than `output_limit`
// bytes. On every wake-up `cancel_fd` is looked at first, then the exchange,
// then the deadline, so an answer complete at the deadline still counts.
// Abandoning the exchange closes the pipe ends it held; the child is left
// to the caller.
ChildExchange exchange_with_child(Child& child, std::string_view request, std::size_t output_limit, int cancel_fd,
                                  std::chrono::steady_clock::time_point deadline);

}  // namespace platform
