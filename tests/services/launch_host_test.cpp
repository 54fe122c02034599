// The browser launch endpoint over real loopback connections: the replies
// byte for byte, the refusals, the request rules, the folder checks and a
// detached start of a recording stand-in browser.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/net/tcp_stream.h"
#include "src/services/dedicated_browser.h"
#include "tests/support/wait.h"

namespace tovrane::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::wait_until;

const std::string kProfile = "0123456789abcdef0123456789abcdef";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything the host sends on `stream` until it closes.
std::string read_to_end(platform::TcpStream& stream) {
    (void)stream.set_read_timeout(30s);
    std::string answer;
    char buffer[512];
    for (auto n = stream.read(buffer, sizeof buffer); n && *n > 0; n = stream.read(buffer, sizeof buffer)) {
        answer.append(buffer, *n);
    }
    return answer;
}

// Sends `data` on a fresh connection and returns everything the host
// answers before it closes.
std::string round_trip(std::uint16_t port, const std::string& data) {
    auto stream = platform::TcpStream::connect_loopback(port);
    EXPECT_TRUE(stream);
    if (!stream) return "";
    if (!data.empty()) {
        EXPECT_TRUE(stream->write_all(data));
    }
    return read_to_end(*stream);
}

std::string reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " Result\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class LaunchHost : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("launch-host-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        state_ = (dir_ / "state").string();
        browser_ = dir_ / "fake-chrome";
        // Records its arguments and process id, then becomes a long sleeper
        // with the same id, so the test can look at the running process.
        std::ofstream(browser_) << "#!/bin/sh\n"
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                                   "echo $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\n"
                                   "exec sleep 60\n";
        fs::permissions(browser_, fs::perms::owner_all);
    }

    void TearDown() override {
        // A browser this test launched may still be starting: wait for it to
        // say who it is, end it and let the host's reaper collect it before
        // its folder goes.
        if (launched_) wait_until([&] { return browser_pid().has_value(); });
        if (auto pid = browser_pid()) {
            ::kill(*pid, SIGKILL);
            EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }));
        }
        fs::remove_all(dir_);
    }

    std::optional<pid_t> browser_pid() const {
        const auto text = read_file(browser_.string() + ".pid");
        if (text.empty()) return std::nullopt;
        return static_cast<pid_t>(std::stoi(text));
    }

    BrowserLaunchHost start(LaunchHostSettings settings = {}, std::chrono::milliseconds io_timeout = 300ms) {
        settings.timings.io_timeout = io_timeout;
        settings.launcher.chrome_names = {};
        settings.launcher.chrome_places = {browser_.string()};
        settings.launcher.edge_names = {};
        settings.launcher.edge_places = {(dir_ / "no-edge").string()};
        auto host = start_browser_launch_host(state_, settings);
        EXPECT_TRUE(host) << host.error();
        return *host;
    }

    std::string request(const BrowserLaunchHost& host, const std::string& body, const std::string& extra = "") {
        return "POST /launch HTTP/1.1\r\nHost: " + host.expected_host + "\r\nAuthorization: Bearer " + host.token +
               "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::string post(const BrowserLaunchHost& host, const std::string& body, const std::string& extra = "") {
        std::string answer = round_trip(host.port, request(host, body, extra));
        if (answer == reply(200, "{}")) launched_ = true;
        return answer;
    }

    std::string launch_body(const std::string& browser, const std::string& profile,
                            const std::string& port = "") {
        return R"({"browser":")" + browser + R"(","profileDirectory":")" + profile + "\"" +
               (port.empty() ? "" : R"(,"debuggingPort":)" + port) + "}";
    }

    fs::path dir_;
    std::string state_;
    fs::path browser_;
    bool launched_ = false;
};

