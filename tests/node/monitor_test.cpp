// The process monitor, the clean-up and the watchdog on real children.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/console.h"
#include "node_test_support.h"
#include "src/node/process_cleanup.h"
#include "src/node/slots.h"
#include "src/node/status.h"
#include "src/node/timings.h"
#include "src/node/watchdog.h"

namespace tovrane::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test puts a real child into the NODE_PROCESS slot, which the monitor, the clean-up and the
// watchdog share, and then runs one or more of them against it by pid. The other slots and flags
// are global too, so a test sets those it depends on.
class NodeMonitor : public ::testing::Test {
protected:
    // The timings are global; setting the monitor interval before each test also undoes the ten
    // minutes or 20ms that a test below chooses for itself.
    void SetUp() override {
        timings().monitor_interval = 50ms;
        timings().watchdog_interval = 50ms;
    }

    // A child in NODE_PROCESS whose standard error goes to `capture`.
    pid_t store_child(const std::string& script, const std::optional<fs::path>& capture) {
        platform::Command cmd("/bin/sh");
        // The child leads a process group apart from the test's own. Scripts that use "exec sleep"
        // replace the shell, so the stored pid is that of the sleeper itself and a kill leaves no
        // grandchild behind.
        cmd.arg("-c").arg(script).own_process_group();
        if (capture) {
            cmd.standard_error(platform::Stdio::file(
                platform::UniqueFd(::open(capture->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))));
        }
        auto child = platform::spawn(std::move(cmd));
        EXPECT_TRUE(child) << child.error();
        // The pid is read before the child is moved into the slot; callers keep it to name the
        // child once the slot has changed.
        const pid_t pid = child->id();
        *NODE_PROCESS().lock().guard = std::move(*child);
        return pid;
    }

    testing::TempHome home_;
};

TEST_F(NodeMonitor, ExitBeforeReadinessKeepsCodeAndStderrForTheStart) {
    const fs::path capture = home_.dir() / "capture.log";
    // Writes 25 lines, five more than the console is expected to show.
    const pid_t pid = store_child("i=1; while [ $i -le 25 ]; do echo line$i >&2; i=$((i+1)); done; exit 1", capture);
    auto handle = std::make_shared<testing::RecordingHandle>();
    store_app_handle(handle);
    base::console::Capture console;
    // The monitor runs on this thread and returns once the child has ended, so the checks below
    // see its final state.
    ASSERT_TRUE(monitor_node_process("node process monitor thread", capture, pid));

    EXPECT_EQ(console.out_lines().at(0).rfind("⚠️  Node.js process exited with status: 1", 0), 0u);
    const auto err = console.err_lines();
    ASSERT_EQ(err.size(), 23u);  // the frame, 20 lines, the frame, the code
    EXPECT_EQ(err[0], "═══ Node.js stderr ═══");
    EXPECT_EQ(err[1], "  line1");
    // The console shows the first 20 lines, while the stored tail checked below still holds
    // line25.
    EXPECT_EQ(err[20], "  line20");
    EXPECT_EQ(err[21], "═════════════════════");
    EXPECT_EQ(err[22], "Exit code: 1");
    // The server was never ready, so its end is no crash to report to the pages; code and tail are
    // left in the slots with the pid they belong to.
    EXPECT_TRUE(handle->events().empty());
    EXPECT_FALSE(fs::exists(capture));
    auto code = *NODE_EXIT_CODE().lock().guard;
    ASSERT_TRUE(code);
    EXPECT_EQ(code->pid, pid);
    EXPECT_EQ(code->code, 1);
    auto tail = *NODE_STDERR_TAIL().lock().guard;
    ASSERT_TRUE(tail && tail->text);
    EXPECT_EQ(tail->pid, pid);
    EXPECT_NE(tail->text->find("line25"), std::string::npos);
}

