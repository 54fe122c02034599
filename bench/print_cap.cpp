// Memory of the print bridge against a body that never ends: the peak
// resident-size growth of one print call (it must stop at the 200 MiB cap,
// holding at most twice the cap), against the reference, a body of exactly
// the cap fetched by curl and kept in memory as it arrives. Each measurement runs
// in a fresh process (this program started again), in pairs that alternate
// which side runs first.
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "webview/app_handle.h"
#include "platform/process/process.h"
#include "platform/process/std_streams.h"
#include "src/services/shell_bridge.h"
#include "bench/bench_support.h"

namespace {

constexpr int kPairs = bench::MIN_PAIRS;

// The print call needs an app handle; this one drops its events and reports success, so a
// measuring process runs without a window.
class QuietApp : public fw::AppHandle {
public:
    base::Status emit(const std::string&, const base::json::Json&) override { return {}; }
    base::Status emit_to(const std::string&, const std::string&, const base::json::Json&) override { return {}; }
    void request_exit(int) override {}
};

// On Linux ru_maxrss is a high-water mark in KiB that does not fall when memory is freed, so
// growth must be read as a difference and each measurement needs a new process. RUSAGE_SELF leaves
// out child processes, so curl's own memory is not counted.
long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// In the measuring process: prints the peak growth in KiB.
int measure(const std::string& kind, const std::string& url) {
    const long before = peak_kib();
    if (kind == "ours") {
        QuietApp app;
        auto st = tovrane::print_pdf_from_url(app, url);
        // The expected outcome is the refusal for size. Another result goes to stderr, because
        // stdout carries the number the parent parses, and the growth is still printed.
        if (st || st.error() != "Print file is too large") std::fprintf(stderr, "unexpected: %s\n", st ? "ok" : st.error().c_str());
    } else {
        std::string body;
        platform::Command cmd("curl");
        cmd.arg("-s").arg(url).standard_output(platform::Stdio::piped());
        auto child = platform::spawn(std::move(cmd));
        if (!child) return 1;
        auto out = child->take_stdout();
        char piece[64 * 1024];
        // Reads until end of file or an error, and before the wait: curl would block on a full
        // pipe if nobody drained it.
        for (ssize_t n; (n = ::read(out.get(), piece, sizeof piece)) > 0;) body.append(piece, static_cast<std::size_t>(n));
        (void)child->wait();
        if (body.size() != tovrane::MAX_PRINT_FILE_BYTES) std::fprintf(stderr, "short body %zu\n", body.size());
    }
    std::printf("%ld\n", peak_kib() - before);
    return 0;
}

// Returns the growth in KiB, or -1 when the process cannot be started or prints nothing.
long run_child(const std::string& kind, const std::string& url) {
    // The two arguments make argc 3, which sends the new process into measure() instead of
    // starting another server.
    platform::Command cmd("/proc/self/exe");
    cmd.arg(kind).arg(url).standard_output(platform::Stdio::piped());
    auto child = platform::spawn(std::move(cmd));
    if (!child) return -1;
    auto out = child->take_stdout();
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    (void)child->wait();
    return text.empty() ? -1 : std::stol(text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3) return measure(argv[1], argv[2]);

    httplib::Server server;
    // Exactly 1 MiB: 5 bytes of PDF signature and 1048571 of filler. It is static so the
    // captureless handlers can use it, and it is built after the argc check so measuring processes
    // do not hold it.
    static const std::string block = "%PDF-" + std::string((1 << 20) - 5, 'x');
    server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/pdf", [](std::size_t, httplib::DataSink& sink) {
            // The sink is never told the body is done, so chunks follow until a write fails
            // because the client has gone.
            return sink.write(block.data(), block.size());
        });
    });
    server.Get("/cap", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(tovrane::MAX_PRINT_FILE_BYTES, "application/pdf",
                                 [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // The provider is called again until the announced length is
                                     // sent; the minimum keeps the last piece from running past
                                     // it.
                                     const std::size_t n = std::min(length, block.size());
                                     (void)offset;
                                     return sink.write(block.data(), n);
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    const auto mib = [](long kib) { return static_cast<double>(kib) / 1024; };
    const bench::Pairs pairs = bench::alternate(
        kPairs, [&] { return mib(run_child("ours", base + "/endless")); },
        [&] { return mib(run_child("reference", base + "/cap")); });
    // Stopping makes the listening call return; joining first would wait forever.
    server.stop();
    thread.join();
    const double cap_mib = static_cast<double>(tovrane::MAX_PRINT_FILE_BYTES) / (1 << 20);
    bench::print_ratio_line(
        "print_cap",
        "peak RSS growth of a print call on an endless body against curl fetching a cap-sized body into memory", pairs,
        "MiB", fmt::format("limit 2 x cap = {:.0f} MiB", 2 * cap_mib));
    // The exit status follows the worst pair: with a 200 MiB cap, one growth above 400 MiB gives
    // 1.
    const auto worst = *std::max_element(pairs.project.begin(), pairs.project.end());
    return worst <= 2 * cap_mib ? 0 : 1;
}
