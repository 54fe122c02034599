// Capture sessions read from a private PulseAudio daemon with real record
// clients, and the failures of a missing or silent server.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/capture_sessions.h"
#include "platform/files/fd.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using platform::CaptureSession;
using test_support::PulseDaemon;

// Lists real recording streams by starting a private PulseAudio daemon for each test and pointing
// the process at it through PULSE_SERVER. Copies of a recording client, named after known
// programs, supply the streams whose source, path and pid are compared. Clients connect in their
// own time, so listings are polled until they settle. Later tests stop or restart the daemon, or
// put a silent socket in its place, to check reconnecting, error texts and the time limit.
class CaptureSessions : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_support::neutral_temp_dir();
        daemon_.emplace(dir_ / "pulse");
        // A fatal failure here keeps the test body from running, so no test goes on to some other
        // server. PULSE_SERVER is set anew each time because some tests change or unset it.
        ASSERT_TRUE(daemon_->start());
        ::setenv("PULSE_SERVER", daemon_->server().c_str(), 1);
    }
    void TearDown() override {
        // The daemon goes first because it works inside the folder removed next.
        daemon_.reset();
        fs::remove_all(dir_);
    }

    // Enumerates until `count` sessions are listed (clients take a moment
    // to connect).
    std::vector<CaptureSession> sessions_once(std::size_t count) {
        std::vector<CaptureSession> last;
        bool failed = false;
        (void)test_support::wait_until(
            [&] {
                auto listed = platform::enumerate_capture_sessions();
                EXPECT_TRUE(listed) << (listed ? "" : listed.error().text());
                failed = !listed;
                // Ends the wait at once, since polling is meant for clients that are slow to
                // appear and not for errors. The caller then gets an empty list.
                if (failed) return true;
                last = std::move(*listed);
                // With a count of 0 the first successful listing is enough. If the time runs out,
                // the last and possibly shorter list is returned, and the caller's size check
                // reports it.
                return last.size() >= count;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50));
        if (failed) return {};
        return last;
    }

    fs::path dir_;
    std::optional<PulseDaemon> daemon_;
};

TEST_F(CaptureSessions, RunningRecordStreamsAreListedUnderTheirSourceInSourceOrder) {
    // The daemon already has sources, but a source nobody records from gives no session.
    EXPECT_TRUE(sessions_once(0).empty());

    // The listing reports the client's executable, so the name of the copy decides which program
    // it appears to be.
    PulseDaemon::copy_pacat(dir_ / "bin" / "zoom");
    PulseDaemon::copy_pacat(dir_ / "bin" / "discord");
    fs::copy_file(TOVRANE_BUILD_DIR "/tests/corked_recorder", dir_ / "bin" / "slack");
    // A corked stream is paused. It is connected to the same source as zoom and must still be
    // missing from the list.
    auto corked = daemon_->record_corked(dir_ / "bin" / "slack", "testmic");
    // Started before discord but expected after it, so an order by start time would fail.
    auto zoom = daemon_->record(dir_ / "bin" / "zoom", "testmic");
    auto discord = daemon_->record(dir_ / "bin" / "discord", "micsink.monitor");

    const auto sessions = sessions_once(2);
    ASSERT_EQ(sessions.size(), 2u);
    // The null sink's monitor comes before "testmic" in the server's list.
    const auto expect = [](const CaptureSession& s, const std::string& source, const fs::path& path,
                           const std::string& name, pid_t pid) {
        EXPECT_EQ(s.source, source);
        EXPECT_EQ(s.process_path, path.string());
        // Both identity fields are expected to hold the executable's bare file name.
        EXPECT_EQ(s.second_identity, name);
        EXPECT_EQ(s.third_identity, name);
        EXPECT_EQ(s.pid, static_cast<std::uint32_t>(pid));
        EXPECT_FALSE(s.first_skip_flag);
        EXPECT_FALSE(s.second_skip_flag);
    };
    expect(sessions[0], "micsink.monitor", dir_ / "bin" / "discord", "discord", discord.id());
    expect(sessions[1], "testmic", dir_ / "bin" / "zoom", "zoom", zoom.id());

    // A client that has ended is gone at the next call.
    ASSERT_TRUE(zoom.kill());
    ASSERT_TRUE(zoom.wait());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<CaptureSession> after;
    // The server may list the killed client until it notices the closed connection, so the shorter
    // list gets up to five seconds to appear.
    do {
        after = *platform::enumerate_capture_sessions();
    } while (after.size() != 1 && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].source, "micsink.monitor");
    (void)corked.kill();
    (void)discord.kill();
}