TEST_F(NodeMonitor, DeathAfterReadinessIsReportedAsACrashOnce) {
    const pid_t pid = store_child("exec sleep 30", std::nullopt);
    auto handle = std::make_shared<testing::RecordingHandle>();
    store_app_handle(handle);
    // Readiness is what turns the same kind of exit into a crash report.
    SERVER_READY = true;
    ASSERT_TRUE(platform::kill_pid(pid, SIGKILL));
    base::console::Capture console;
    ASSERT_TRUE(monitor_node_process("node process monitor thread", std::nullopt, pid));
    EXPECT_FALSE(SERVER_READY.load());
    ASSERT_EQ(handle->events().size(), 1u);
    // A child ended by a signal is given the code 128 plus the signal number: 128 + 9 for SIGKILL.
    EXPECT_EQ(handle->events()[0].payload["error_message"], "Server crashed with exit code: 137");
    // Without a capture file the slot is still filled, but with no text.
    EXPECT_FALSE((*NODE_STDERR_TAIL().lock().guard)->text.has_value());
}

// The death is seen when it happens, not at the next look: until then the
// server origin would keep its rights and the windows their pages while
// anyone may take the port.
TEST_F(NodeMonitor, ADeathTakesTheServersTrustAtOnce) {
    // Far longer than the 60 seconds waited below, so a monitor that only looked at each interval
    // would fail the test.
    timings().monitor_interval = std::chrono::minutes(10);
    const pid_t pid = store_child("exec sleep 30", std::nullopt);
    store_app_handle(std::make_shared<testing::RecordingHandle>());
    SERVER_READY = true;
    note_listener_confirmed(true);
    ASSERT_TRUE(server_trusted());
    std::thread monitor([pid] { (void)monitor_node_process("node process monitor thread", std::nullopt, pid); });
    base::console::Capture console;
    ASSERT_TRUE(platform::kill_pid(pid, SIGKILL));
    // The waiting is done on this thread while the monitor runs on its own, since only a change of
    // trust during the run shows that the death was noticed.
    if (!testing::wait_until([] { return !server_trusted(); }, 60000ms)) {
        // Joining could block for ten minutes, and destroying a joinable thread ends the whole
        // program. The lambda copies the pid, so the detached thread refers to nothing in this
        // frame.
        monitor.detach();  // asleep until its next look
        FAIL() << "the death was not seen";
    }
    monitor.join();
    EXPECT_FALSE(SERVER_READY.load());
    EXPECT_EQ(console.out_lines().at(0).rfind("⚠️  Node.js process exited with status: 137", 0), 0u);
}

// Times the thread `tid` of this process gave up the processor.
long voluntary_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    // The file could not be opened or lacks the row; the caller's check that the first count is
    // not negative catches this.
    return -1;
}

// The monitor sleeps while its child runs instead of looking every
// interval, and still sees the end.
TEST_F(NodeMonitor, ARunningChildLeavesTheMonitorAsleep) {
    timings().monitor_interval = 20ms;
    const pid_t pid = store_child("exec sleep 30", std::nullopt);
    std::atomic<pid_t> tid{0};
    std::thread monitor([&] {
        // The id must be taken on the monitor's own thread; the atomic hands it to the test, with
        // 0 meaning not started yet.
        tid = ::gettid();
        (void)monitor_node_process("node process monitor thread", std::nullopt, pid);
    });
    ASSERT_TRUE(testing::wait_until([&] { return tid.load() != 0; }, 30000ms));
    // Lets the switches of the monitor's start pass before the first count.
    std::this_thread::sleep_for(100ms);
    const long before = voluntary_switches(tid);
    std::this_thread::sleep_for(500ms);  // 25 intervals
    const long after = voluntary_switches(tid);
    base::console::Capture console;
    ASSERT_TRUE(platform::kill_pid(pid, SIGKILL));
    monitor.join();
    EXPECT_GE(before, 0);
    // Looking at every interval would cost about 500 / 20 = 25 switches; two leave room for a
    // stray wake-up.
    EXPECT_LE(after - before, 2);
    EXPECT_EQ(console.out_lines().at(0).rfind("⚠️  Node.js process exited with status: 137", 0), 0u);
    cleanup_node_process();
}

