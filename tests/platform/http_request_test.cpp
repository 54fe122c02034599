// The request client against a real loopback server: headers both ways,
// the failure classes, and the limits that end a silent server.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../support/fixture_server.h"
#include "platform/net/http_request.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

class RequestClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& r = server_.routes();
        r.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Seen", req.get_header_value("X-Ask"));
            res.set_header("ETag", "\"e1\"");
            res.set_content("hello", "text/plain");
        });
        r.Get("/silent", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(3s);
            res.set_content("late", "text/plain");
        });
        r.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("0123456789", 10);
                                         while (!release_) std::this_thread::sleep_for(10ms);
                                         return false;
                                     });
        });
        port_ = server_.start();
    }
    void TearDown() override {
        release_ = true;
        server_.stop();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    test_support::FixtureServer server_;
    std::atomic<bool> release_{false};
    int port_ = 0;
};

TEST_F(RequestClientTest, SendsHeadersAndKeepsTheAnswersRawHeaders) {
    RequestOptions o;
    o.user_agent = "Tovrane-App";
    auto client = RequestClient::create(o);
    ASSERT_TRUE(client.ok());
    const auto got = client->fetch(HttpRequest{HttpRequest::Method::Get, url("/echo"), {{"X-Ask", "yes"}}});
    ASSERT_TRUE(got.outcome.ok()) << got.outcome.error;
    EXPECT_EQ(got.body, "hello");
    EXPECT_EQ(got.outcome.head->header("x-seen"), "yes");
    EXPECT_EQ(got.outcome.head->header("ETag"), "\"e1\"");
    EXPECT_EQ(got.outcome.head->content_length, 5u);
    const auto head = client->send(HttpRequest{HttpRequest::Method::Head, url("/echo"), {}});
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head.head->status, 200);
    // A value that cannot travel as a header fails before sending, unquoted.
    const auto bad = client->send(HttpRequest{HttpRequest::Method::Get, url("/echo"), {{"Authorization", "a\nb"}}});
    EXPECT_EQ(bad.failure, FailureKind::Build);
    EXPECT_EQ(bad.error.find("a\nb"), std::string::npos);
}

TEST_F(RequestClientTest, FailureClassesAndLimits) {
    RequestOptions o;
    o.head_timeout = 500ms;
    o.body_stall_timeout = 500ms;
    auto client = RequestClient::create(o);
    ASSERT_TRUE(client.ok());
    // Nothing listens on the TCP port multiplexer's port.
    const auto refused = client->send(HttpRequest{HttpRequest::Method::Get, "http://127.0.0.1:1/", {}});
    EXPECT_EQ(refused.failure, FailureKind::Connect);
    EXPECT_TRUE(client->send(HttpRequest{HttpRequest::Method::Get, url("/silent"), {}}).head_timed_out);
    const auto stalled = client->send(HttpRequest{HttpRequest::Method::Get, url("/stall"), {}});
    EXPECT_TRUE(stalled.body_stalled);
    EXPECT_EQ(stalled.head->status, 200);

    RequestOptions total;
    total.total_timeout = 500ms;
    auto strict = RequestClient::create(total);
    EXPECT_EQ(strict->send(HttpRequest{HttpRequest::Method::Get, url("/silent"), {}}).failure, FailureKind::Timeout);
}

TEST_F(RequestClientTest, CancellationEndsAQuietRead) {
    auto client = RequestClient::create(RequestOptions{});
    const auto started = std::chrono::steady_clock::now();
    RequestHandlers h;
    h.keep_going = [&] { return std::chrono::steady_clock::now() - started < 300ms; };
    const auto out = client->send(HttpRequest{HttpRequest::Method::Get, url("/stall"), {}}, h);
    EXPECT_TRUE(out.stopped_by_handler);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace platform
