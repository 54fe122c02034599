// The one request client against a real loopback server: headers both ways,
// POSTs with and without a body, redirects followed or answered, the failure
// classes, and the limits that end a silent server.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../support/fixture_server.h"
#include "platform/net/http_request.h"
#include "tests/support/wait.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

class RequestClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& r = server_.routes();
        r.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            // Sends the request's X-Ask back as X-Seen, so one exchange proves headers in both
            // directions.
            res.set_header("X-Seen", req.get_header_value("X-Ask"));
            res.set_header("ETag", "\"e1\"");
            res.set_content("hello", "text/plain");
        });
        r.Get("/silent", [](const httplib::Request&, httplib::Response& res) {
            // Well beyond the 500ms limits the tests set, so the client gives up before any head
            // arrives.
            std::this_thread::sleep_for(3s);
            res.set_content("late", "text/plain");
        });
        r.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // Promises 1000 bytes, sends 10 at offset 0, then waits for release_ or 30 seconds
            // before returning false to end the transfer. The client thus has a complete head and
            // a body that goes quiet.
            res.set_content_provider(1000, "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("0123456789", 10);
                                         (void)release_.wait_for(30s);
                                         return false;
                                     });
        });
        r.Post("/post", [](const httplib::Request& req, httplib::Response& res) {
            // The body reports type, length and content split by "|"; "none" tells an absent
            // Content-Type from an empty one.
            const std::string type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "none";
            res.set_content(type + "|" + req.get_header_value("Content-Length") + "|" + req.body, "text/plain");
        });
        r.Post("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
        r.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
        // Started after the routes are in place; url() is of use only from here on.
        port_ = server_.start();
    }
    void TearDown() override {
        // Wakes a /stall handler first, so that stopping the server need not wait out its 30
        // seconds.
        release_.raise();
        server_.stop();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    test_support::FixtureServer server_;
    test_support::StopSignal release_;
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
    // Asked for in lower case though the server set "X-Seen": header lookup ignores case.
    EXPECT_EQ(got.outcome.head->header("x-seen"), "yes");
    // The quotes are part of the ETag value and must be kept.
    EXPECT_EQ(got.outcome.head->header("ETag"), "\"e1\"");
    EXPECT_EQ(got.outcome.head->content_length, 5u);
    const auto head = client->send(HttpRequest{HttpRequest::Method::Head, url("/echo"), {}});
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head.head->status, 200);
    // A value that cannot travel as a header fails before sending, unquoted.
    const auto bad = client->send(HttpRequest{HttpRequest::Method::Get, url("/echo"), {{"Authorization", "a\nb"}}});
    EXPECT_EQ(bad.failure, FailureKind::Build);
    // The message must not repeat the value, since an Authorization header carries credentials.
    EXPECT_EQ(bad.error.find("a\nb"), std::string::npos);
}

TEST_F(RequestClientTest, PostsCarryTheirBodyAndNoContentTypeOfTheirOwn) {
    auto client = RequestClient::create(RequestOptions{});
    ASSERT_TRUE(client.ok());
    const auto empty = client->fetch(HttpRequest{HttpRequest::Method::Post, url("/post"), {}});
    ASSERT_TRUE(empty.outcome.ok()) << empty.outcome.error;
    // An empty POST still states a Content-Length of 0, and the client adds no Content-Type.
    EXPECT_EQ(empty.body, "none|0|");
    const auto json = client->fetch(
        HttpRequest{HttpRequest::Method::Post, url("/post"), {{"Content-Type", "application/json"}}, R"({"a":1})"});
    // The JSON text is 7 bytes long, and the caller's type arrives unchanged.
    EXPECT_EQ(json.body, R"(application/json|7|{"a":1})");
}

TEST_F(RequestClientTest, RedirectsAreFollowedRefusedOrAnswered) {
    auto follow = RequestClient::create(RequestOptions{});
    const auto followed = follow->fetch(HttpRequest{HttpRequest::Method::Get, url("/moved"), {}});
    ASSERT_TRUE(followed.outcome.ok()) << followed.outcome.error;
    EXPECT_EQ(followed.body, "hello");

    RequestOptions answered;
    // With no redirects allowed the 302 is itself the successful answer, not a failure.
    answered.max_redirects = 0;
    const auto status =
        RequestClient::create(answered)->send(HttpRequest{HttpRequest::Method::Post, url("/moved"), {}});
    ASSERT_TRUE(status.ok()) << status.error;
    EXPECT_EQ(status.head->status, 302);

    RequestOptions policy;
    // Accepts only targets ending in "/elsewhere", so the redirect to /echo is refused.
    policy.allow_redirect = [](std::string_view target) { return target.ends_with("/elsewhere"); };
    const auto refused = RequestClient::create(policy)->send(HttpRequest{HttpRequest::Method::Get, url("/moved"), {}});
    EXPECT_EQ(refused.failure, FailureKind::RedirectRefused);
    EXPECT_EQ(refused.error, "refused to follow a redirect to " + url("/echo"));
    // A redirect refused by policy leaves no head, unlike the 302 answered above.
    EXPECT_FALSE(refused.head);
}

TEST_F(RequestClientTest, FailureClassesAndLimits) {
    RequestOptions o;
    // The two limits cover different phases: /silent trips the first because no head comes, /stall
    // the second because its head and ten bytes arrive and then nothing.
    o.head_timeout = 500ms;
    o.body_stall_timeout = 500ms;
    auto client = RequestClient::create(o);
    ASSERT_TRUE(client.ok());
    // Nothing listens on the TCP port multiplexer's port.
    const auto refused = client->send(HttpRequest{HttpRequest::Method::Get, "http://127.0.0.1:1/", {}});
    EXPECT_EQ(refused.failure, FailureKind::Connect);
    const auto silent = client->send(HttpRequest{HttpRequest::Method::Get, url("/silent"), {}});
    EXPECT_TRUE(silent.head_timed_out);
    EXPECT_EQ(silent.error, "no response head in time");
    const auto stalled = client->send(HttpRequest{HttpRequest::Method::Get, url("/stall"), {}});
    EXPECT_TRUE(stalled.body_stalled);
    EXPECT_EQ(stalled.error, "the response body went quiet");
    // The head received before the stall stays available to the caller.
    EXPECT_EQ(stalled.head->status, 200);

    RequestOptions total;
    // The limit on the whole request is reported as the Timeout failure class, whereas the head
    // and stall limits are checked above by flags of their own.
    total.total_timeout = 500ms;
    auto strict = RequestClient::create(total);
    EXPECT_EQ(strict->send(HttpRequest{HttpRequest::Method::Get, url("/silent"), {}}).failure, FailureKind::Timeout);
}

TEST_F(RequestClientTest, CancellationEndsAQuietRead) {
    auto client = RequestClient::create(RequestOptions{});
    const auto started = std::chrono::steady_clock::now();
    RequestHandlers h;
    // Turns false after 300ms. By then /stall has gone quiet, so the client has to ask even while
    // no data arrives.
    h.keep_going = [&] { return std::chrono::steady_clock::now() - started < 300ms; };
    const auto out = client->send(HttpRequest{HttpRequest::Method::Get, url("/stall"), {}}, h);
    EXPECT_TRUE(out.stopped_by_handler);
    // Far below the 30 seconds /stall would hold on, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace platform
