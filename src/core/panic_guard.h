// src/core: process-wide facilities every area uses (panic guard, folders,
// start-up log, stage record and metrics, record files, region).
//
// The panic guard: work runs under a label, and a panic (an exception) under
// a label becomes that work's error text instead of ending the process. The
// global mutexes are taken through `lock_recovering`, which takes a lock
// left poisoned by a panicking holder over instead of failing every later
// user.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/panic.h"
#include "base/poison_mutex.h"
#include "base/result.h"

namespace tovrane {

inline constexpr std::string_view PANIC_GUARD_TARGET = "tovrane::panic_guard";

void push_guard_context(std::string_view label);
void pop_guard_context();
std::optional<std::string> current_guard_context();

// Logs "[panic] {label}: {message}" and returns
// "{label} failed unexpectedly: {message}".
std::string panic_payload_to_error(const std::exception_ptr& payload, std::string_view label);

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

template <class R>
struct GuardedResult {
    using type = base::Result<R>;
};
template <>
struct GuardedResult<void> {
    using type = base::Status;
};
template <class T>
struct GuardedResult<base::Result<T>> {
    using type = base::Result<T>;
};

// Runs the hook for an exception that did not come through base::panic,
// while the label is still on the stack, so it is judged recoverable.
std::string convert_in_flight(std::string_view label);
}  // namespace detail

// Runs `work` under `label`. A `Result` from `work` passes through; a plain
// value is wrapped; a panic becomes the error text.
template <class F>
auto run_guarded(std::string_view label, F&& work) ->
    typename detail::GuardedResult<std::invoke_result_t<F>>::type {
    using R = std::invoke_result_t<F>;
    using Out = typename detail::GuardedResult<R>::type;
    push_guard_context(label);
    try {
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(work)();
            pop_guard_context();
            return Out{};
        } else {
            Out out(std::forward<F>(work)());
            pop_guard_context();
            return out;
        }
    } catch (...) {
        return Out(base::err(detail::convert_in_flight(label)));
    }
}

// An asynchronous computation under a label: every run of it (on whatever
// thread) has the label in place, and releasing it unrun releases the
// computation with the label pushed.
template <class F>
class RecoverableFuture {
public:
    RecoverableFuture(std::string label, F computation) : label_(std::move(label)), inner_(std::move(computation)) {}
    RecoverableFuture(RecoverableFuture&&) noexcept = default;
    RecoverableFuture& operator=(RecoverableFuture&&) = delete;
    RecoverableFuture(const RecoverableFuture&) = delete;
    RecoverableFuture& operator=(const RecoverableFuture&) = delete;
    ~RecoverableFuture() {
        if (!inner_) return;
        push_guard_context(label_);
        inner_.reset();
        pop_guard_context();
    }

    // Runs the computation to its end; a panic becomes the error text.
    auto run() -> typename detail::GuardedResult<std::invoke_result_t<F>>::type {
        auto out = run_guarded(label_, [this]() -> std::invoke_result_t<F> {
            if (!inner_) base::panic("recoverable future polled after completion");
            return (*inner_)();
        });
        inner_.reset();
        return out;
    }

    const std::string& label() const { return label_; }

private:
    std::string label_;
    std::optional<F> inner_;
};

template <class F>
RecoverableFuture<F> guard_future(std::string label, F computation) {
    return RecoverableFuture<F>(std::move(label), std::move(computation));
}

// Logs the poisoning warning once and clears the mark; the caller gets the
// value as the panicking holder left it.
void log_poisoned_lock(std::string_view label);

template <class T>
typename base::PoisonMutex<T>::Guard lock_recovering(base::PoisonMutex<T>& mutex, std::string_view label) {
    auto locked = mutex.lock();
    if (locked.poisoned) {
        log_poisoned_lock(label);
        mutex.clear_poison();
    }
    return std::move(locked.guard);
}

// The first step of the hook: logs a panic under a label and runs the
// previous hook; false when no label is in place.
bool log_recoverable_panic(const base::PanicInfo& info, const base::PanicHook& previous);

// Installs the process-wide hook; the hook it replaces runs last.
void install_panic_hook(std::function<void()> fatal_cleanup = {});

}  // namespace tovrane
