// The operating-system calls of the supervision library that a test must be
// able to make fail: a test process runs as root, where raising a priority or
// starting a thread practically never fails. The defaults are the real calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

#include "base/result.h"
#include "platform/process/process.h"
#include "platform/process/thread.h"

namespace media_host {

struct MediaHostSeams {
    std::function<base::Result<platform::Job>()> create_job = [] { return platform::Job::create(); };
    std::function<base::Result<platform::JoinHandle>(platform::ThreadOptions, std::function<void()>)> start_thread =
        [](platform::ThreadOptions options, std::function<void()> body) {
            return platform::spawn_thread(std::move(options), std::move(body));
        };
    std::function<base::Result<std::optional<platform::ExitStatus>>(platform::Child&)> try_wait =
        [](platform::Child& child) { return child.try_wait(); };
    // Waits up to the time given for the child's exit.
    std::function<base::Result<std::optional<platform::ExitStatus>>(platform::Child&, std::chrono::milliseconds)>
        wait_exit = [](platform::Child& child, std::chrono::milliseconds timeout) { return child.wait_timeout(timeout); };
    std::function<base::Status(pid_t, int)> set_nice = [](pid_t pid, int nice) {
        return platform::set_process_nice(pid, nice);
    };
};

}  // namespace media_host