TEST_F(LaunchHost, StartsOnLoopbackWithAFreshTokenAndMatchingPort) {
    const auto host = start();
    EXPECT_EQ(host.launch_url, "http://127.0.0.1:" + std::to_string(host.port) + "/launch");
    EXPECT_EQ(host.expected_host, "127.0.0.1:" + std::to_string(host.port));
    ASSERT_EQ(host.token.size(), 64u);
    EXPECT_EQ(host.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(start().token, host.token);

    // Another loopback address does not reach it: it listens on 127.0.0.1 only.
    platform::Command probe("/usr/bin/curl");
    probe.args({"-s", "-o", "/dev/null", "--max-time", "2", "http://127.0.0.2:" + std::to_string(host.port) + "/"})
        .standard_output(platform::Stdio::null())
        .standard_error(platform::Stdio::null());
    auto curl = platform::spawn(std::move(probe));
    ASSERT_TRUE(curl);
    EXPECT_EQ(curl->wait()->code, 7);  // could not connect

    EXPECT_EQ(start_browser_launch_host("relative/state").error(), "browser_profile_unavailable");
    EXPECT_EQ(start_browser_launch_host("").error(), "browser_profile_unavailable");
}

TEST_F(LaunchHost, LaunchStartsTheBrowserDetachedWithTheSevenArguments) {
    const auto host = start();
    const std::string profile = state_ + "/profiles/" + kProfile;
    EXPECT_EQ(post(host, launch_body("chrome", profile, "9333")), reply(200, "{}"));
    ASSERT_TRUE(wait_until([&] { return browser_pid().has_value(); }));
    EXPECT_EQ(read_file(browser_.string() + ".args"),
              "--user-data-dir=" + profile +
                  "\n--remote-debugging-port=9333\n--remote-debugging-address=127.0.0.1\n--no-first-run\n"
                  "--no-default-browser-check\n--new-window\nabout:blank\n");
    EXPECT_TRUE(fs::is_directory(profile));

    const pid_t pid = *browser_pid();
    const std::string proc = "/proc/" + std::to_string(pid);
    // A session of its own, only the three standard streams, all /dev/null.
    std::istringstream stat(read_file(proc + "/stat"));
    std::string field;
    for (int i = 0; i < 6; ++i) stat >> field;
    EXPECT_EQ(field, std::to_string(pid));
    // Look once it sleeps: the shell holds its script open until it has
    // become `sleep`, and `sleep` opens its locale files while it starts.
    ASSERT_TRUE(wait_until([&] { return read_file(proc + "/wchan").find("nanosleep") != std::string::npos; }));
    std::set<std::string> fds;
    for (const auto& e : fs::directory_iterator(proc + "/fd")) {
        fds.insert(e.path().filename().string());
        EXPECT_EQ(fs::read_symlink(e.path()), "/dev/null") << e.path();
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(read_file(proc + "/environ").find(host.token), std::string::npos);

    // Once it ends, the reaper collects it: no zombie stays.
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(proc); }));

    // Without a port the browser is given port 0.
    fs::remove(browser_.string() + ".pid");
    EXPECT_EQ(post(host, launch_body("chrome", profile)), reply(200, "{}"));
    ASSERT_TRUE(wait_until([&] { return browser_pid().has_value(); }));
    EXPECT_NE(read_file(browser_.string() + ".args").find("--remote-debugging-port=0\n"), std::string::npos);
}

