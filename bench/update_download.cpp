// The installer download through `tovrane-ipc` against `curl -o`, fetching
// the same 200 MB file from the same HTTPS release server, in pairs that
// alternate which side runs first. Prints the times, the rates and the
// tool's peak memory.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "../tests/support/update_fixture.h"
#include "platform/process/process.h"
#include "bench/bench_support.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace t = tovrane::testing;

constexpr std::size_t kBytes = 200u * 1024 * 1024;
constexpr int kPairs = bench::MIN_PAIRS;

// Keeps one tovrane-ipc process alive for a whole download, so the start command and the polls
// after it reach the same process through its pipes.
class Session {
public:
    Session() {
        platform::Command cmd(std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-ipc");
        cmd.arg("--stdin");
        cmd.standard_input(platform::Stdio::piped())
            .standard_output(platform::Stdio::piped())
            .standard_error(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        if (!child) std::abort();
        child_ = std::make_unique<platform::Child>(std::move(child.value()));
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
    }
    ~Session() {
        // Closing the write end gives the tool end of input. Waiting with it still open could
        // block for as long as the tool keeps reading.
        in_.reset();
        (void)child_->wait();
    }
    // Sends one JSON object per line and blocks until one full line comes back. A failed write, a
    // read error or the end of the tool's output gives a null value, which callers must test
    // before indexing.
    json call(const std::string& command, const json& args = json::object()) {
        const std::string line = json{{"command", command}, {"args", args}}.dump() + "\n";
        if (::write(in_.get(), line.data(), line.size()) < 0) return json();
        while (buffer_.find('\n') == std::string::npos) {
            char buf[4096];
            const ssize_t n = ::read(out_.get(), buf, sizeof buf);
            if (n <= 0) return json();
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
        const auto nl = buffer_.find('\n');
        auto answer = json::parse(buffer_.substr(0, nl));
        // Only the answered line is dropped. Bytes read beyond it stay for the next call.
        buffer_.erase(0, nl + 1);
        return answer;
    }
    // Peak resident memory so far, in MiB, from the kernel's own count.
    double peak_rss_mib() const {
        // The kernel gives VmHWM in kB, so 51200 becomes 50.0. The entry is readable only while
        // the child lives, so this must run before the session is destroyed.
        const std::string status = t::slurp(fmt::format("/proc/{}/status", child_->id()));
        const auto at = status.find("VmHWM:");
        return at == std::string::npos ? 0.0 : std::stod(status.substr(at + 6)) / 1024.0;
    }

private:
    std::unique_ptr<platform::Child> child_;
    platform::UniqueFd in_, out_;
    std::string buffer_;
};

}  // namespace

int main() {
    char tmpl[] = "/tmp/tovrane-bench-XXXXXX";
    const fs::path profile = ::mkdtemp(tmpl);
    ::setenv("USERPROFILE", profile.c_str(), 1);
    ::unsetenv("TOVRANE_REGION");
    t::UpdateServer server;
    t::SigningKey key;
    std::string payload(kBytes, '\0');
    std::mt19937_64 rng(1);
    // Fills eight bytes per step. 200 MiB divides evenly by eight, so no zero tail is left, and
    // the fixed seed gives the same bytes on every run.
    for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
        const auto r = rng();
        std::memcpy(payload.data() + i, &r, 8);
    }
    server.put("big.run", payload);
    payload.clear();
    // Clearing alone keeps the capacity; this asks for the 200 MiB to be given back before the
    // timed runs.
    payload.shrink_to_fit();
    t::spill(profile / ".tovrane-cn" / "update_settings.json",
             t::fixture_settings(server, key.public_key_base64()).dump());
    const std::string url = server.base() + "/big.run";
    const fs::path installer = profile / ".tovrane-cn" / "data" / "updates" / "big.run";

    double peak = 0;
    // Shared by both sides and never reset, so one failed run suppresses the ratio line and makes
    // the exit status 1.
    bool failed = false;
    const auto ours = [&] {
        fs::remove_all(installer.parent_path());
        // Created before the clock starts, so launching the tool is not part of the measured time.
        Session s;
        const auto start = Clock::now();
        s.call("start_update_download", {{"downloadUrl", url}, {"fileSize", kBytes}});
        json p;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            p = s.call("poll_update_download_progress");
        } while (!p.is_null() && !p["value"]["done"].get<bool>());
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (p.is_null() || !p["value"]["error"].is_null()) {
            std::fprintf(stderr, "download failed: %s\n", p.dump().c_str());
            failed = true;
        }
        // Read while the session is still in scope, keeping the highest value over all runs.
        peak = std::max(peak, s.peak_rss_mib());
        return secs;
    };
    const auto curl = [&] {
        const fs::path out = profile / "curl.out";
        platform::Command cmd("/usr/bin/curl");
        cmd.args({"-s", "--cacert", server.ca_file().string(), "-o", out.string(), url});
        const auto start = Clock::now();
        // Spawned after the clock starts, so curl's launch and exit count in its time.
        auto child = platform::spawn(std::move(cmd));
        if (!child || !child->wait().ok()) failed = true;
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        fs::remove(out);
        return secs;
    };
    const bench::Pairs pairs = bench::alternate(kPairs, ours, curl);
    if (failed) return 1;
    // Gives 200.0, so a median of 0.5 s prints as 400 MB/s.
    const double mib = static_cast<double>(kBytes) / (1024.0 * 1024.0);
    bench::print_ratio_line("update_download",
                            "time to fetch a 200 MB installer over loopback HTTPS through tovrane-ipc against curl -o",
                            pairs, "s",
                            fmt::format("project {:.0f} MB/s, curl {:.0f} MB/s, peak RSS {:.1f} MB",
                                        mib / bench::median(pairs.project), mib / bench::median(pairs.reference), peak));
    fs::remove_all(profile);
    return 0;
}
