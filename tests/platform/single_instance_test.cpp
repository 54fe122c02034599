/*
 * Plays first and later program starts against each other, mostly within one process, through a
 * lock file and a Unix socket in a temporary folder. The start that gets the lock becomes the
 * primary and listens; a later one sends its arguments and working directory over the socket, and
 * the primary's callback stores them for the test to wait on. Some tests take the place of one
 * side with raw sockets, a bare lock, a forked child or changed owners, to reach states that two
 * well-behaved starts would not produce.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop/single_instance.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SecondStart;

// The claim callback captures this fixture, so a claim must not outlive it; claims held as locals
// of a test body end before TearDown removes the folder. The mutex guards the received list, which
// the callback may fill from another thread.
class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, since mkdtemp replaces the X's in place. A new folder for each
        // test keeps locks and sockets of one from reaching the next.
        char tmpl[] = "/tmp/tovrane-instance-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A first instance that records what later starts hand over.
    platform::InstanceClaim claim(const SecondStart& self = {{"tovrane"}, "/"},
                                  platform::SingleInstanceTimings timings = {}) {
        // The name is the same in each call, so a second call while the first claim lives acts as
        // a later start.
        auto claim = platform::claim_single_instance(
            "tovrane-test", self,
            [this](SecondStart s) {
                std::lock_guard lock(mutex_);
                received_.push_back(std::move(s));
                cv_.notify_all();
            },
            timings);
        EXPECT_TRUE(claim) << claim.error();
        return std::move(*claim);
    }

    // Returns a copy of what has arrived once there are count entries or the time is up, so
    // callers have to check the size. Asking for one entry and expecting none waits out the whole
    // time.
    std::vector<SecondStart> received(std::size_t count, std::chrono::milliseconds within = 5s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, within, [&] { return received_.size() >= count; });
        return received_;
    }

    fs::path socket_path() const { return dir_ / "tovrane-test.sock"; }

    // Sends raw bytes as a later start would and returns the reply.
    static std::string raw_exchange(const fs::path& socket, const std::string& message) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copy adds no terminator; the zeroed struct and the byte held back provide it.
        socket.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
        // Stays empty when the other side closes without answering. A failed connect gets its own
        // text, so it cannot pass for a dropped message.
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
            char buf[64];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
        } else {
            reply = "connect failed";
        }
        ::close(fd);
        return reply;
    }

    fs::path dir_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SecondStart> received_;
};

TEST_F(SingleInstance, LaterStartHandsItsCommandLineToTheFirst) {
    auto first = claim();
    ASSERT_FALSE(first.handed_over());
    EXPECT_EQ(first.primary->socket_path(), socket_path().string());
    struct stat st {};
    ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner may connect.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const SecondStart second{{"/usr/bin/tovrane", "tovrane://open?id=1", "ünïcode"}, "/var/tmp"};
    auto later = claim(second);
    EXPECT_TRUE(later.handed_over());
    // The message is evaluated only when the check fails, and then the optional holds a value.
    EXPECT_FALSE(later.handover_error) << *later.handover_error;
    auto got = received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, second.args);
    EXPECT_EQ(got[0].cwd, "/var/tmp");

    // Garbage is dropped without an answer and the first keeps listening.
    EXPECT_EQ(raw_exchange(socket_path(), "not json\n"), "");
    // Valid JSON, but an argument that is not a string is dropped like garbage.
    EXPECT_EQ(raw_exchange(socket_path(), R"({"args":[1],"cwd":"/"})" "\n"), "");
    // The same route with a well-formed message is answered and recorded. It makes the count 2,
    // which also shows that the two bad messages left no entry; the claim below makes it 3.
    EXPECT_EQ(raw_exchange(socket_path(), R"({"args":["a"],"cwd":"/x"})" "\n"), "ok\n");
    EXPECT_EQ(received(2).size(), 2u);
    EXPECT_TRUE(claim().handed_over());
    EXPECT_EQ(received(3).size(), 3u);
}

TEST_F(SingleInstance, ReleasedOrDeadFirstLeavesTheWayFree) {
    auto first = claim();
    ASSERT_FALSE(first.handed_over());
    // Gives up the name while the claim object still exists; the next claim is ended by destroying
    // its primary instead.
    first.primary->release();
    EXPECT_FALSE(fs::exists(socket_path()));
    auto next = claim();
    ASSERT_FALSE(next.handed_over());
    next.primary.reset();

    // A socket file left by a first instance that died: nobody holds the
    // lock, so the next start takes over the name.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_path().string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    // Bind creates the socket file and close does not remove it, which leaves a name with no
    // listener behind it.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    auto after_crash = claim();
    EXPECT_FALSE(after_crash.handed_over());
    EXPECT_TRUE(after_crash.primary);
}

TEST_F(SingleInstance, LockHolderThatNeverListensIsReported) {
    const int lock = ::open((dir_ / "tovrane-test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Holds the lock with no socket beside it, so a later start can neither become first nor
    // connect.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    // The first timing is how long a start keeps trying, here 200 ms, so the failure may not be
    // reported sooner.
    auto later = claim({{"tovrane"}, "/"}, {200ms, 20ms, 500ms});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // True although nothing was delivered: it says this start is not the first, and the error
    // tells that the hand-over failed.
    EXPECT_TRUE(later.handed_over());
    ASSERT_TRUE(later.handover_error);
    EXPECT_EQ(*later.handover_error, "the running instance did not answer on " + socket_path().string());

    // A holder that goes away during the wait: the start becomes the first.
    std::thread holder([lock] {
        std::this_thread::sleep_for(100ms);
        ::close(lock);
    });
    // The lock frees when the holder closes its descriptor after 100 ms, far inside the 30 s
    // allowed, so the waiting start has to notice it and take over.
    auto taken = claim({{"tovrane"}, "/"}, {30000ms, 20ms, 500ms});
    holder.join();
    EXPECT_FALSE(taken.handed_over());
}

TEST_F(SingleInstance, HandOverFromAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto first = claim();
    ASSERT_FALSE(first.handed_over());
    // Open the way on the file system, so only the peer check stands.
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(socket_path(), fs::perms::all);
    // The child leaves through _exit to skip the test program's own cleanup. It exits with 0 for
    // no reply, 1 for any reply and 2 if it could not change user. A failed connect also counts as
    // a reply, so 0 means the socket was reached and the request went unanswered.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setuid(65534) != 0) ::_exit(2);
        const std::string reply = raw_exchange(socket_path(), R"({"args":["evil"],"cwd":"/"})" "\n");
        ::_exit(reply.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(received(1, 300ms).empty());
}

TEST_F(SingleInstance, PrivateFolderInTheCacheWithoutRuntimeDir) {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    const fs::path expected = dir_ / "cache" / "tovrane-test";
    auto dir = platform::instance_dir("tovrane-test");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, expected.string());
    // Owner access alone, mode 0700.
    EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);
    auto first = claim();
    EXPECT_FALSE(first.handed_over());
    first.primary.reset();

    // A folder of ours that others could enter is closed again; a link in
    // its place is not followed.
    fs::permissions(expected, fs::perms::all);
    ASSERT_TRUE(platform::instance_dir("tovrane-test"));
    EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::remove_all(expected);
    // The link leads to a folder we own, so ownership cannot be the reason for the refusal.
    fs::create_directory_symlink(dir_, expected);
    EXPECT_FALSE(platform::instance_dir("tovrane-test"));
    EXPECT_FALSE(platform::claim_single_instance("tovrane-test", {}, [](SecondStart) {}));
    fs::remove(expected);

    // Without any home folder: a private folder in the temporary folder,
    // refused when someone else made it first.
    ::unsetenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // Copied before HOME is changed, as setenv may invalidate the pointer from getenv.
    const std::string saved = home ? home : "";
    ::setenv("HOME", "", 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    // The name ends in the effective user id, so users sharing a temporary folder get different
    // ones; for root it is tovrane-test-0.
    const fs::path in_temp = dir_ / ("tovrane-test-" + std::to_string(::geteuid()));
    auto fallback = platform::instance_dir("tovrane-test");
    EXPECT_EQ(fallback.value_or(""), in_temp.string());
    if (::geteuid() == 0) {
        // The call above created this folder as ours; giving it away imitates another user having
        // made it first.
        ASSERT_EQ(::chown(in_temp.c_str(), 65534, 65534), 0);
        auto taken = platform::instance_dir("tovrane-test");
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), in_temp.string() + ": the folder belongs to another user");
    }
    ::setenv("HOME", saved.c_str(), 1);
    ::unsetenv("TMPDIR");
}

// A claim place prepared by someone else is refused: another user's
// runtime folder or lock file, a link as the lock.
TEST_F(SingleInstance, AClaimPlaceNotOursIsRefused) {
    const fs::path lock = dir_ / "tovrane-test.lock";
    // The target does not exist, so following the link while creating the lock would make it
    // appear.
    fs::create_symlink(dir_ / "target", lock);
    auto linked = platform::claim_single_instance("tovrane-test", {}, [](SecondStart) {});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "open " + lock.string() + ": Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(fs::exists(dir_ / "target"));
    fs::remove(lock);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    { std::ofstream(lock) << ""; }
    // Root can open the file whoever owns it, so the refusal has to come from the owner check.
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    auto foreign_lock = platform::claim_single_instance("tovrane-test", {}, [](SecondStart) {});
    ASSERT_FALSE(foreign_lock);
    EXPECT_EQ(foreign_lock.error(), lock.string() + ": the file belongs to another user");
    // With the foreign lock gone, the folder's owner is the only thing left to object to.
    fs::remove(lock);
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    auto foreign_dir = platform::claim_single_instance("tovrane-test", {}, [](SecondStart) {});
    ASSERT_FALSE(foreign_dir);
    EXPECT_EQ(foreign_dir.error(), dir_.string() + ": the folder belongs to another user");
}

// A local client that trickles bytes gets no more than the exchange limit,
// so a real hand-over behind it still gets through.
TEST_F(SingleInstance, ASlowPeerCannotHoldUpTheNextHandOver) {
    // The third timing limits one exchange, here to 400 ms.
    auto first = claim({{"tovrane"}, "/"}, {5000ms, 50ms, 400ms});
    ASSERT_FALSE(first.handed_over());
    const int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_path().string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    test_support::StopSignal stop;
    std::thread trickle([&] {
        // One byte every 100 ms until the test is done with it.
        do {
            // Once the first instance drops the connection, send fails, and MSG_NOSIGNAL turns
            // that into an error return instead of a fatal SIGPIPE.
            if (::send(slow, "{", 1, MSG_NOSIGNAL) != 1) break;
        } while (!stop.wait_for(100ms));
    });
    // Gives the first instance time to take up the slow connection before the real start arrives.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    auto later = claim({{"tovrane", "second"}, "/"}, {5000ms, 50ms, 2000ms});
    EXPECT_TRUE(later.handed_over());
    EXPECT_FALSE(later.handover_error) << *later.handover_error;
    // The slow exchange should be cut about 350 ms after the clock starts. Bytes come every 100
    // ms, so a limit that began anew with each byte would never run out, and the hand-over would
    // miss the 1500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(received(1).size(), 1u);
    // Raise comes before join so the loop ends, and the socket is closed after it so the thread
    // never sends on a closed descriptor.
    stop.raise();
    trickle.join();
    ::close(slow);
}

}  // namespace
