// The browser launch endpoint under load: 2,000 authorised requests with an
// invalid body (answered 400), each on a fresh connection, against a
// cpp-httplib server giving the same answer as the reference. The two are
// measured in alternating rounds.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/net/tcp_stream.h"
#include "src/services/dedicated_browser.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 2000;
constexpr int kRound = 100;

struct Measure {
    std::vector<double> latencies_us;
    double seconds = 0;
};

bool one_request(std::uint16_t port, const std::string& request) {
    auto stream = platform::TcpStream::connect_loopback(port);
    if (!stream || !stream->write_all(request)) return false;
    char buffer[1024];
    std::string reply;
    for (auto n = stream->read(buffer, sizeof buffer); n && *n > 0; n = stream->read(buffer, sizeof buffer)) {
        reply.append(buffer, *n);
    }
    return reply.starts_with("HTTP/1.1 400");
}

void round(Measure& m, std::uint16_t port, const std::string& request) {
    const auto began = Clock::now();
    for (int i = 0; i < kRound; ++i) {
        const auto t0 = Clock::now();
        if (!one_request(port, request)) std::fprintf(stderr, "unexpected reply\n");
        m.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    m.seconds += std::chrono::duration<double>(Clock::now() - began).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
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
    const int ref_port = reference.bind_to_any_port("127.0.0.1");
    std::thread server([&] { reference.listen_after_bind(); });

    const std::string ours_request = request_for(host->expected_host, host->token);
    const std::string ref_request = request_for("127.0.0.1:" + std::to_string(ref_port), host->token);
    Measure ours, ref;
    for (int done = 0; done < kRequests; done += kRound) {
        round(ours, host->port, ours_request);
        round(ref, static_cast<std::uint16_t>(ref_port), ref_request);
    }
    reference.stop();
    server.join();

    const double ours_median = percentile(ours.latencies_us, 0.5), ref_median = percentile(ref.latencies_us, 0.5);
    std::printf(
        "launch_endpoint: ours %.0f req/s median %.1f us p99 %.1f us | reference (cpp-httplib) %.0f req/s median "
        "%.1f us p99 %.1f us | median ratio ours/reference %.2f\n",
        kRequests / ours.seconds, ours_median, percentile(ours.latencies_us, 0.99), kRequests / ref.seconds, ref_median,
        percentile(ref.latencies_us, 0.99), ours_median / ref_median);
    return 0;
}
