// Freeing the server port and the readiness probe, on 127.0.0.1:3416 in a
// network namespace of the test's own.
#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/console.h"
#include "node_test_support.h"
#include "src/node/port.h"
#include "src/node/settings.h"
#include "src/node/start.h"
#include "platform/process/process_info.h"
#include "tests/support/foreign_listener.h"

namespace tovrane::node {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// A listener of ours on the server port run by the bundled node.
platform::Child start_listener(const std::string& host, bool ignore_sigterm) {
    const std::string script = std::string(ignore_sigterm ? "process.on('SIGTERM', () => {});" : "") +
                               "require('net').createServer().listen(3416, '" + host + "');";
    platform::Command cmd(testing::kBundledNode.string());
    cmd.arg("-e").arg(script);
    auto child = platform::spawn(std::move(cmd));
    EXPECT_TRUE(child) << child.error();
    EXPECT_TRUE(testing::wait_until([] { return !find_port_listeners(SERVER_PORT).pids.empty(); }, 30000ms));
    return std::move(*child);
}

TEST(NodePort, AFreePortCostsNothing) {
    base::console::Capture console;
    free_server_port();
    EXPECT_TRUE(console.lines().empty());
}

TEST(NodePort, AListenerIgnoringThePoliteRequestIsForcedAfterTheBudget) {
    auto listener = start_listener("127.0.0.1", true);
    const std::string pid = std::to_string(listener.id());
    base::console::Capture console;
    const auto start = clock::now();
    free_server_port();
    const auto took = clock::now() - start;
    // The polite request's budget; a busy machine only adds to it.
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 10000ms);
    EXPECT_EQ(console.out_lines(), (std::vector<std::string>{"🔨 Asking process " + pid + " on port 3416 to exit",
                                                              "🔨 Force killing process " + pid + " on port 3416"}));
    auto status = listener.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(NodePort, AListenerThatLeavesOnRequestIsNeverForced) {
    // Listening on every IPv6 address also holds 127.0.0.1.
    auto listener = start_listener("::", false);
    base::console::Capture console;
    const auto start = clock::now();
    free_server_port();
    EXPECT_LT(clock::now() - start, 1500ms);
    EXPECT_EQ(console.out_lines().size(), 1u);
    EXPECT_FALSE(console.contains("Force killing"));
    auto status = listener.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
}

void end(platform::Child& child) {
    (void)child.kill();
    (void)child.wait();
}

// Connections to 127.0.0.1 reach listeners on it, on every IPv4 address and
// on every IPv6 address; only the server child's own socket is ours.
TEST(NodePort, ThePortIsOurServersOnlyWhileTheChildHoldsTheListener) {
    EXPECT_EQ(server_port_holder(std::nullopt), PortHolder::Nobody);
    struct Case {
        const char* host;
        PortHolder as_the_child;
        PortHolder otherwise;
    } cases[] = {
        {"127.0.0.1", PortHolder::OurServer, PortHolder::OurUser},
        {"0.0.0.0", PortHolder::OurServer, PortHolder::OurUser},
        {"::", PortHolder::OurServer, PortHolder::OurUser},
        {"::ffff:127.0.0.1", PortHolder::OurServer, PortHolder::OurUser},
        {"127.0.0.2", PortHolder::Nobody, PortHolder::Nobody},
    };
    for (const auto& c : cases) {
        auto listener = start_listener(c.host, false);
        EXPECT_EQ(server_port_holder(listener.id()), c.as_the_child) << c.host;
        EXPECT_EQ(server_port_holder(platform::current_pid()), c.otherwise) << c.host;
        EXPECT_EQ(server_port_holder(std::nullopt), c.otherwise) << c.host;
        end(listener);
    }
}

// An IPv6 socket on every address that takes IPv6 alone is no holder of
// 127.0.0.1:3416, whoever runs it, and not even while our server child
// already holds that address: the socket table says which sockets take
// IPv6 alone, so no probe that the child's own socket would answer is
// asked. Run as another user where the test may start one.
TEST(NodePort, AnIpv6OnlyListenerDoesNotHoldTheServerPort) {
    const passwd* other = ::getpwnam("nobody");
    const bool foreign = ::geteuid() == 0 && other != nullptr;
    platform::Command cmd(foreign ? "/usr/bin/setpriv" : testing::kBundledNode.string());
    if (foreign) {
        cmd.args({"--reuid=" + std::to_string(other->pw_uid), "--regid=" + std::to_string(other->pw_gid),
                  "--clear-groups", "--", testing::kBundledNode.string()});
    }
    cmd.arg("-e").arg("require('net').createServer().listen({port: 3416, host: '::', ipv6Only: true});");
    auto listener = platform::spawn(std::move(cmd));
    ASSERT_TRUE(listener) << listener.error();
    const auto v6_listening = [] {
        std::ifstream in("/proc/net/tcp6");
        const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return table.find("00000000000000000000000000000000:0D58 00000000000000000000000000000000:0000 0A") !=
               std::string::npos;
    };
    ASSERT_TRUE(testing::wait_until(v6_listening, 30000ms));
    EXPECT_EQ(server_port_holder(std::nullopt), PortHolder::Nobody);
    EXPECT_EQ(server_port_holder(listener->id()), PortHolder::Nobody);

    auto server = start_listener("127.0.0.1", false);
    EXPECT_TRUE(testing::wait_until([&] { return server_port_holder(server.id()) == PortHolder::OurServer; }, 30000ms));
    EXPECT_EQ(server_port_holder(std::nullopt), PortHolder::OurUser);
    end(server);
    end(*listener);
}

TEST(NodePort, AnotherUsersListenerIsNeitherOursNorOursToEnd) {
    test_support::ForeignListener foreign;
    if (auto why = foreign.unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(foreign.wait_listening(10000ms));
    // Even named as the child: the socket is not one of our user's.
    EXPECT_EQ(server_port_holder(foreign.pid()), PortHolder::AnotherUser);
    base::console::Capture console;
    free_server_port();
    EXPECT_TRUE(console.lines().empty());
    EXPECT_TRUE(foreign.alive());
    EXPECT_TRUE(foreign.requests().empty());
}

// Answers one connection on the server port with `response`.
std::thread answer_once(const std::string& response) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(SERVER_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    return std::thread([fd, response] {
        const int conn = ::accept(fd, nullptr, nullptr);
        char buf[1024];
        (void)::recv(conn, buf, sizeof buf, 0);
        (void)::send(conn, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(conn);
        ::close(fd);
    });
}

TEST(NodeProbe, OnlyAStatusLineWith200BetweenBlanksCounts) {
    struct Case {
        const char* response;
        bool ready;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 404 Not Found\r\n\r\n", false},
        {"HTTP/1.1 200\r\n\r\n", false},
        {"", false},
    };
    EXPECT_FALSE(probe_ping());  // nobody listens
    for (const auto& c : cases) {
        auto server = answer_once(c.response);
        EXPECT_EQ(probe_ping(), c.ready) << c.response;
        server.join();
    }
}

}  // namespace
}  // namespace tovrane::node