TEST_F(LaunchHost, RefusalsCarryTheirCodes) {
    const auto host = start();
    const std::string forbidden = R"({"error":"forbidden"})";
    const std::string invalid = R"({"error":"invalid_request"})";
    ASSERT_EQ(forbidden.size(), 21u);
    ASSERT_EQ(invalid.size(), 27u);
    const std::string good = launch_body("chrome", state_ + "/profiles/" + kProfile);

    EXPECT_EQ(round_trip(host.port, "POST /launch HTTP/1.1\r\nHost: " + host.expected_host +
                                      "\r\nAuthorization: Bearer " + std::string(64, '0') +
                                      "\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n" + good),
              reply(403, forbidden));
    EXPECT_EQ(post(host, good, "Origin: http://127.0.0.1:3416\r\n"), reply(403, forbidden));
    EXPECT_EQ(post(host, good, "Transfer-Encoding: chunked\r\n"), reply(400, invalid));

    for (const std::string& body : {
             launch_body("Chrome", state_ + "/profiles/" + kProfile),
             launch_body("chrome.exe", state_ + "/profiles/" + kProfile),
             launch_body("chrome", state_ + "/profiles/x/" + kProfile),
             launch_body("chrome", state_ + "/profiles/" + kProfile.substr(1)),
             launch_body("chrome", state_ + "/profiles/" + kProfile + "0"),
             launch_body("chrome", state_ + "/profiles/0123456789ABCDEF0123456789abcdef"),
             launch_body("chrome", "profiles/" + kProfile),
             launch_body("chrome", state_ + "/profiles/" + kProfile + "/.."),
             launch_body("chrome", state_ + "/other/" + kProfile),
             std::string(R"({"browser":"chrome"})"),
         }) {
        EXPECT_EQ(post(host, body), reply(400, invalid)) << body;
    }
    EXPECT_FALSE(fs::exists(state_)) << "a refused request creates nothing";

    // Spelling that names the same folder passes.
    EXPECT_EQ(post(host, launch_body("chrome", state_ + "//profiles/./" + kProfile + "/")), reply(200, "{}"));
}

TEST_F(LaunchHost, NoBrowserIs503AndCreatesNoFolder) {
    const auto host = start();
    EXPECT_EQ(post(host, launch_body("edge", state_ + "/profiles/" + kProfile)),
              reply(503, R"({"error":"browser_not_installed"})"));
    EXPECT_FALSE(fs::exists(state_));
}

