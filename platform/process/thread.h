// Named threads. Every thread of both programs starts here, so that an
// exception leaving a thread's body is reported through the panic hook
// instead of ending the process. The OS name holds 15 bytes; the full name is
// kept for our own records.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace platform {

struct ThreadOptions {
    std::string name;            // empty: an unnamed thread
    std::size_t stack_size = 0;  // 0: the default
};

// A started thread. Dropping it detaches the thread.
class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(JoinHandle&& other) noexcept;
    JoinHandle& operator=(JoinHandle&& other) noexcept;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    ~JoinHandle();

    // Waits for the thread; false when its body ended by an exception.
    bool join();
    void detach();
    bool joinable() const { return started_; }

private:
    friend base::Result<JoinHandle> spawn_thread(ThreadOptions, std::function<void()>);
    pthread_t thread_{};
    bool started_ = false;
    std::shared_ptr<bool> panicked_;
};

// Starts `body` on a new thread; the error is the OS error text when the
// thread cannot be created.
base::Result<JoinHandle> spawn_thread(ThreadOptions options, std::function<void()> body);

// The full name the calling thread was given ("" for unnamed threads and the
// main thread).
const std::string& current_thread_name();

}  // namespace platform