TEST_F(NodeMonitor, CleanupTakesTheChildAndTheMonitorLetsGo) {
    const fs::path capture = home_.dir() / "capture.log";
    const pid_t pid = store_child("echo early >&2; exec sleep 30", capture);
    // Waits until the child has written, so the clean-up is sure to find text in the capture.
    ASSERT_TRUE(testing::wait_until([&] { return !testing::read_file(capture).empty(); }, 30000ms));
    std::thread monitor([&] { (void)monitor_node_process("node process monitor thread", capture, pid); });
    base::console::Capture console;
    // Runs while the monitor is watching. The clean-up empties the slot, and the monitor returns
    // without reporting an exit, so the join below can finish.
    cleanup_node_process();
    monitor.join();
    EXPECT_FALSE(platform::pid_alive(pid));
    EXPECT_FALSE(NODE_PROCESS().lock().guard->has_value());
    EXPECT_TRUE(console.contains("🔨 Terminating Node.js process via handle (PID: " + std::to_string(pid) + ")..."));
    EXPECT_TRUE(console.contains("🔨 Terminating Node.js process via PID (" + std::to_string(pid) + ")..."));
    EXPECT_EQ(console.out_lines().back(), "✅ Cleanup completed");
    EXPECT_FALSE(console.contains("exited with status"));
    auto displaced = *DISPLACED_STARTUP_STDERR().lock().guard;
    ASSERT_TRUE(displaced);
    // The text outlives the capture file, without the newline that echo wrote.
    EXPECT_EQ(displaced->text, "early");
    EXPECT_FALSE(fs::exists(capture));
}

TEST_F(NodeMonitor, OnlyOneCleanupRunsAtATime) {
    base::console::Capture console;
    // Stands in for a clean-up running elsewhere; both entry points must return after a single
    // line.
    CLEANUP_IN_PROGRESS = true;
    cleanup_node_process();
    cleanup_node_process_from_panic_hook();
    EXPECT_EQ(console.out_lines(), (std::vector<std::string>{"🧹 Cleanup already in progress, skipping...",
                                                              "🧹 Cleanup already in progress, skipping panic-hook cleanup..."}));
    CLEANUP_IN_PROGRESS = false;
    cleanup_node_process();
    EXPECT_EQ(console.out_lines().back(), "✅ Cleanup completed");
    // A finished clean-up releases the flag; otherwise every later one would be skipped.
    EXPECT_FALSE(CLEANUP_IN_PROGRESS.load());
}

TEST_F(NodeMonitor, PanicHookCleanupGivesUpOnABusyLock) {
    const pid_t pid = store_child("exec sleep 30", std::nullopt);
    base::console::Capture console;
    {
        // The lock is held until after the join, so a hook that waited for it without limit would
        // hang the test here.
        auto held = NODE_PROCESS().lock();
        std::thread hook([] { cleanup_node_process_from_panic_hook(); });
        hook.join();
    }
    EXPECT_TRUE(console.contains("⚠️  Skipping Node.js handle cleanup during panic; handle lock stayed busy"));
    EXPECT_EQ(console.out_lines().back(), "✅ Panic-hook cleanup completed");
    // Giving up on the handle still releases the flag, which lets the second call run and end the
    // child now that the lock is free.
    EXPECT_FALSE(CLEANUP_IN_PROGRESS.load());
    cleanup_node_process_from_panic_hook();
    EXPECT_TRUE(testing::wait_until([&] { return !platform::pid_alive(pid); }, 30000ms));
}

TEST_F(NodeMonitor, WatchdogLeavesAnotherChildAndTheStartGuardAlone) {
    store_child("exec sleep 30", std::nullopt);
    STARTUP_IN_PROGRESS = true;
    base::console::Capture console;
    // The number is not the pid of the stored child, so the watchdog has nothing of its own to
    // watch and returns without touching the slot or the start flag.
    ASSERT_TRUE(watch_node_process("node watchdog thread", 12345678));
    EXPECT_TRUE(console.lines().empty());
    EXPECT_TRUE(STARTUP_IN_PROGRESS.load());
    EXPECT_TRUE(NODE_PROCESS().lock().guard->has_value());
    // Ends the sleeper, which the watchdog rightly left running.
    cleanup_node_process();
}

}  // namespace
}  // namespace tovrane::node
