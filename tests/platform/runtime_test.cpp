/*
 * Hands closures to a runtime and judges the outcome by what comes back over one-shot channels.
 * Blocking jobs go to a pool whose threads start on demand and end when idle, while spawn takes
 * ordinary tasks that report through a sender they carry. The 30 s limits only bound a failing
 * run; a passing one goes on as soon as the value or the close arrives.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "platform/process/runtime.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingWorkAnswersThroughTheChannel) {
    platform::Runtime rt({.task_threads = 2, .max_blocking_threads = 8, .blocking_idle = 100ms});
    auto rx = rt.spawn_blocking([] { return 41 + 1; });
    auto got = rx.recv_for(30s);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), 42);
}

TEST(Runtime, BlockingPoolGrowsSoWaitersDoNotStarve) {
    platform::Runtime rt({.task_threads = 1, .max_blocking_threads = 8, .blocking_idle = 100ms});
    // The first job waits for the second: with a pool that did not grow this
    // would never finish.
    auto [tx, rx] = base::oneshot<int>();
    auto shared_rx = std::make_shared<base::OneShotReceiver<int>>(std::move(rx));
    auto first = rt.spawn_blocking([shared_rx] { return shared_rx->recv_for(30s).ok(); });
    auto shared_tx = std::make_shared<base::OneShotSender<int>>(std::move(tx));
    auto second = rt.spawn_blocking([shared_tx] { return shared_tx->send(1); });
    auto a = first.recv_for(30s);
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a.value());
}

TEST(Runtime, AJobThatThrowsClosesItsChannelAndTheRuntimeGoesOn) {
    // The silent hook keeps the expected throw out of the test output; the previous one goes back
    // at the end for later tests.
    auto previous = base::take_and_set_panic_hook([](const base::PanicInfo&) {});
    platform::Runtime rt({.task_threads = 1, .max_blocking_threads = 2, .blocking_idle = 100ms});
    auto bad = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    // A throwing job has no value to send, so its receiver sees a closed channel.
    EXPECT_TRUE(bad.recv_for(30s).closed());
    std::atomic<int> ran{0};
    auto [tx, rx] = base::oneshot<int>();
    auto sender = std::make_shared<base::OneShotSender<int>>(std::move(tx));
    rt.spawn([&ran, sender] {
        ++ran;
        sender->send(1);
    });
    EXPECT_TRUE(rx.recv_for(30s).ok());
    // The increment comes before the send, so a received value means it is already done.
    EXPECT_EQ(ran.load(), 1);
    base::take_and_set_panic_hook(previous);
}

TEST(Runtime, IdleBlockingThreadsEnd) {
    platform::Runtime rt({.task_threads = 1, .max_blocking_threads = 4, .blocking_idle = 50ms});
    auto rx = rt.spawn_blocking([] { return 1; });
    ASSERT_TRUE(rx.recv_for(30s).ok());
    EXPECT_TRUE(test_support::wait_until([&] { return rt.blocking_threads() == 0; }, 30s, 10ms));
}

}  // namespace
