/*
 * Turns an exception that escapes labelled work into a log record and an error text, and decides
 * in the process-wide hook whether a panic is recoverable or fatal. Labels sit on a per-thread
 * stack, and the hook takes a non-empty stack as the sign that a guard further up will catch the
 * panic. A label therefore has to stay pushed until the hook has run.
 */
#include "src/core/panic_guard.h"

#include <memory>
#include <vector>

#include "base/console.h"
#include "base/log.h"

namespace tovrane {
namespace {

// One stack per thread: a label does not cover work handed to another thread. Nested guards add to
// it, and the innermost label is the one reported.
thread_local std::vector<std::string> GUARD_CONTEXT_STACK;

}  // namespace

void push_guard_context(std::string_view label) { GUARD_CONTEXT_STACK.emplace_back(label); }

void pop_guard_context() {
    if (!GUARD_CONTEXT_STACK.empty()) GUARD_CONTEXT_STACK.pop_back();
}

std::optional<std::string> current_guard_context() {
    if (GUARD_CONTEXT_STACK.empty()) return std::nullopt;
    return GUARD_CONTEXT_STACK.back();
}

std::string panic_payload_to_error(const std::exception_ptr& payload, std::string_view label) {
    const base::PanicInfo info = base::describe_exception(payload).info;
    const std::string message = info.message ? *info.message : "unknown panic";
    base::log::error(PANIC_GUARD_TARGET, "[panic] {}: {}", label, message);
    return fmt::format("{} failed unexpectedly: {}", label, message);
}

namespace detail {
std::string convert_in_flight(std::string_view label) {
    const std::exception_ptr payload = std::current_exception();
    // The label is still on the stack here, so a foreign exception is judged
    // recoverable like one raised through base::panic.
    if (base::describe_exception(payload).hook_pending) base::run_panic_hook(base::describe_exception(payload).info);
    // When the work throws, the pops in `run_guarded` are skipped, so the label is taken off here
    // to keep pushes and pops paired.
    pop_guard_context();
    return panic_payload_to_error(payload, label);
}
}  // namespace detail

void log_poisoned_lock(std::string_view label) {
    base::log::warn(PANIC_GUARD_TARGET,
                    "[panic_guard] Mutex poisoned during {}; recovering inner state to keep the app responsive.",
                    label);
}

bool log_recoverable_panic(const base::PanicInfo& info, const base::PanicHook& previous) {
    const auto label = current_guard_context();
    if (!label) return false;
    base::log::error(PANIC_GUARD_TARGET, "[panic] Recoverable panic in {} at {}: {}", *label, info.location,
                     info.message ? *info.message : "unknown panic");
    if (previous) previous(info);
    return true;
}

void install_panic_hook(std::function<void()> fatal_cleanup) {
    // The previous hook is known only once the swap returns, yet the new hook has to call it; the
    // shared slot lets the lambda be built first and filled afterwards.
    auto previous = std::make_shared<base::PanicHook>();
    *previous = base::take_and_set_panic_hook([previous, fatal_cleanup = std::move(fatal_cleanup)](const base::PanicInfo& info) {
        // A labelled panic ends here, so `fatal_cleanup` runs only when the panicking thread has
        // no label in place.
        if (log_recoverable_panic(info, *previous)) return;
        const std::string message = info.message ? *info.message : "Unknown panic";
        base::console::errf("📴 PANIC: {} at {}", message, info.location);
        if (fatal_cleanup) fatal_cleanup();
        base::log::error(PANIC_GUARD_TARGET, "[panic] Fatal panic at {}: {}", info.location, message);
        if (*previous) (*previous)(info);
    });
}

}  // namespace tovrane