// The clients of this program the server lists (under its executable's
// name).
int own_clients(const std::string& server) {
    // In the short list the client's program is the last tab-separated column, so the leading tab
    // and the newline match the whole name and not a part of a longer one. pactl is a client too,
    // but is listed under its own name.
    const std::string own_name = std::string("\t") + program_invocation_short_name + "\n";
    const std::string command = "/usr/bin/pactl --server=" + server + " list clients short";
    FILE* out = ::popen(command.c_str(), "r");
    // Negative, so a command that could not be started is not taken for zero clients.
    if (out == nullptr) return -1;
    int count = 0;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        if (std::string(line).find(own_name) != std::string::npos) ++count;
    }
    ::pclose(out);
    return count;
}

// A reader asked every few seconds stays connected in between, and a server
// that restarted meanwhile costs it no failed listing.
TEST_F(CaptureSessions, AReaderKeepsOneConnectionAndMakesItAnewAfterTheServerRestarts) {
    platform::CaptureSessionReader reader;
    PulseDaemon::copy_pacat(dir_ / "bin" / "zoom");
    auto zoom = daemon_->record(dir_ / "bin" / "zoom", "testmic");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    base::Result<std::vector<CaptureSession>> listed = std::vector<CaptureSession>{};
    do {
        listed = reader.enumerate();
        // A recorder that has not connected yet only makes the list shorter, so a failed listing
        // ends the test instead of being retried.
        ASSERT_TRUE(listed) << listed.error();
    } while (listed->size() != 1 && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(listed->size(), 1u);
    ASSERT_TRUE(reader.enumerate());
    // Several listings have been made by now. One connection for each would show up here as a
    // higher count.
    EXPECT_EQ(own_clients(daemon_->server()), 1);

    (void)zoom.kill();
    (void)zoom.wait();
    // The recorder was ended and reaped first, so the restarted daemon has no streams. The reader
    // still holds its connection to the old daemon and has to replace it within the next call.
    daemon_->stop();
    ASSERT_TRUE(daemon_->start());
    auto after = reader.enumerate();
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after->empty());
    EXPECT_EQ(own_clients(daemon_->server()), 1);

    // Without a server the listing fails, and the next one after the server
    // is back succeeds.
    daemon_->stop();
    auto gone = reader.enumerate();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "MMDeviceEnumerator unavailable: Connection refused (0x00000006)");
    ASSERT_TRUE(daemon_->start());
    EXPECT_TRUE(reader.enumerate());
}

TEST_F(CaptureSessions, ProcessImagePathIsTheExecutableOrAbsent) {
    // The expected value is the kernel's own link to the running executable.
    EXPECT_EQ(platform::process_image_path(static_cast<std::uint32_t>(::getpid())),
              fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(platform::process_image_path(0), std::nullopt);
    // Linux pids stay below 4194304 (2 to the power of 22), so this number cannot belong to a
    // process.
    EXPECT_EQ(platform::process_image_path(4194305), std::nullopt);  // beyond the pid range
}

TEST_F(CaptureSessions, NoServerIsTheConnectionStepsFailure) {
    // PULSE_SERVER still names the stopped daemon's address, so the attempt is refused there and
    // no other server is tried.
    daemon_->stop();
    auto gone = platform::enumerate_capture_sessions();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "MMDeviceEnumerator unavailable: Connection refused (0x00000006)");

    // Without PULSE_SERVER the user's runtime socket is asked.
    const fs::path runtime = dir_ / "runtime", home = dir_ / "home";
    // Both folders are new and empty: there is no socket to find, and no settings in the real home
    // can name another server.
    fs::create_directories(runtime);
    fs::create_directories(home);
    // A runtime folder has to be accessible to its owner alone (mode 0700).
    fs::permissions(runtime, fs::perms::owner_all);
    ::unsetenv("PULSE_SERVER");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    auto missing = platform::enumerate_capture_sessions();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("MMDeviceEnumerator unavailable: ", 0), 0u) << missing.error();
}

TEST_F(CaptureSessions, AServerThatNeverAnswersIsBoundedByTheTimeLimit) {
    // A socket that accepts connections (in its backlog) but never speaks.
    platform::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / "silent").string();
    // copy adds no terminator. The zeroed struct and the one byte held back keep the path
    // terminated.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // accept is not called, yet the kernel completes the connection, so the client gets past
    // connecting and waits for a reply.
    ASSERT_EQ(::listen(silent.get(), 4), 0);
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);

    const auto started = std::chrono::steady_clock::now();
    auto outcome = platform::enumerate_capture_sessions({std::chrono::milliseconds(300)});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "MMDeviceEnumerator unavailable: Timeout (0x00000008)");
    // Leaves 1200ms beyond the 300ms limit for a busy machine.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

}  // namespace
