// The browser launch endpoint under load: 2,000 authorised requests with an
// invalid body (answered 400), each on a fresh connection, against a
// cpp-httplib server giving the same answer as the reference. Each pair is a
// round of 100 requests to each, alternating which goes first; a side's
// figure is its round's median latency.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/net/tcp_stream.h"
#include "src/services/dedicated_browser.h"
#include "bench/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 2000;
// Should divide kRequests exactly: 2000 / 100 gives the 20 pairs run below, and the printed req/s
// divides the full kRequests by the time summed over those rounds.
constexpr int kRound = 100;

struct Measure {
    // Pooled over all of a side's rounds for the p99, while the ratio uses the per-round medians
    // that round() returns.
    std::vector<double> latencies_us;
    double seconds = 0;
};

// False when connecting or writing fails, or when the reply does not start with a 400 status line.
// The stream is local, so closing it falls within the caller's timing.
bool one_request(std::uint16_t port, const std::string& request) {
    auto stream = platform::TcpStream::connect_loopback(port);
    if (!stream || !stream->write_all(request)) return false;
    char buffer[1024];
    std::string reply;
    // Reads until end of stream or a read error without parsing Content-Length. This relies on the
    // request's "Connection: close": a server that kept the connection open would hold the loop
    // here.
    for (auto n = stream->read(buffer, sizeof buffer); n && *n > 0; n = stream->read(buffer, sizeof buffer)) {
        reply.append(buffer, *n);
    }
    return reply.starts_with("HTTP/1.1 400");
}

// One round; its median latency in microseconds.
double round(Measure& m, std::uint16_t port, const std::string& request) {
    std::vector<double> latencies;
    const auto began = Clock::now();
    for (int i = 0; i < kRound; ++i) {
        const auto t0 = Clock::now();
        // A wrong reply is reported but does not stop the run, and its time still enters the
        // samples, so check stderr before using the figures.
        if (!one_request(port, request)) std::fprintf(stderr, "unexpected reply\n");
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Taken before the samples are copied into m, so that copying does not lower the req/s figure.
    m.seconds += std::chrono::duration<double>(Clock::now() - began).count();
    m.latencies_us.insert(m.latencies_us.end(), latencies.begin(), latencies.end());
    return bench::median(latencies);
}

std::string request_for(const std::string& host, const std::string& token) {
    const std::string body = "{}";
    return "POST /launch HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main() {
    const auto state = std::filesystem::temp_directory_path() / "bench-launch-state";
    auto host = tovrane::browser::start_browser_launch_host(state.string());
    if (!host) {
        std::fprintf(stderr, "host: %s\n", host.error().c_str());
        return 1;
    }

    httplib::Server reference;
    reference.Post("/launch", [](const httplib::Request&, httplib::Response& res) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_request"})", "application/json");
    });
    // Binding before the thread starts makes the chosen port known here, where ref_request needs
    // it for its Host header.
    const int ref_port = reference.bind_to_any_port("127.0.0.1");
    std::thread server([&] { reference.listen_after_bind(); });

    const std::string ours_request = request_for(host->expected_host, host->token);
    // The reference handler ignores the token; sending it keeps the two requests alike except for
    // Host.
    const std::string ref_request = request_for("127.0.0.1:" + std::to_string(ref_port), host->token);
    Measure ours, ref;
    const bench::Pairs pairs = bench::alternate(
        kRequests / kRound, [&] { return round(ours, host->port, ours_request); },
        [&] { return round(ref, static_cast<std::uint16_t>(ref_port), ref_request); });
    // listen_after_bind() blocks its thread until stop(), so joining first would hang.
    reference.stop();
    server.join();

    bench::print_ratio_line(
        "launch_endpoint", "median latency of a refused launch request against cpp-httplib", pairs, "us",
        fmt::format("project {:.0f} req/s, p99 {:.0f} us; reference {:.0f} req/s, p99 {:.0f} us", kRequests / ours.seconds,
                    bench::percentile(ours.latencies_us, 0.99), kRequests / ref.seconds,
                    bench::percentile(ref.latencies_us, 0.99)));
    return 0;
}
