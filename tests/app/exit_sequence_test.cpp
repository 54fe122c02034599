/*
 * Runs the exit path of the desktop program against a real server process on port 3416 and checks
 * what was printed, which requests the server heard and which exit codes were asked for. The
 * process under test keeps its state in globals: the two shutdown flags, the usage flush flag, the
 * page generation and the slot holding the server child. The fixtures clear the flags before a
 * test, because a shutdown runs its sequence just once until they are reset. Held exits go on in
 * the background after the call returns, so those tests poll a recorder for the exit code before
 * they look at the output. The last tests start a small shell script as the relaunched program and
 * read the report it writes.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "platform/process/process.h"
#include "platform/net/tcp_stream.h"
#include "src/app/exit_sequence.h"
#include "src/app/page_generation.h"
#include "src/node/slots.h"
#include "src/update/relaunch.h"
#include "tests/support/emit_recorder.h"
#include "tests/support/foreign_listener.h"
#include "tests/support/stand_in_recording.h"
#include "tests/support/temp_profile.h"
#include "tests/support/wait.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stand-in for the web application's server, as a process of its own on
// the fixed port (each test runs in a network namespace of its own). It sits
// where a start puts the server child, unless it is a `stray`: a process of
// ours that no start made.
class SchedulerServer {
public:
    // Returns once the port accepts a connection, or after 30 s without one. The probe only
    // connects and sends no request, so it leaves no line in the record that the tests compare
    // exactly.
    explicit SchedulerServer(int status, std::chrono::milliseconds delay = 0ms, bool stray = false) {
        char tmpl[] = "/tmp/tovrane-scheduler-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        platform::Command command(std::string(TOVRANE_BUILD_DIR) + "/tests/scheduler_stand_in");
        command.args({std::to_string(status), std::to_string(delay.count()), record().string()});
        auto child = platform::spawn(std::move(command));
        EXPECT_TRUE(child) << child.error();
        // After a failed start pid_ stays -1 and both holders stay untouched, so the destructor
        // finds nothing to end.
        if (!child) return;
        pid_ = child->id();
        // A stray is kept here and never enters the global slot, which is how the shutdown comes
        // to see no server child of its own.
        if (stray) {
            stray_.emplace(std::move(*child));
        } else {
            *node::NODE_PROCESS().lock().guard = std::move(*child);
        }
        (void)test_support::wait_until([] { return platform::TcpStream::connect_loopback(3416).ok(); }, 30s, 10ms);
    }
    // Ends the server if the test did not. A shutdown that already took the child out of the slot
    // leaves nothing to kill here.
    ~SchedulerServer() {
        std::optional<platform::Child> child = std::move(stray_);
        {
            // The inner block drops the lock before the kill and the wait, so the slot is not held
            // while the child ends.
            auto slot = node::NODE_PROCESS().lock();
            // The id is compared because the slot may be empty or hold some other child by now;
            // the exchange leaves it empty for the next test.
            if (*slot.guard && (*slot.guard)->id() == pid_) child = std::exchange(*slot.guard, std::nullopt);
        }
        if (child) {
            (void)child->kill();
            (void)child->wait();
        }
        // Comes after the wait, when the child can no longer write into the folder.
        fs::remove_all(dir_);
    }
    // Reads the record afresh on each call. It lives in a file and not in the server, so it can
    // still be read after the shutdown has killed the process, until this object goes.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::istringstream in(testing::read_text(record()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    pid_t pid() const { return pid_; }
    bool alive() const { return platform::pid_alive(pid_); }

private:
    fs::path record() const { return dir_ / "requests"; }
    fs::path dir_;
    pid_t pid_ = -1;
    std::optional<platform::Child> stray_;
};

// The lines of `all` that begin with one of the shutdown sequence's marks, in
// order (the Node.js clean-up prints lines of its own in between).
std::vector<std::string> sequence_lines(const std::vector<std::string>& all) {
    // Lines that mention the scheduler anywhere are kept too, not only those starting with the
    // mark: "✅ Local scheduler stopped via API" passes by that second test, while "🔨 Terminating
    // Node.js process via handle" is dropped.
    std::vector<std::string> out;
    for (const auto& line : all) {
        if (line.rfind("📴", 0) == 0 || line.find("scheduler") != std::string::npos ||
            line.find("Scheduler") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

class Shutdown : public ::testing::Test {
protected:
    // Both flags are global to the process. With SHUTDOWN_STARTED left set by an earlier run, the
    // next shutdown would only mark itself complete and print nothing.
    void SetUp() override {
        SHUTDOWN_STARTED.store(false);
        SHUTDOWN_COMPLETE.store(false);
    }
};

constexpr const char* kRecording = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A recording some page started; the exit stops it, whichever page that was.
void start_recording(test_support::StandInRuntime& media) {
    // Raised once before the start and once after it: from generation 5 the recording starts under
    // 6 and the exit happens under 7, so the recording belongs to a page that is no longer the
    // current one.
    PAGE_GENERATION.fetch_add(1);
    const auto started = media.start(kRecording);
    ASSERT_TRUE(started.ok());
    PAGE_GENERATION.fetch_add(1);
    // Shows the recording is still running, so that a later true must come from the shutdown.
    ASSERT_EQ(test_support::StandInRuntime::exited(kRecording), false);
}

TEST_F(Shutdown, NormalSequenceStopsTheSchedulerOnceThenTheServer) {
    SchedulerServer server(200);
    test_support::StandInRuntime media;
    start_recording(media);
    // Capturing begins after the server and the recording are up, which keeps anything printed by
    // their start out of the compared lines.
    base::console::Capture console;
    shutdown_background_services(false);
    EXPECT_EQ(sequence_lines(console.out_lines()), (std::vector<std::string>{
                                                       "📴 Shutting down background services...",
                                                       "📴 Releasing power management resources...",
                                                       "📴 Stopping scheduler...",
                                                       "✅ Local scheduler stopped via API",
                                                       "📴 Cleaning up Node.js process...",
                                                       "📴 Background service shutdown complete.",
                                                   }));
    EXPECT_TRUE(console.contains("🔨 Terminating Node.js process via handle (PID: " + std::to_string(server.pid()) + ")..."));
    EXPECT_TRUE(SHUTDOWN_STARTED.load());
    EXPECT_TRUE(SHUTDOWN_COMPLETE.load());
    EXPECT_EQ(test_support::StandInRuntime::exited(kRecording), true);
    // Compares the whole list, so a second stop request would fail here as well.
    EXPECT_EQ(server.requests(), std::vector<std::string>{
                                     "POST /api/scheduled-jobs/internal/scheduler body=0 content-type=-"});
    // The port was freed: the server is gone.
    EXPECT_FALSE(server.alive());

    // Every later call only marks the shutdown complete.
    const auto printed = console.lines().size();
    // Only the complete flag is cleared. SHUTDOWN_STARTED stays set and sends the second call down
    // the short path.
    SHUTDOWN_COMPLETE.store(false);
    shutdown_background_services(false);
    EXPECT_TRUE(SHUTDOWN_COMPLETE.load());
    EXPECT_EQ(console.lines().size(), printed);
}

// The server is up and would answer, so an empty request list means that nothing was sent. The
// recording is stopped in the fast sequence as well.
TEST_F(Shutdown, FastSequenceSendsNoRequest) {
    SchedulerServer server(200);
    test_support::StandInRuntime media;
    start_recording(media);
    base::console::Capture console;
    shutdown_background_services(true);
    EXPECT_EQ(sequence_lines(console.out_lines()), (std::vector<std::string>{
                                                       "📴 Shutting down background services...",
                                                       "📴 Releasing power management resources...",
                                                       "📴 Skipping scheduler stop; terminating the sidecar directly.",
                                                       "📴 Cleaning up Node.js process...",
                                                       "📴 Background service shutdown complete.",
                                                   }));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(SHUTDOWN_COMPLETE.load());
    EXPECT_EQ(test_support::StandInRuntime::exited(kRecording), true);
}

// Only our own server child hears the scheduler stop: a process of ours
// that no start made, or another user's program on the port, gets nothing.
TEST_F(Shutdown, TheSchedulerStopGoesOnlyToOurServerChild) {
    {
        // Lives in a block of its own so that its destructor frees port 3416 before the foreign
        // listener needs it.
        SchedulerServer stray(200, 0ms, true);
        base::console::Capture console;
        shutdown_background_services(false);
        EXPECT_TRUE(console.contains("📴 Skipping scheduler stop; terminating the sidecar directly."));
        EXPECT_TRUE(stray.requests().empty());
    }
    // Called by hand because the shutdown above left SHUTDOWN_STARTED set; without the reset the
    // next one would print nothing and the check for the skip line would fail.
    SetUp();
    test_support::ForeignListener foreign;
    if (auto why = foreign.unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(foreign.wait_listening(10000ms));
    {
        base::console::Capture console;
        shutdown_background_services(false);
        EXPECT_TRUE(console.contains("📴 Skipping scheduler stop; terminating the sidecar directly."));
    }
    // Sent all the same, as when the port changed hands after the check:
    // the connection's other end is another user's socket, so not a byte
    // of the request goes out.
    base::console::Capture console;
    stop_local_scheduler();
    const auto lines = console.out_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The expected text stops at "uid " because the number after it depends on the machine.
    EXPECT_THAT(lines[0], ::testing::HasSubstr("⚠️ Failed to stop scheduler via API: error sending request for url "
                                               "(http://127.0.0.1:3416/api/scheduled-jobs/internal/scheduler): the "
                                               "server's socket belongs to another user (uid "));
    EXPECT_TRUE(foreign.requests().empty());
    // The shutdown and the direct stop must both leave the other user's process running.
    EXPECT_TRUE(foreign.alive());
}

// Whatever the server does, the stop returns normally and prints one line. The servers sit in
// blocks of their own, so the port is free again for the case where nobody listens.
TEST_F(Shutdown, SchedulerStopOutcomes) {
    {
        SchedulerServer server(404);
        base::console::Capture console;
        stop_local_scheduler();
        EXPECT_EQ(console.out_lines(), std::vector<std::string>{"⚠️ Scheduler stop returned status: 404"});
    }
    {
        base::console::Capture console;  // nobody listens
        stop_local_scheduler();
        const auto lines = console.out_lines();
        ASSERT_EQ(lines.size(), 1u);
        // Only the beginning is compared; the reason after the last colon comes from the failed
        // connection.
        EXPECT_EQ(lines[0].rfind("⚠️ Failed to stop scheduler via API: error sending request for url "
                                 "(http://127.0.0.1:3416/api/scheduled-jobs/internal/scheduler): ",
                                 0),
                  0u)
            << lines[0];
    }
    {
        // The answer comes after 800 ms and the limit is 300 ms. If the limit were ignored, the
        // 200 would arrive and the success line would be printed, which the text checks below
        // catch; the 3000 ms bound only leaves room for a slow machine.
        SchedulerServer server(200, 800ms);
        base::console::Capture console;
        const auto start = Clock::now();
        stop_local_scheduler(300ms);
        const auto took = Clock::now() - start;
        // The HTTP library's timer may end the request a fraction early.
        EXPECT_GE(took, 290ms);
        EXPECT_LT(took, 3000ms);
        const auto lines = console.out_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Failed to stop scheduler via API"), std::string::npos);
        EXPECT_NE(lines[0].find("timed out"), std::string::npos) << lines[0];
    }
}

TEST_F(Shutdown, ProxyFromTheEnvironmentIsNotUsedForLoopback) {
    ::setenv("http_proxy", "http://127.0.0.1:9/", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9/", 1);
    // Had the proxy been used, the request would have gone to port 9 and not to this server. The
    // 204 also shows that success is not limited to status 200.
    SchedulerServer server(204);
    base::console::Capture console;
    stop_local_scheduler();
    EXPECT_EQ(console.out_lines(), std::vector<std::string>{"✅ Local scheduler stopped via API"});
}

class HeldExit : public Shutdown {
protected:
    void SetUp() override {
        // GoogleTest calls only the overriding SetUp, so the base reset has to be called
        // explicitly.
        Shutdown::SetUp();
        USAGE_FLUSH_STARTED.store(false);
    }
    void TearDown() override {
        // Destroying a thread that is still joinable ends the whole process. Tests that start no
        // page thread skip the join.
        if (page_.joinable()) page_.join();
    }

    // How long after `start` the application was first asked to exit.
    std::optional<std::chrono::milliseconds> first_exit_after(Clock::time_point start) {
        // Polls every 5 ms, so the result is the moment the code was noticed, slightly after it
        // was recorded. Gives nullopt if no code arrives within 30 s.
        if (!test_support::wait_until([this] { return !app_->exit_codes().empty(); }, 30s, 5ms)) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

    std::shared_ptr<testing::EmitRecorder> app_ = std::make_shared<testing::EmitRecorder>();
    std::thread page_;
};

TEST_F(HeldExit, PagesFlushThenTheServicesStopThenTheExitPasses) {
    SchedulerServer server(200);
    // Plays the page: the answer comes from another thread, so the emit returns at once and the
    // wait for the flush really begins. It serves a single emit, since assigning over a running
    // thread would end the process.
    app_->on_emit([this](const testing::EmitRecorder::Emitted&) {
        page_ = std::thread([] {
            std::this_thread::sleep_for(300ms);
            confirm_usage_flush();
        });
    });
    base::console::Capture console;
    // A flush wait far longer than the page's answer, so that only the
    // confirmation ends it early however busy the machine.
    const ExitTimings timings{{10000ms}, {}};
    const auto start = Clock::now();
    // True means the exit is held back. The call does not wait for the flush; the exit code shows
    // up in the recorder later.
    EXPECT_TRUE(hold_exit_request(app_, timings));
    const auto exited = first_exit_after(start);
    ASSERT_TRUE(exited);
    // The page's 0.3 s and the shutdown, not the flush's wait.
    EXPECT_GE(*exited, 300ms);
    EXPECT_LT(*exited, 9000ms);
    EXPECT_EQ(app_->exit_codes(), std::vector<int>{0});

    const auto lines = console.out_lines();
    ASSERT_FALSE(lines.empty());
    // The order matters here: the confirmation comes before the first shutdown line, and the
    // shutdown is finished by the time the exit is asked for.
    EXPECT_EQ(lines.front(), "[usage_flush] Frontend confirmed flush");
    EXPECT_EQ(lines.back(), "📴 Background service shutdown complete.");
    EXPECT_EQ(server.requests().size(), 1u);

    // The repeated request passes, and the loop's end runs no second shutdown.
    EXPECT_FALSE(hold_exit_request(app_));
    const auto printed = console.lines().size();
    finish_exit(*app_);
    EXPECT_EQ(console.lines().size(), printed);
}

// No page answers here. The first request alone would wait the full 4000 ms, so an exit before
// 3500 ms can only come from the second request at 200 ms.
TEST_F(HeldExit, SecondQuitEndsWithoutWaitingForTheFlush) {
    SchedulerServer server(200);
    base::console::Capture console;
    const ExitTimings timings{{4000ms}, {}};
    const auto start = Clock::now();
    EXPECT_TRUE(hold_exit_request(app_, timings));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(hold_exit_request(app_, timings));
    const auto exited = first_exit_after(start);
    ASSERT_TRUE(exited);
    EXPECT_LT(*exited, 3500ms);
    EXPECT_TRUE(console.contains("📴 Background service shutdown complete."));
    EXPECT_FALSE(console.contains("[usage_flush] Timed out"));

    // The first worker, once its wait is over, only asks for the exit again.
    (void)test_support::wait_until([this] { return app_->exit_codes().size() >= 2; });
    // One code for each of the two requests, but a single emit and a single stop request: the
    // second quit neither asks the pages again nor repeats the shutdown.
    EXPECT_EQ(app_->exit_codes(), (std::vector<int>{0, 0}));
    EXPECT_EQ(app_->emitted().size(), 1u);
    EXPECT_EQ(server.requests().size(), 1u);
}

// With no earlier exit request, finish_exit has to do the shutdown itself. The loop is already
// ending, so it asks neither the pages to flush nor the application to exit.
TEST_F(HeldExit, LoopEndingWithoutTheSequenceRunsTheFastShutdown) {
    SchedulerServer server(200);
    base::console::Capture console;
    finish_exit(*app_);
    EXPECT_TRUE(console.contains("📴 Skipping scheduler stop; terminating the sidecar directly."));
    EXPECT_TRUE(SHUTDOWN_COMPLETE.load());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(app_->emitted().empty());
    EXPECT_TRUE(app_->exit_codes().empty());
}

TEST_F(HeldExit, TheRunEventCallbackHoldsExitsUntilTheShutdownHasRun) {
    SchedulerServer server(200);
    base::console::Capture console;
    const ExitTimings timings{{100ms}, {}};
    const auto exit_requested = [] {
        fw::RunEvent e;
        e.kind = fw::RunEvent::Kind::ExitRequested;
        e.code = 0;
        // The flag is shared, so the callback can set it through a const event and the test can
        // read the verdict afterwards.
        e.exit_prevented = std::make_shared<bool>(false);
        return e;
    };
    const auto first = exit_requested();
    on_run_event(app_, first, timings);
    EXPECT_TRUE(*first.exit_prevented);
    // Only the arrival of the exit matters here, not its time. Nobody confirms the flush, so the
    // worker goes on after 100 ms with the timeout line.
    ASSERT_TRUE(first_exit_after(Clock::now()));
    EXPECT_TRUE(console.contains("[usage_flush] Timed out waiting for frontend flush; proceeding"));
    EXPECT_TRUE(console.contains("📴 Background service shutdown complete."));

    // The worker's own request passes; other windows' ends change nothing.
    const auto second = exit_requested();
    on_run_event(app_, second, timings);
    EXPECT_FALSE(*second.exit_prevented);
    const auto generation = PAGE_GENERATION.load();
    fw::RunEvent overlay_gone;
    overlay_gone.kind = fw::RunEvent::Kind::WindowEvent;
    overlay_gone.label = "meeting-recording-overlay";
    overlay_gone.window_event.kind = fw::WindowEvent::Kind::Destroyed;
    on_run_event(app_, overlay_gone, timings);
    EXPECT_EQ(PAGE_GENERATION.load(), generation);

    // The loop's end runs no second shutdown and no relaunch was asked for.
    const auto printed = console.lines().size();
    fw::RunEvent exit;
    exit.kind = fw::RunEvent::Kind::Exit;
    on_run_event(app_, exit, timings);
    EXPECT_EQ(console.lines().size(), printed);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ExitRequest, PrintsAndAsksForCodeZero) {
    testing::EmitRecorder app;
    base::console::Capture console;
    request_app_exit(app);
    EXPECT_EQ(console.out_lines(), std::vector<std::string>{"📴 Exit requested"});
    EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
}

class Relaunch : public testing::TempProfileTest {
protected:
    fs::path record() const { return data_dir() / "update_relaunch_error.json"; }
};

TEST_F(Relaunch, StartsTheProgramDetachedWithNothingOfOurs) {
    // A descriptor that a careless start would hand on.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are the standard streams, which would say nothing about a leak. The file
    // is opened without O_CLOEXEC, so a plain fork and exec would pass it on.
    ASSERT_GE(leaked, 3);
    const fs::path out = dir_ / "report";
    const fs::path script = dir_ / "program";
    // Reports its argument count, whether the descriptor is open in it, and whether its process
    // group id equals its own pid. The report is written under another name and then moved, so
    // once it exists it is complete.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ echo \"args:$#\"; "
                          << "[ -e /proc/$$/fd/" << leaked << " ] && echo leaked || echo clean; "
                          << "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = \"$$\" ] && echo own-group; "
                          << "} > " << out << ".tmp && mv " << out << ".tmp " << out << "\n";
    // The script needs the execute bit, and its stream is already closed: Linux refuses to run a
    // file that is still open for writing.
    fs::permissions(script, fs::perms::owner_all);

    base::console::Capture console;
    update::relaunch_executable(script.string());
    ::close(leaked);
    // A start that works prints nothing and, as checked below, stores no error record.
    EXPECT_TRUE(console.lines().empty());
    (void)test_support::wait_until([&] { return fs::exists(out); });
    EXPECT_EQ(testing::read_text(out), "args:0\nclean\nown-group\n");
    EXPECT_FALSE(fs::exists(record()));
}

// Covers a path that does not exist, reported with the system's text for error 2, and an empty
// path, which has a message of its own. The stored error is the printed one without its prefix.
TEST_F(Relaunch, AFailedStartIsPrintedAndStoredForTheNextRun) {
    struct Case {
        std::string executable;
        std::string error;
    } cases[] = {
        {(dir_ / "missing").string(), "No such file or directory (os error 2)"},
        {"", "the running program's executable path is unknown"},
    };
    for (const auto& c : cases) {
        base::console::Capture console;
        update::relaunch_executable(c.executable);
        EXPECT_EQ(console.err_lines(), std::vector<std::string>{"⚠️  Relaunch failed: " + c.error});
        EXPECT_EQ(update::consume_relaunch_error()["error"], c.error);
    }
}

}  // namespace
}  // namespace tovrane
