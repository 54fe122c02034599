// The one-shot runner on plain shell commands: budgets, closing streams,
// exit codes and the faults a test must inject.
#include <gtest/gtest.h>

#include <thread>

#include "base/os_error.h"
#include "meeting-media-host/utility/runner.h"
#include "platform/process/process.h"
#include "tests/meeting-media-host/support.h"

namespace media_host {
namespace {

using namespace std::chrono_literals;
using media_host_test::wait_until;
using media_host_test::read_text;
using media_host_test::TempDir;
using Seconds = std::chrono::duration<double>;

// The script is a single argument after "-c", so it can use redirections, background jobs and
// several commands.
platform::Command sh(const std::string& script) {
    platform::Command c("/bin/sh");
    c.arg("-c").arg(script);
    return c;
}

// The defaults suit a script that ends by itself: ten seconds, no lowered priority and no seams
// replaced.
MediaUtilityResult run(const std::string& script, std::chrono::nanoseconds budget = 10s, bool lower = false,
                       const MediaUtilityConfig& config = {}) {
    return run_media_utility(sh(script), budget, lower, config);
}

// Standard output may hold 65,536 bytes and standard error 8,192. One byte more ends the run. The
// sleeps keep the shell alive at that moment, which decides the text: an overflow found only after
// the exit is worded differently, as the next test shows.
TEST(MediaHostUtility, OutputBudgets) {
    const auto exact = run("head -c 65536 /dev/zero");
    ASSERT_TRUE(exact.ok()) << exact.error;
    EXPECT_EQ(exact.output, std::string(65536, '\0'));

    const auto keeps_running = run("head -c 65537 /dev/zero; sleep 30");
    EXPECT_EQ(keeps_running.error, "Media utility exceeded its time or output budget");

    const auto stderr_overflow = run("head -c 8193 /dev/zero >&2; sleep 30");
    EXPECT_EQ(stderr_overflow.error, "Media utility exceeded its time or output budget");
}

TEST(MediaHostUtility, OverflowSeenAfterTheExitIsTheOverflowText) {
    // An exit query that waits for the end makes the runner see the exit
    // before the reader's overflow, whatever the exit code.
    MediaUtilityConfig config;
    config.seams.try_wait = [](platform::Child& child) -> base::Result<std::optional<platform::ExitStatus>> {
        auto status = child.wait();
        if (!status) return base::err(status.error());
        return std::optional<platform::ExitStatus>(*status);
    };
    // None of these sleeps, as the replaced query would wait for it. The script with exit code 3
    // shows that the overflow is reported ahead of a failed exit.
    for (const char* script : {"head -c 65537 /dev/zero", "head -c 65537 /dev/zero; exit 3", "head -c 8193 /dev/zero >&2"}) {
        EXPECT_EQ(run_media_utility(sh(script), 10s, false, config).error, "Media utility output overflow") << script;
    }
}

TEST(MediaHostUtility, TimeBudget) {
    TempDir tmp;
    const auto t0 = std::chrono::steady_clock::now();
    platform::Command sleep("/bin/sleep");
    sleep.arg("30");
    const auto slow = run_media_utility(std::move(sleep), 1s, false);
    // The lower bound shows that the budget was granted in full, the upper one that the child was
    // ended and not waited for through its 30 seconds.
    const double took = Seconds(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(slow.error, "Media utility exceeded its time or output budget");
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 5.0);

    // A budget of zero is already used up, even for a script that exits at once.
    const auto zero = run("exit 0", 0s);
    EXPECT_EQ(zero.error, "Media utility exceeded its time or output budget");
}

TEST(MediaHostUtility, ExitCodesAndDiagnostics) {
    // Octal 377 is the byte 0xFF, which is not UTF-8 and is replaced by U+FFFD, three bytes long.
    // The error text is taken from standard error only; "out" does not appear in it.
    const auto failed = run("printf 'bad \\377 thing' >&2; echo out; exit 1");
    EXPECT_EQ(failed.error, "bad \xEF\xBF\xBD thing");
    // A failure may have an empty text, so success must be asked of ok() and not read from the
    // error being empty.
    const auto silent = run("exit 1");
    EXPECT_FALSE(silent.ok());
    EXPECT_EQ(silent.error, "");
    // On success the noise on standard error is dropped and does not turn into a warning.
    const auto ok = run("echo noise >&2; printf '{\"valid\":true}\\n'");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.output, "{\"valid\":true}\n");
    EXPECT_TRUE(ok.warnings.empty());
    const auto killed = run("kill -9 $$");
    EXPECT_FALSE(killed.ok());
}

TEST(MediaHostUtility, StreamsHeldByALeftoverProcess) {
    TempDir tmp;
    const std::string pid_file = tmp / "pid";
    const auto t0 = std::chrono::steady_clock::now();
    // The background sleep inherits both streams and holds them open after the shell has exited.
    // With both held, the error names the output. The script leaves the sleeper's pid in a file so
    // that its end can be checked.
    const auto out = run("sleep 97 & echo $! > " + pid_file + "; echo {}");
    EXPECT_EQ(out.error, "Media output did not close");
    // The runner gives the streams at least half a second to close before it gives up.
    EXPECT_GE(Seconds(std::chrono::steady_clock::now() - t0).count(), 0.5);
    const pid_t sleeper = std::stoi(read_text(pid_file));
    EXPECT_TRUE(wait_until([&] { return !platform::pid_alive(sleeper); }, 30s)) << "the job's close ends it";

    // Only standard error is still held this time, so the other text is expected.
    const auto err = run("sleep 97 >/dev/null & echo $! > " + pid_file + "; echo {}");
    EXPECT_EQ(err.error, "Media diagnostics did not close");
    const pid_t second = std::stoi(read_text(pid_file));
    EXPECT_TRUE(wait_until([&] { return !platform::pid_alive(second); }, 30s));
}

TEST(MediaHostUtility, InjectedFaults) {
    MediaUtilityConfig refused_nice;
    // Failing to lower the priority costs only a warning and the result stays good. Without the
    // request to lower it, the same seam leaves no trace.
    refused_nice.seams.set_nice = [](pid_t, int) -> base::Status { return base::err(base::os_error_text(EACCES)); };
    const auto lowered = run("echo {}", 10s, true, refused_nice);
    ASSERT_TRUE(lowered.ok());
    EXPECT_EQ(lowered.warnings, std::vector<std::string>{"priority_lower_failed: Permission denied (os error 13)"});
    EXPECT_TRUE(run("echo {}", 10s, false, refused_nice).warnings.empty());

    TempDir tmp;
    const std::string marker = tmp / "ran";
    MediaUtilityConfig no_job;
    no_job.seams.create_job = []() -> base::Result<platform::Job> { return base::err(base::os_error_text(ENOMEM)); };
    // The script would create the marker after 0.3 seconds. The pause below is longer than that,
    // so a child that had been left running would have given itself away.
    const auto unowned = run("sleep 0.3; touch " + marker, 10s, false, no_job);
    EXPECT_EQ(unowned.error, "Cannot own media utility: Cannot allocate memory (os error 12)");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the child was killed";

    MediaUtilityConfig no_threads;
    no_threads.seams.start_thread = [](platform::ThreadOptions, std::function<void()>) -> base::Result<platform::JoinHandle> {
        return base::err(base::os_error_text(EAGAIN));
    };
    // The marker can be used again, because the run before never created it.
    const auto unread = run("sleep 0.3; touch " + marker, 10s, false, no_threads);
    EXPECT_EQ(unread.error, "Resource temporarily unavailable (os error 11)");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(MediaHostUtility, HarnessPrintsTheOutcome) {
    // Through the harness, whose output is what the recording commands'
    // tests read too.
    media_host_test::HarnessRun harness({"utility", "5", "/bin/sh", "-c", "echo '{\"a\":1}'"});
    auto line = harness.next_line(30s);
    ASSERT_TRUE(line);
    // The line break that echo adds is part of the output and is kept.
    EXPECT_EQ((*line)["output"], "{\"a\":1}\n");
    EXPECT_EQ((*line)["warnings"], base::json::Json::array());
}

}  // namespace
}  // namespace media_host