TEST_F(LaunchHost, ProfilesOutsideTheStateFolderAreRefusedAfterLinksAreResolved) {
    const auto host = start();
    fs::create_directories(state_);
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", state_ + "/profiles");
    EXPECT_EQ(post(host, launch_body("chrome", state_ + "/profiles/" + kProfile)),
              reply(503, R"({"error":"invalid_browser_profile"})"));

    fs::remove(state_ + "/profiles");
    fs::create_directories(state_ + "/profiles");
    fs::create_directory_symlink(dir_ / "elsewhere", state_ + "/profiles/" + kProfile);
    EXPECT_EQ(post(host, launch_body("chrome", state_ + "/profiles/" + kProfile)),
              reply(503, R"({"error":"invalid_browser_profile"})"));

    // A file where the profiles folder belongs.
    fs::remove_all(state_ + "/profiles");
    std::ofstream(state_ + "/profiles") << "x";
    const std::string answer = post(host, launch_body("chrome", state_ + "/profiles/" + kProfile));
    EXPECT_NE(answer.find(R"({"error":"browser_profile_unavailable: )"), std::string::npos) << answer;
    EXPECT_FALSE(browser_pid()) << "no browser starts after a failed folder step";
}

TEST_F(LaunchHost, ASilentClientGets400AfterTheTimeoutAndTheNextIsServed) {
    const auto host = start();
    auto silent = platform::TcpStream::connect_loopback(host.port);
    ASSERT_TRUE(silent);
    const auto began = std::chrono::steady_clock::now();
    const std::string answer = read_to_end(*silent);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    EXPECT_EQ(answer, reply(400, R"({"error":"invalid_request"})"));
    EXPECT_EQ(post(host, "{}"), reply(400, R"({"error":"invalid_request"})"));
}

TEST_F(LaunchHost, AClientStillSendingGetsTheReplyNotAReset) {
    const auto host = start();
    auto stream = platform::TcpStream::connect_loopback(host.port);
    ASSERT_TRUE(stream);
    // An over-long head is refused while the client is still writing.
    ASSERT_TRUE(stream->write_all("POST /launch HTTP/1.1\r\n" + std::string(20000, 'h')));
    EXPECT_EQ(read_to_end(*stream), reply(400, R"({"error":"invalid_request"})"));
}

TEST_F(LaunchHost, SlowAndIdleClientsHoldNobodyUp) {
    // The real limits: two seconds a read, five for the whole request.
    const auto host = start({}, 2000ms);
    const std::string invalid = reply(400, R"({"error":"invalid_request"})");

    // A client that sends a byte every 1.5 s, each inside the single-read
    // limit, and would go on for half a minute.
    const std::string slow_request = request(host, launch_body("chrome", state_ + "/profiles/" + kProfile));
    auto trickler = platform::TcpStream::connect_loopback(host.port);
    ASSERT_TRUE(trickler);
    test_support::StopSignal answered;
    std::atomic<std::size_t> sent{0};
    std::thread trickle([&] {
        // One byte every 1.5 s, until the others are answered.
        for (std::size_t i = 0; i < 20; ++i) {
            if (!trickler->write_all(slow_request.substr(i, 1))) break;
            ++sent;
            if (answered.wait_for(1500ms)) break;
        }
    });
    std::vector<platform::TcpStream> idle;
    for (int i = 0; i < 10; ++i) {
        auto stream = platform::TcpStream::connect_loopback(host.port);
        ASSERT_TRUE(stream);
        idle.push_back(std::move(*stream));
    }

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(post(host, launch_body("chrome", state_ + "/profiles/" + kProfile)), reply(200, "{}"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);

    // The idle ones are refused by the single-read limit, the trickling one
    // by the deadline of the whole request, long before it is done.
    for (auto& stream : idle) EXPECT_EQ(read_to_end(stream), invalid);
    EXPECT_EQ(read_to_end(*trickler), invalid);
    answered.raise();
    trickle.join();
    EXPECT_LT(sent.load(), 20u);
}

TEST_F(LaunchHost, AConnectionBeyondTheLimitIsClosedAndItsPlaceReturns) {
    LaunchHostSettings settings;
    settings.max_connections = 2;
    const auto host = start(settings, 30s);
    std::vector<platform::TcpStream> held;
    for (int i = 0; i < 2; ++i) {
        auto stream = platform::TcpStream::connect_loopback(host.port);
        ASSERT_TRUE(stream);
        held.push_back(std::move(*stream));
    }
    // The host takes the two in order; the third is closed without a word.
    // (It may be accepted before the first two have been, so it is tried
    // until the places are taken.)
    // A closed connection may refuse the write or reset the read: either
    // way no reply comes.
    const auto answer = [&] {
        auto stream = platform::TcpStream::connect_loopback(host.port);
        if (!stream) return std::string("no connection");
        (void)stream->write_all(request(host, "{}"));
        return read_to_end(*stream);
    };
    EXPECT_TRUE(wait_until([&] { return answer().empty(); }));

    // A client that goes away gives its place back.
    held.pop_back();
    EXPECT_TRUE(wait_until([&] { return answer() == reply(400, R"({"error":"invalid_request"})"); }));
}

// Another local user holds sixteen connections open and opens a new one
// the moment one closes, counting the connections it opened and the bytes
// the host sent it. They are not ours: each is closed unanswered before it
// takes a place, and every launch of our own is answered at once.
constexpr const char* kCrowdScript = R"(
import os, selectors, socket, sys
port, log = int(sys.argv[1]), sys.argv[2]
sel = selectors.DefaultSelector()
opened = received = 0
def open_one():
    global opened
    try:
        s = socket.create_connection(('127.0.0.1', port))
    except OSError:
        return
    sel.register(s, selectors.EVENT_READ)
    opened += 1
for _ in range(16):
    open_one()
while True:
    with open(log + '.tmp', 'w') as f:
        f.write('%d %d' % (opened, received))
    os.replace(log + '.tmp', log)
    for key, _ in sel.select(1):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b''
        received += len(data)
        if not data:
            sel.unregister(s)
            s.close()
            open_one()
)";

TEST_F(LaunchHost, AnotherUsersCrowdTakesNoPlace) {
    const passwd* other = ::getpwnam("nobody");
    if (::geteuid() != 0 || other == nullptr) GTEST_SKIP() << "needs root to run a client as \"nobody\"";
    // The real limits; the browser is a program that ends at once.
    auto settings = LaunchHostSettings{};
    settings.launcher.chrome_names = {};
    settings.launcher.chrome_places = {"/usr/bin/true"};
    auto host = start_browser_launch_host(state_, settings);
    ASSERT_TRUE(host) << host.error();

    std::ofstream(dir_ / "crowd.py") << kCrowdScript;
    fs::create_directories(dir_ / "crowd");
    ASSERT_EQ(::chown((dir_ / "crowd").c_str(), other->pw_uid, other->pw_gid), 0);
    platform::Command cmd("/usr/bin/setpriv");
    cmd.args({"--reuid=" + std::to_string(other->pw_uid), "--regid=" + std::to_string(other->pw_gid),
              "--clear-groups", "--", "/usr/bin/python3", (dir_ / "crowd.py").string(), std::to_string(host->port),
              (dir_ / "crowd/log").string()});
    auto crowd = platform::spawn(std::move(cmd));
    ASSERT_TRUE(crowd) << crowd.error();
    const auto crowd_started = std::chrono::steady_clock::now();
    // Connections the crowd opened, and bytes it was sent.
    const auto counts = [&] {
        std::istringstream text(read_file(dir_ / "crowd/log"));
        std::pair<long, long> out{0, 0};
        text >> out.first >> out.second;
        return out;
    };
    // The crowd is there, and its connections are being closed under it.
    EXPECT_TRUE(wait_until([&] { return counts().first > 64; })) << "opened " << counts().first;
    const long before = counts().first;

    std::vector<std::chrono::microseconds> took;
    for (int i = 0; i < 10; ++i) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(round_trip(host->port, request(*host, launch_body("chrome", state_ + "/profiles/" + kProfile))),
                  reply(200, "{}"));
        took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began));
        EXPECT_LT(took.back(), 1s) << "launch " << i;
    }
    std::string times;
    for (const auto t : took) times += " " + std::to_string(t.count());
    std::cout << "launches answered in (us):" << times << "\n";

    // The crowd went on meanwhile, and none of its connections was ever
    // served: one that took a place would have been sent a refusal by the
    // end of its request's deadline.
    EXPECT_TRUE(wait_until([&] { return counts().first > before + 64; })) << "opened " << counts().first;
    std::this_thread::sleep_until(crowd_started + settings.timings.request_deadline + 1s);
    EXPECT_TRUE(wait_until([&] { return counts().first > before + 128; })) << "opened " << counts().first;
    EXPECT_EQ(counts().second, 0);
    (void)crowd->kill();
    (void)crowd->wait();
}

