// Waiting for a child's end from a thread other than its owner's: the
// owner keeps the child (and reaps it); the watcher only learns that it has
// ended, without a lock and without waking before then.
#pragma once

#include <optional>

#include "platform/files/fd.h"
#include "platform/process/process.h"

namespace platform {

class ExitWatch {
public:
    // A watch of `child`, or nothing when the kernel gave no process
    // descriptor for it (the caller then polls).
    static std::optional<ExitWatch> of(const Child& child);

    // Blocks until the child has ended (also when it has been reaped since).
    // A failing wait returns at once, so the caller looks at the child.
    void wait_ended() const;

private:
    explicit ExitWatch(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace platform
