/*
 * Checks how a panic or a foreign exception is turned into an error result, and what happens when
 * no guard is there to catch it. A guard puts its label on a stack, runs the work and takes the
 * label off again. The panic hook reads that label: with one it logs a recoverable panic, without
 * one it reports a fatal panic and cleans up the server child. The tests share the installed hook
 * and the NODE_PROCESS slot, and read the outcome through captured console and log output.
 */
#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/log.h"
#include "base/panic.h"
#include "platform/process/process.h"
#include "platform/process/thread.h"
#include "src/node/process_cleanup.h"
#include "src/node/slots.h"
#include "src/core/panic_guard.h"
#include "tests/support/wait.h"

namespace tovrane {
namespace {

using namespace std::chrono_literals;

// With position 0, rfind tests only the start of the text and does not search further.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class PanicGuard : public ::testing::Test {
protected:
    void SetUp() override { install_panic_hook(node::cleanup_node_process_from_panic_hook); }
};

TEST_F(PanicGuard, LabelledPanicBecomesTheCallsErrorAndIsLoggedInOrder) {
    base::log::Capture logs(spdlog::level::warn);
    // The return type is written out because the body never returns; without it the lambda would
    // be void.
    auto result = run_guarded("get_host_os", []() -> int { base::panic("boom"); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "get_host_os failed unexpectedly: boom");
    const auto messages = logs.messages();
    // Two messages for one panic: the hook logs first, with the source location, and the guard
    // then logs the label and text. The fatal check protects the two index reads.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(starts_with(messages[0], "[panic] Recoverable panic in get_host_os at "));
    EXPECT_NE(messages[0].find("panic_guard_test.cpp:"), std::string::npos);
    EXPECT_TRUE(messages[0].ends_with(": boom"));
    EXPECT_EQ(messages[1], "[panic] get_host_os: boom");
    EXPECT_FALSE(current_guard_context());
}

TEST_F(PanicGuard, ResultsPassThroughAndForeignExceptionsAreCaughtToo) {
    EXPECT_EQ(*run_guarded("a", [] { return 5; }), 5);
    // A returned error passes through unchanged, without the "failed unexpectedly" wording, which
    // is kept for work that threw. The result is also not nested: error() gives the plain text
    // directly.
    auto err = run_guarded("a", []() -> base::Result<int> { return base::err("plain error"); });
    EXPECT_EQ(err.error(), "plain error");
    base::log::Capture logs(spdlog::level::err);
    auto foreign = run_guarded("std", [] { throw std::out_of_range("index 3"); });
    EXPECT_EQ(foreign.error(), "std failed unexpectedly: index 3");
    // Judged recoverable: the label was still in place when it was reported.
    EXPECT_TRUE(starts_with(logs.messages().at(0), "[panic] Recoverable panic in std at "));
    // An int carries no text, so the message falls back to "unknown panic"; for a standard
    // exception the text comes from what().
    auto not_text = run_guarded("odd", [] { throw 42; });
    EXPECT_EQ(not_text.error(), "odd failed unexpectedly: unknown panic");
}

TEST_F(PanicGuard, NestedGuardsKeepTheOuterWorkGoing) {
    std::optional<std::string> seen_in_hook;
    auto outer = run_guarded("outer", [&] {
        auto inner = run_guarded("inner", []() -> int { base::panic("deep"); });
        // Read after the inner guard has ended but while the outer one still runs, so it must show
        // "outer". The inner panic removes only its own label, and the outer work goes on to
        // return 7.
        seen_in_hook = current_guard_context();
        EXPECT_EQ(inner.error(), "inner failed unexpectedly: deep");
        return 7;
    });
    EXPECT_EQ(*outer, 7);
    EXPECT_EQ(seen_in_hook, std::optional<std::string>("outer"));
    pop_guard_context();  // on an empty stack: nothing happens
    EXPECT_FALSE(current_guard_context());
}

TEST_F(PanicGuard, FatalPanicOnABareThreadStopsTheServerChild) {
    auto job = platform::Job::create();
    ASSERT_TRUE(job);
    platform::Command sleeper("sleep");
    // Long enough to outlast the wait at the end, so the child's exit must come from the cleanup
    // and not from sleep finishing.
    sleeper.arg("300");
    auto child = platform::spawn_in_job(std::move(sleeper), *job);
    ASSERT_TRUE(child);
    // The pid is copied before the child is moved into the slot. The lock taken there is released
    // at the end of that statement, which leaves the slot free for the hook.
    const pid_t pid = child->id();
    *node::NODE_PROCESS().lock().guard = std::move(*child);

    base::console::Capture console;
    base::log::Capture logs(spdlog::level::err);
    // No guard is active on this thread, so the hook treats the panic as fatal and runs the
    // cleanup.
    auto thread = platform::spawn_thread({"bare", 0}, [] { base::panic("fatal one"); });
    ASSERT_TRUE(thread);
    EXPECT_FALSE(thread->join());

    const auto err = console.err_lines();
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(starts_with(err[0], "📴 PANIC: fatal one at "));
    const auto out = console.out_lines();
    EXPECT_EQ(out.front(), "🧹 Cleaning up Node.js process from panic hook...");
    EXPECT_EQ(out.at(1), "🔨 Terminating Node.js process from panic hook (PID: " + std::to_string(pid) + ")...");
    EXPECT_EQ(out.back(), "✅ Panic-hook cleanup completed");
    EXPECT_TRUE(starts_with(logs.messages().at(0), "[panic] Fatal panic at "));
    // The default report of the previous hook comes last: its location line,
    // then the message.
    ASSERT_GE(err.size(), 2u);
    EXPECT_TRUE(starts_with(err[err.size() - 2], "thread 'bare' panicked at "));
    EXPECT_EQ(err.back(), "fatal one");
    // The cleanup also empties the slot, so no handle of the stopped process remains there.
    EXPECT_FALSE(node::NODE_PROCESS().lock().guard->has_value());

    // The process may take a moment to disappear after it was told to stop, so its pid is polled
    // every 10 ms for up to 30 s.
    EXPECT_TRUE(test_support::wait_until([&] { return !platform::pid_alive(pid); }, 30s, 10ms));
}

TEST_F(PanicGuard, FatalPanicWithoutTextAndWithABusySlot) {
    base::console::Capture console;
    // Held across the whole panic. The hook must give up on the busy lock and finish; if it waited
    // without limit, join below would never return.
    auto held = node::NODE_PROCESS().lock();
    auto thread = platform::spawn_thread({"bare", 0}, [] { throw 42; });
    ASSERT_TRUE(thread);
    thread->join();
    // Released only after the join, so the slot is certain to be busy while the hook runs.
    held.guard.unlock();
    const auto err = console.err_lines();
    EXPECT_TRUE(starts_with(err.at(0), "📴 PANIC: Unknown panic at "));
    EXPECT_EQ(err.at(1), "⚠️  Skipping Node.js handle cleanup during panic; handle lock stayed busy");
    EXPECT_TRUE(console.contains("✅ Panic-hook cleanup completed"));
}

TEST_F(PanicGuard, PoisonedLockIsTakenOverWithOneWarning) {
    base::PoisonMutex<int> mutex(1);
    auto result = run_guarded("writer", [&]() -> int {
        // The guard is destroyed while the panic unwinds the lambda, and that poisons the mutex.
        // The value 2 written before it is kept.
        auto guard = lock_recovering(mutex, "first access");
        *guard = 2;
        base::panic("midway");
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(mutex.is_poisoned());

    // Started after the panic, so the messages of the panic itself are not counted below.
    base::log::Capture logs(spdlog::level::warn);
    {
        auto guard = lock_recovering(mutex, "later access");
        EXPECT_EQ(*guard, 2);
    }
    { auto again = lock_recovering(mutex, "quiet access"); }
    const auto messages = logs.messages();
    // Two accesses but one message: the first one takes over the poisoned lock and warns, the
    // second adds nothing.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "[panic_guard] Mutex poisoned during later access; recovering inner state to keep the app responsive.");
}

TEST_F(PanicGuard, LockTakenWhileAlreadyUnwindingIsNotPoisoned) {
    base::PoisonMutex<int> mutex(0);
    struct LocksOnUnwind {
        base::PoisonMutex<int>& m;
        // Runs while the panic is already unwinding, so the lock is both taken and released with
        // an exception in flight. Only a panic that begins while the lock is held may poison it.
        ~LocksOnUnwind() { auto g = lock_recovering(m, "during unwind"); }
    };
    auto result = run_guarded("unwinding", [&]() -> int {
        LocksOnUnwind l{mutex};
        base::panic("x");
    });
    ASSERT_FALSE(result);
    EXPECT_FALSE(mutex.is_poisoned());
}

struct Probe {
    std::optional<std::string>* seen;
    Probe(std::optional<std::string>* s) : seen(s) {}
    // The moved-from probe gets a null pointer and stays silent. Otherwise the local probe,
    // destroyed after the future, would overwrite the recorded label with the context outside the
    // guard.
    Probe(Probe&& o) noexcept : seen(std::exchange(o.seen, nullptr)) {}
    ~Probe() {
        if (seen) *seen = current_guard_context();
    }
};

TEST_F(PanicGuard, GuardedFutures) {
    std::optional<std::string> released_under;
    {
        Probe probe(&released_under);
        // The future is never run. Leaving the block destroys it with the probe it captured, and
        // the label must be active during that release too.
        auto future = guard_future("check_for_update", [p = std::move(probe)] { return 1; });
    }
    EXPECT_EQ(released_under, std::optional<std::string>("check_for_update"));

    auto future = guard_future("print_pdf_from_url", [] { return 3; });
    EXPECT_EQ(*future.run(), 3);
    // A second run does not call the work again; it yields an error under the same label.
    auto again = future.run();
    EXPECT_EQ(again.error(), "print_pdf_from_url failed unexpectedly: recoverable future polled after completion");

    auto panicking = guard_future("pick_folder_dialog", []() -> base::Result<int> { base::panic("no dialog"); });
    EXPECT_EQ(panicking.run().error(), "pick_folder_dialog failed unexpectedly: no dialog");
}

}  // namespace
}  // namespace tovrane
