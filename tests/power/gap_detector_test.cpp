// The wake-from-sleep gap detector with a wall clock the test sets and a
// real HTTP server on loopback standing in for the local server; each test
// in a network namespace of its own, so another user's program can hold
// the server port.
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/json.h"
#include "src/node/port.h"
#include "src/power/gap_detector.h"
#include "tests/support/foreign_listener.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using tovrane::power::GapDetectorSettings;
using tovrane::power::run_gap_cycle;

// Records what the detector posts. The handler runs on the HTTP library's threads while the test
// reads from its own, so the mutex guards both lists and the accessors return copies. The
// constructor returns once the server is running, and a test can post to port() straight away.
class ReportServer {
public:
    explicit ReportServer(int status = 200) {
        // The handler keeps a pointer to this object, so the server must stay at one address for
        // as long as it runs. The status is sent after the request is recorded, which lets a test
        // see the body even for a 404.
        server_.Post("/api/native/power/internal", [this, status](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            bodies_.push_back(req.body);
            types_.push_back(req.get_header_value("Content-Type"));
            res.status = status;
        });
        // Binding happens here and not on the thread, so the port is known before the constructor
        // goes on. The system picks a free one, and tests need not agree on a number.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        EXPECT_TRUE(test_support::wait_until([this] { return server_.is_running(); }, std::chrono::seconds(30), std::chrono::milliseconds(1)));
    }
    ~ReportServer() {
        // stop() makes listen_after_bind return, without which join() would wait for good. The
        // join also has to come before the members go, since a handler may still be using the
        // mutex and the lists.
        server_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    std::vector<std::string> types() {
        std::lock_guard lock(mutex_);
        return types_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> bodies_;
    std::vector<std::string> types_;
};

// Two readings `gap` apart around a pause that takes no time.
GapDetectorSettings with_gap(Clock::time_point before, Clock::duration gap) {
    GapDetectorSettings s;
    // The readings and the index are shared pointers because the settings are passed around by
    // copy; copies then advance the same index.
    auto readings = std::make_shared<std::vector<Clock::time_point>>(
        std::vector<Clock::time_point>{before, before + gap});
    auto next = std::make_shared<std::size_t>(0);
    // The index wraps after two, so one settings object can serve several cycles: readings 0 and 1
    // for the first, then 0 and 1 again.
    s.now = [readings, next] { return (*readings)[(*next)++ % 2]; };
    // Returns at once and checks the length asked for, so a cycle takes no real time although the
    // readings lie far apart.
    s.sleep = [](std::chrono::milliseconds d) { EXPECT_EQ(d, 30s); };
    s.server_is_ours = [] { return true; };
    return s;
}

// The odd 123 ms would vanish if a stamp were cut to whole seconds, so the expected bodies show
// that milliseconds are kept.
const Clock::time_point kBefore = Clock::time_point(std::chrono::milliseconds(1'765'000'000'123));

TEST(GapDetector, AGapOfMoreThanNinetySecondsIsReportedOnce) {
    ReportServer server;
    base::console::Capture console;
    // The extra 456789 ns are less than a millisecond and must not appear in the stamps or in the
    // printed gap.
    run_gap_cycle(server.port(), with_gap(kBefore, 150s + 456789ns));

    ASSERT_EQ(server.bodies().size(), 1U);
    EXPECT_EQ(server.types(), (std::vector<std::string>{"application/json"}));
    // The stamp is the second reading in milliseconds: 1765000000123 + 150000 = 1765000150123. The
    // start of the sleep is the first reading plus the 30 s pause, 1765000030123. The body is
    // compared as text, so key order and spacing count as well.
    const std::string expected_after = std::to_string(1'765'000'000'123 + 150'000);
    EXPECT_EQ(server.bodies()[0], R"({"event":"did-wake","timestampMs":)" + expected_after +
                                      R"(,"sleepStartMs":1765000030123})");
    const auto event = *base::json::parse(server.bodies()[0]);
    // The time asleep is the gap without the detector's own pause: 150 s - 30 s = 120 s.
    EXPECT_EQ(event["timestampMs"].get<std::uint64_t>() - event["sleepStartMs"].get<std::uint64_t>(), 120000U);
    EXPECT_EQ(console.out_lines(), (std::vector<std::string>{"🔋 Wake-from-sleep detected (gap of 150s)",
                                                             "✅ Power event 'did-wake' reported to Node"}));
}

// Whoever else holds the port hears nothing of our wakes.
TEST(GapDetector, AWakeGoesOnlyToOurOwnServer) {
    ReportServer server;
    base::console::Capture console;
    auto settings = with_gap(kBefore, 150s);
    settings.server_is_ours = [] { return false; };
    run_gap_cycle(server.port(), settings);
    // An empty function counts as "not ours", so settings that lack the check send nothing.
    settings.server_is_ours = nullptr;
    run_gap_cycle(server.port(), settings);
    EXPECT_TRUE(server.bodies().empty());
    EXPECT_THAT(console.out_lines(),
                testing::Contains("⚠️ Power event 'did-wake' not reported: the server port is not held by our server"));
}

// Another user's program that holds the server port hears nothing of our
// wakes: not when the port is judged, nor when it took the port after the
// judgement (the connection's other end is then another user's socket).
TEST(GapDetector, AnotherUsersListenerOnTheServerPortHearsNoWake) {
    test_support::ForeignListener foreign;
    // Skips with the helper's own reason where such a listener cannot be set up.
    if (auto why = foreign.unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(foreign.wait_listening(std::chrono::seconds(10)));
    base::console::Capture console;
    auto settings = with_gap(kBefore, 150s);
    // The first cycle asks the real judgement, which has to refuse the foreign holder before a
    // connection is made.
    settings.server_is_ours = [] {
        return tovrane::node::server_port_holder() == tovrane::node::PortHolder::OurServer;
    };
    run_gap_cycle(3416, settings);
    // The second cycle forces the judgement to pass, which leaves the check on the connection's
    // other end as the thing that must hold the report back.
    settings.server_is_ours = [] { return true; };
    run_gap_cycle(3416, settings);
    EXPECT_THAT(console.out_lines(),
                testing::Contains("⚠️ Power event 'did-wake' not reported: the server port is not held by our server"));
    EXPECT_THAT(console.out_lines(),
                testing::Contains(testing::HasSubstr(
                    "⚠️ Failed to report power event 'did-wake': the server's socket belongs to another user (uid ")));
    EXPECT_TRUE(foreign.requests().empty());
}

TEST(GapDetector, NinetySecondsOrAClockSetBackIsNoWake) {
    ReportServer server;
    base::console::Capture console;
    // The limit is exclusive: a gap of exactly 90 s is an ordinary cycle.
    run_gap_cycle(server.port(), with_gap(kBefore, 90s));
    run_gap_cycle(server.port(), with_gap(kBefore, -10s));
    // A clock set back by more than the limit tells a signed comparison from one on the size of
    // the gap, which would take 200 s for a wake.
    run_gap_cycle(server.port(), with_gap(kBefore, -200s));
    EXPECT_TRUE(server.bodies().empty());
    EXPECT_TRUE(console.out_lines().empty());

    // The comparison uses the full resolution and the message whole seconds, so 90 s + 100 ns
    // counts as a wake and is still printed as 90s.
    run_gap_cycle(server.port(), with_gap(kBefore, 90s + 100ns));
    EXPECT_EQ(server.bodies().size(), 1U);
    EXPECT_THAT(console.out_lines(), testing::Contains("🔋 Wake-from-sleep detected (gap of 90s)"));
}

TEST(GapDetector, AnswersOutside200AndAServerThatIsDownArePrinted) {
    {
        ReportServer server(404);
        base::console::Capture console;
        run_gap_cycle(server.port(), with_gap(kBefore, 150s));
        EXPECT_THAT(console.out_lines(),
                    testing::Contains("⚠️ Power event 'did-wake' report returned status: 404 Not Found"));
    }
    // The port comes from a server that is destroyed at the end of the block, so it is a valid
    // number on which that server no longer listens.
    std::uint16_t closed_port = 0;
    {
        ReportServer gone;
        closed_port = gone.port();
    }
    base::console::Capture console;
    run_gap_cycle(closed_port, with_gap(kBefore, 150s));
    run_gap_cycle(closed_port, with_gap(kBefore, 150s));
    const auto lines = console.out_lines();
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_THAT(lines[1], testing::StartsWith("⚠️ Failed to report power event 'did-wake': "));
    EXPECT_THAT(lines[3], testing::StartsWith("⚠️ Failed to report power event 'did-wake': "));
}

TEST(GapDetector, MillisecondsAreTruncatedAndNeverBefore1970) {
    // 1999999 ns is 1.999999 ms and gives 1, not 2. A time before 1970 gives 0, as the unsigned
    // result would otherwise wrap to a huge stamp.
    EXPECT_EQ(tovrane::power::unix_millis(Clock::time_point(1999999ns)), 1U);
    EXPECT_EQ(tovrane::power::unix_millis(Clock::time_point(-5s)), 0U);
}

}  // namespace
