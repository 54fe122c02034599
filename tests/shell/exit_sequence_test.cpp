/*
 * Checks the shutdown of background services against a real HTTP server on loopback, and the
 * restart of the program with real child processes. The shutdown keeps its progress in two global
 * flags, which are reset before each test because the sequence runs once per process. The server
 * must be listening before the code under test sends its request, and must be gone before another
 * one can take the fixed port. What happened is read from the captured console lines, the recorded
 * requests, and the files that the child or a failed start leaves behind.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/console.h"
#include "src/exit_sequence.h"
#include "src/update/relaunch.h"
#include "tests/shell/temp_profile.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stand-in for the web application's server on its fixed port (each test
// runs in a network namespace of its own).
class SchedulerServer {
public:
    explicit SchedulerServer(int status, std::chrono::milliseconds delay = 0ms) {
        server_.Post(SCHEDULER_STOP_PATH, [this, status, delay](const httplib::Request& req, httplib::Response& res) {
            {
                // The handler runs on a server thread while the test reads the list. The lock ends
                // before the delay, so requests() is not held up, and a request is recorded even
                // if its client gives up waiting.
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
            }
            std::this_thread::sleep_for(delay);
            res.status = status;
            res.set_content("{\"stopped\":true}", "application/json");
        });
        EXPECT_TRUE(server_.bind_to_port("127.0.0.1", 3416));
        // The port is bound before the thread starts, and the constructor returns once the server
        // is running, so a test can send its request at once.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~SchedulerServer() {
        // Makes listen_after_bind return; without it the join would wait forever. After this the
        // port is free for the next server.
        server_.stop();
        thread_.join();
    }
    std::vector<httplib::Request> requests() {
        // Returns a copy made under the lock, so the caller can inspect it while the server goes
        // on.
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<httplib::Request> requests_;
};

class Shutdown : public ::testing::Test {
protected:
    void SetUp() override {
        // A flag left set by an earlier test would make the next shutdown skip its whole sequence.
        SHUTDOWN_STARTED.store(false);
        SHUTDOWN_COMPLETE.store(false);
    }
};

TEST_F(Shutdown, NormalSequenceAsksTheSchedulerToStopOnce) {
    SchedulerServer server(200);
    base::console::Capture console;
    shutdown_background_services(false);
    EXPECT_EQ(console.out_lines(), (std::vector<std::string>{
                                       "📴 Shutting down background services...",
                                       "📴 Releasing power management resources...",
                                       "📴 Stopping scheduler...",
                                       "✅ Local scheduler stopped via API",
                                       "📴 Cleaning up Node.js process...",
                                       "📴 Background service shutdown complete.",
                                   }));
    EXPECT_TRUE(console.err_lines().empty());
    EXPECT_TRUE(SHUTDOWN_STARTED.load());
    EXPECT_TRUE(SHUTDOWN_COMPLETE.load());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // Written out and not taken from SCHEDULER_STOP_PATH: the server registers that constant, so a
    // changed path would otherwise pass unnoticed.
    EXPECT_EQ(requests[0].path, "/api/scheduled-jobs/internal/scheduler");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_FALSE(requests[0].has_header("Content-Type"));

    // Every later call only marks the shutdown complete.
    SHUTDOWN_COMPLETE.store(false);
    shutdown_background_services(false);
    EXPECT_TRUE(SHUTDOWN_COMPLETE.load());
    EXPECT_EQ(console.out_lines().size(), 6u);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Shutdown, FastSequenceSendsNoRequest) {
    // A server that would answer, so a request sent by mistake is recorded and not lost in a
    // failed connection.
    SchedulerServer server(200);
    base::console::Capture console;
    shutdown_background_services(true);
    EXPECT_EQ(console.out_lines(), (std::vector<std::string>{
                                       "📴 Shutting down background services...",
                                       "📴 Releasing power management resources...",
                                       "📴 Skipping scheduler stop; terminating the sidecar directly.",
                                       "📴 Cleaning up Node.js process...",
                                       "📴 Background service shutdown complete.",
                                   }));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(SHUTDOWN_COMPLETE.load());
}

// Each case has its own block, because the server's destructor must free the port before the next
// case; the second one needs it closed.
TEST_F(Shutdown, SchedulerStopOutcomes) {
    {
        SchedulerServer server(404);
        base::console::Capture console;
        stop_local_scheduler();
        // An answer with an error status is printed as a warning, apart from the case where no
        // answer comes at all.
        EXPECT_EQ(console.out_lines(), std::vector<std::string>{"⚠️ Scheduler stop returned status: 404"});
    }
    {
        base::console::Capture console;  // nobody listens
        stop_local_scheduler();
        const auto lines = console.out_lines();
        ASSERT_EQ(lines.size(), 1u);
        // Finding the text at position 0 means the line starts with it. The reason after the colon
        // is left open.
        EXPECT_EQ(lines[0].rfind("⚠️ Failed to stop scheduler via API: error sending request for url "
                                 "(http://127.0.0.1:3416/api/scheduled-jobs/internal/scheduler): ",
                                 0),
                  0u)
            << lines[0];
    }
    {
        // The server answers after 800 ms and the client gives up after 300 ms. A time below 700
        // ms therefore shows that the limit ended the call, not the late answer.
        SchedulerServer server(200, 800ms);
        base::console::Capture console;
        const auto start = Clock::now();
        stop_local_scheduler(300ms);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 700ms);
        const auto lines = console.out_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Failed to stop scheduler via API"), std::string::npos);
        EXPECT_NE(lines[0].find("timed out"), std::string::npos) << lines[0];
    }
}

TEST_F(Shutdown, ProxyFromTheEnvironmentIsNotUsedForLoopback) {
    ::setenv("http_proxy", "http://127.0.0.1:9/", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9/", 1);
    // The proxy address leads to a different port than this server's, so the success line can
    // appear just if the request went directly. It also shows that 204 counts as success, like
    // 200.
    SchedulerServer server(204);
    base::console::Capture console;
    stop_local_scheduler();
    EXPECT_EQ(console.out_lines(), std::vector<std::string>{"✅ Local scheduler stopped via API"});
}

class Relaunch : public testing::TempProfileTest {
protected:
    // Where a failed start is stored; after a successful one it must not exist.
    fs::path record() const { return data_dir() / "update_relaunch_error.json"; }
};

TEST_F(Relaunch, StartsTheProgramDetachedWithNothingOfOurs) {
    // A descriptor that a careless start would hand on.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the standard streams, which would say nothing about a leak.
    ASSERT_GE(leaked, 3);
    const fs::path out = dir_ / "report";
    const fs::path script = dir_ / "program";
    // The script reports its argument count, whether the descriptor is open in its own process,
    // and whether its process group equals its process id. The report is renamed into place when
    // complete, so the waiting test cannot read half of it. If the group check fails, the braces
    // end with a failure status, mv does not run, and no report appears at all.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ echo \"args:$#\"; "
                          << "[ -e /proc/$$/fd/" << leaked << " ] && echo leaked || echo clean; "
                          << "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = \"$$\" ] && echo own-group; "
                          << "} > " << out << ".tmp && mv " << out << ".tmp " << out << "\n";
    // The stream above was a temporary, so the script is already written and closed. It still
    // needs the execute permission.
    fs::permissions(script, fs::perms::owner_all);

    base::console::Capture console;
    // The descriptor must still be open during this call, or there would be nothing to hand on.
    update::relaunch_executable(script.string());
    ::close(leaked);
    EXPECT_TRUE(console.lines().empty());
    // The child runs on its own and is not waited for, so the test polls for its report, for at
    // most five seconds.
    const auto deadline = Clock::now() + 5s;
    while (!fs::exists(out) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(testing::read_text(out), "args:0\nclean\nown-group\n");
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(Relaunch, AFailedStartIsPrintedAndStoredForTheNextRun) {
    // One start fails in the system, for a file that does not exist; the other has no path to
    // start and gets a message of its own.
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
        auto stored = update::consume_relaunch_error();
        // Stops here if nothing was stored, because the next line dereferences the result. The
        // stored text is the bare reason, without the "Relaunch failed" prefix of the printed
        // line.
        ASSERT_TRUE(stored);
        EXPECT_EQ((*stored)["error"], c.error);
    }
}

}  // namespace
}  // namespace tovrane
