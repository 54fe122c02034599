// The async runtime the IPC commands run on: a task pool for command bodies
// and a growing pool for blocking work (files, processes, captures) so a
// slow call never holds up the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

#include "base/oneshot.h"

namespace platform {

class Runtime {
public:
    struct Options {
        std::size_t task_threads = 4;
        std::size_t max_blocking_threads = 512;
        std::chrono::milliseconds blocking_idle = std::chrono::seconds(10);
    };

    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide runtime, created on first use.
    static Runtime& global();

    // Runs `task` on the task pool.
    void spawn(std::function<void()> task);

    // Runs `work` on the blocking pool; the receiver gets its result, or
    // reports "closed" when `work` ended by an exception.
    template <class F>
    auto spawn_blocking(F work) -> base::OneShotReceiver<std::invoke_result_t<F>> {
        using T = std::invoke_result_t<F>;
        auto [tx, rx] = base::oneshot<T>();
        auto sender = std::make_shared<base::OneShotSender<T>>(std::move(tx));
        submit_blocking([sender, work = std::move(work)]() mutable { sender->send(work()); });
        return std::move(rx);
    }

    // Runs `work` on the blocking pool when nobody waits for its result
    // (the work delivers its own answer).
    void spawn_blocking_detached(std::function<void()> work);

    std::size_t blocking_threads() const;

private:
    struct Pool;
    void submit_blocking(std::function<void()> job);

    std::unique_ptr<Pool> tasks_;
    std::unique_ptr<Pool> blocking_;
};

}  // namespace platform