TEST(LaunchEnv, OneHostPerProcessAndTheStateFolderIsReadEachCall) {
    const fs::path home = fs::temp_directory_path() / ("launch-env-" + std::to_string(::getpid()));
    ::unsetenv("TOVRANE_REGION");
    ::setenv("USERPROFILE", home.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TOVRANE_BROWSER_STATE_DIR", "", 1);
    auto first = browser_launch_env(home.string());
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 3u);
    EXPECT_EQ((*first)[0].first, "TOVRANE_BROWSER_LAUNCH_URL");
    EXPECT_EQ((*first)[1].first, "TOVRANE_BROWSER_LAUNCH_TOKEN");
    EXPECT_EQ((*first)[2], (std::pair<std::string, std::string>{"TOVRANE_BROWSER_STATE_DIR",
                                                                 home.string() + "/.tovrane-cn/browser"}));
    ::setenv("TOVRANE_BROWSER_STATE_DIR", "/somewhere/else", 1);
    auto second = browser_launch_env("");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)[0], (*first)[0]);
    EXPECT_EQ((*second)[1], (*first)[1]);
    EXPECT_EQ((*second)[2].second, "/somewhere/else");
    ::unsetenv("TOVRANE_BROWSER_STATE_DIR");
}

TEST(LaunchEnv, TokenHexAndReplyForms) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(format_token_hex(bytes), "000fa0ff");
    EXPECT_EQ(format_token_hex({}), "");
    EXPECT_EQ(format_launch_reply(503, std::string("browser_launch_failed: \"x\"")),
              reply(503, R"({"error":"browser_launch_failed: \"x\""})"));
}

}  // namespace
}  // namespace tovrane::browser
