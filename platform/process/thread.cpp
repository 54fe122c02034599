/*
 * Starts pthreads through a heap-allocated record that carries the name, the body and a shared
 * failure flag into the new thread. The entry function runs the body and turns an escaping
 * exception into a report and a set flag, which join() reads afterwards. A handle owns the duty to
 * join or detach exactly once, tracked by `started_`.
 */
#include "platform/process/thread.h"

#include <memory>

#include "base/os_error.h"
#include "base/panic.h"

namespace platform {
namespace {

thread_local std::string t_thread_name;

struct Start {
    std::string name;
    std::function<void()> body;
    std::shared_ptr<bool> panicked;
};

void* thread_entry(void* arg) {
    // The new thread owns the record from here and frees it when it returns.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    t_thread_name = start->name;
    if (!start->name.empty()) {
        // Linux keeps 15 bytes of a thread's name.
        pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    }
    try {
        start->body();
    } catch (...) {
        base::report_caught(std::current_exception());
        *start->panicked = true;
    }
    return nullptr;
}

}  // namespace

JoinHandle::JoinHandle(JoinHandle&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)), panicked_(std::move(other.panicked_)) {}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
        // The thread held so far must be let go before its id is overwritten, or it could no
        // longer be joined or detached.
        detach();
        thread_ = other.thread_;
        started_ = std::exchange(other.started_, false);
        panicked_ = std::move(other.panicked_);
    }
    return *this;
}

JoinHandle::~JoinHandle() { detach(); }

bool JoinHandle::join() {
    // False also for an empty, moved-from, detached or already joined handle.
    if (!started_) return false;
    pthread_join(thread_, nullptr);
    started_ = false;
    // The flag is a plain bool: pthread_join orders the thread's write before this read, so it
    // must not be read earlier.
    return !*panicked_;
}

void JoinHandle::detach() {
    if (!started_) return;
    pthread_detach(thread_);
    started_ = false;
}

base::Result<JoinHandle> spawn_thread(ThreadOptions options, std::function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (options.stack_size > 0) {
        const int rc = pthread_attr_setstacksize(&attr, options.stack_size);
        if (rc != 0) {
            pthread_attr_destroy(&attr);
            // pthread functions return the error code and do not set errno, hence the text is made
            // from `rc`.
            return base::err(base::os_error_text(rc));
        }
    }
    auto panicked = std::make_shared<bool>(false);
    auto* start = new Start{std::move(options.name), std::move(body), panicked};
    JoinHandle handle;
    const int rc = pthread_create(&handle.thread_, &attr, thread_entry, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread took the record over, so it is freed here; `started_` is still false, so
        // dropping the handle does nothing.
        delete start;
        return base::err(base::os_error_text(rc));
    }
    handle.started_ = true;
    handle.panicked_ = std::move(panicked);
    return handle;
}

const std::string& current_thread_name() { return t_thread_name; }

}  // namespace platform
