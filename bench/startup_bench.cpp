// Start-up of the desktop program against what the same work costs without
// it, in pairs that alternate which side runs first. The reference is the
// minimal GTK 3 + WebKitGTK 4.1 program (bench/reference_webview.cpp) doing
// the same in the program's order: its window on the same loading page
// first, then the bare stand-in server started with the same Node.js, boot
// script and start-up values, then the server's address once it answers,
// drawn in the same compositing mode on the same display. One line per
// phase, each from exec:
//
// - window shown: the side's main window is viewable on the display;
// - server ready: GET /ping on the server port answers;
// - page loaded: the server page finished loading in the main window (with
//   the sidecar_spawn stage of the program's stage record beside it).
//
// The benchmark watches both sides the same way: the display for the window,
// the port for the server, each side's own line for the page. Every run
// happens in a network namespace of our own (the bench re-runs itself under
// tests/tools/netns-run), on an Xvfb of its own, with a D-Bus session of its
// own when none is set. One warm-up run of each side comes first, so both
// meet warm caches; the program's gives the start-up timeline the
// reference's bridge answers with, so both show the same page.
//
// Usage: startup_bench [pairs]   (default 7, at least 7)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "platform/files/private_files.h"
#include "platform/process/process.h"
#include "bench/bench_support.h"
#include "bench/desktop_runs.h"
#include "bench/private_display.h"
#include "tests/support/x11_windows.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench::desktop::SERVER_PORT;
constexpr auto RUN_LIMIT = 60s;

const fs::path kBin = TOVRANE_BUILD_DIR "/bin";
const fs::path kReference = TOVRANE_BUILD_DIR "/bench/reference/reference_webview";

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "startup_bench: %s\n", text.c_str());
    std::exit(1);
}

// A connection to the server port, or an invalid descriptor.
platform::UniqueFd connect_server() {
    platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return sock;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(SERVER_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{1, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) sock.reset();
    return sock;
}

bool port_listening() { return connect_server().valid(); }

// True when GET /ping answers 200 on the server port.
bool ping_answers() {
    platform::UniqueFd sock = connect_server();
    if (!sock) return false;
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:3416\r\nConnection: close\r\n\r\n";
    if (::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::string head;
    char buf[256];
    ssize_t n = 0;
    while (head.find("\r\n") == std::string::npos && (n = ::recv(sock.get(), buf, sizeof buf, 0)) > 0) head.append(buf, n);
    return head.find(" 200 ") != std::string::npos;
}

// Reads a child's output line by line as it arrives.
class LineReader {
public:
    explicit LineReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
    bool open() const { return fd_.valid(); }

    // Reads what is there; returns the complete lines.
    std::vector<std::string> take() {
        std::vector<std::string> lines;
        char buf[4096];
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n <= 0) {
            fd_.reset();
            return lines;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            lines.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
        return lines;
    }

private:
    platform::UniqueFd fd_;
    std::string pending_;
};

struct RunResult {
    double window_ms = 0;
    double ping_ms = 0;
    double page_ms = 0;
    std::optional<double> sidecar_spawn_ms;
};

// How the display shows a side's main window: its title and class name.
struct MainWindow {
    const char* title;
    const char* res_name;
};
constexpr MainWindow PROGRAM_WINDOW{"Tovrane", "tovrane"};
constexpr MainWindow REFERENCE_WINDOW{"Reference", "reference_webview"};

double ms_since(Clock::time_point start, Clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at - start).count();
}

class Bench {
public:
    Bench() {
        auto home = platform::make_private_dir(fs::temp_directory_path().string(), "startup-bench-");
        if (!home) fail("no private folder: " + home.error());
        home_ = fs::path(*home);
        answers_ = home_ / "bridge-answers.json";
        fs::create_directories(home_ / "runtime");
        fs::permissions(home_ / "runtime", fs::perms::owner_all);
        fs::create_directories(home_ / "tmp");
        if (display_.name().empty()) fail("Xvfb did not start");
        if (bus_.address().empty()) fail("no D-Bus session");
        ::setenv("DISPLAY", display_.name().c_str(), 1);
        x_.emplace();
        if (!x_->ok()) fail("cannot open the display " + display_.name());
    }

    ~Bench() {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    RunResult run_program() {
        platform::Command cmd((kBin / "tovrane").string());
        common_environment(cmd);
        cmd.env("TOVRANE_LOG", "tovrane=info")
            .standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::piped())
            .standard_error(platform::Stdio::piped())
            .own_process_group();
        const auto start = Clock::now();
        auto child = platform::spawn(std::move(cmd));
        if (!child) fail("the program did not start: " + child.error());
        std::vector<LineReader> readers;
        readers.emplace_back(child->take_stdout());
        readers.emplace_back(child->take_stderr());
        std::optional<std::uint64_t> spawn_started, spawn_completed;
        RunResult result;
        bool page = false;
        std::string output;
        watch(start, child->id(), PROGRAM_WINDOW, readers, result, [&](const std::string& line) {
            if (line.find(bench::desktop::PROGRAM_PAGE_LINE) != std::string::npos) page = true;
            note_stage(line, spawn_started, spawn_completed);
            output += line + "\n";
            return page;
        });
        (void)child->kill_tree(SIGKILL);
        (void)child->wait();
        wait_port_free();
        if (!bench::desktop::write_bridge_answers(output, answers_)) fail("the program recorded no start-up stages");
        if (spawn_started && spawn_completed) {
            result.sidecar_spawn_ms = static_cast<double>(*spawn_completed - *spawn_started);
        }
        return result;
    }

    RunResult run_reference() {
        platform::Command view(kReference.string());
        common_environment(view);
        bench::desktop::as_reference(view, home_, answers_);
        view.standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::piped())
            .standard_error(platform::Stdio::null())
            .own_process_group();

        const auto start = Clock::now();
        auto reference = platform::spawn(std::move(view));
        if (!reference) fail("the reference program did not start: " + reference.error());
        std::vector<LineReader> readers;
        readers.emplace_back(reference->take_stdout());
        RunResult result;
        watch(start, reference->id(), REFERENCE_WINDOW, readers, result,
              [](const std::string& line) { return line.find(bench::desktop::REFERENCE_PAGE_LINE) != std::string::npos; });
        // The server is in the reference's process group.
        (void)reference->kill_tree(SIGKILL);
        (void)reference->wait();
        wait_port_free();
        return result;
    }

private:
    void common_environment(platform::Command& cmd) const {
        cmd.env_clear()
            .env("PATH", "/usr/bin:/bin")
            .env("HOME", home_.string())
            .env("USERPROFILE", home_.string())
            .env("TMPDIR", (home_ / "tmp").string())
            .env("XDG_RUNTIME_DIR", (home_ / "runtime").string())
            .env("NO_AT_BRIDGE", "1")
            .env("DISPLAY", display_.name())
            .env("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    }

    // Whether process `pid` shows its main window now.
    bool window_shown(pid_t pid, const MainWindow& main) {
        const auto window = x_->find_window(pid, main.title, main.res_name);
        return window && x_->viewable(*window);
    }

    // Follows the run of process `pid` until its window, its server and its
    // page have all been seen.
    template <class PageSeen>
    void watch(Clock::time_point start, pid_t pid, const MainWindow& main, std::vector<LineReader>& readers,
               RunResult& result, PageSeen page_seen) {
        bool shown = false, pinged = false, paged = false;
        while (!(shown && pinged && paged)) {
            if (Clock::now() - start > RUN_LIMIT) {
                fail(fmt::format("a run did not reach all its phases within a minute (window shown: {}, server "
                                 "ready: {}, page loaded: {})",
                                 shown, pinged, paged));
            }
            std::vector<pollfd> fds;
            for (auto& r : readers) {
                if (r.open()) fds.push_back({r.fd(), POLLIN, 0});
            }
            if (fds.empty() && !paged) fail("a run ended before its page loaded");
            ::poll(fds.data(), fds.size(), pinged && shown ? 50 : 2);
            for (auto& r : readers) {
                if (!r.open()) continue;
                pollfd one{r.fd(), POLLIN, 0};
                if (::poll(&one, 1, 0) <= 0) continue;
                for (const auto& line : r.take()) {
                    if (!paged && page_seen(line)) {
                        paged = true;
                        result.page_ms = ms_since(start, Clock::now());
                    }
                }
            }
            if (!shown && window_shown(pid, main)) {
                shown = true;
                result.window_ms = ms_since(start, Clock::now());
            }
            if (!pinged && ping_answers()) {
                pinged = true;
                result.ping_ms = ms_since(start, Clock::now());
            }
        }
    }

    static void note_stage(const std::string& line, std::optional<std::uint64_t>& started,
                           std::optional<std::uint64_t>& completed) {
        constexpr std::string_view prefix = "[StartupNative] ";
        if (line.rfind(prefix, 0) != 0) return;
        auto record = base::json::parse(std::string_view(line).substr(prefix.size()));
        if (!record || !record->contains("stage")) return;
        const auto& stage = (*record)["stage"];
        if (stage.value("phase", "") != "sidecar_spawn") return;
        const auto elapsed = stage.value("elapsedMs", std::uint64_t{0});
        if (stage.value("outcome", "") == "started") started = elapsed;
        if (stage.value("outcome", "") == "completed") completed = elapsed;
    }

    static void wait_port_free() {
        const auto end = Clock::now() + 10s;
        while (port_listening()) {
            if (Clock::now() > end) fail("the server port stayed taken after a run");
            std::this_thread::sleep_for(5ms);
        }
    }

    fs::path home_;
    // The reference's bridge answers with the start-up timeline of the
    // program run that came before it.
    fs::path answers_;
    bench::PrivateDisplay display_;
    bench::SessionBus bus_;
    // The bench's own connection to the display.
    std::optional<test_support::XDisplay> x_;
};

}  // namespace

int main(int argc, char** argv) {
    bench::desktop::enter_private_network(argv, "TOVRANE_STARTUP_BENCH_NETNS");
    const int pairs = argc > 1 ? std::atoi(argv[1]) : bench::MIN_PAIRS;
    if (pairs < bench::MIN_PAIRS) fail(fmt::format("usage: startup_bench [pairs ({} or more)]", bench::MIN_PAIRS));
    if (!fs::exists(kReference)) fail("the reference program is not built: " + kReference.string());
    if (port_listening()) fail("the server port is taken inside the private namespace");

    Bench bench;
    (void)bench.run_program();
    (void)bench.run_reference();
    bench::Pairs window, ping, page;
    std::vector<double> sidecar;
    for (int i = 0; i < pairs; ++i) {
        RunResult program, reference;
        bench::in_pair_order(i, [&] { program = bench.run_program(); }, [&] { reference = bench.run_reference(); });
        window.add(program.window_ms, reference.window_ms);
        ping.add(program.ping_ms, reference.ping_ms);
        page.add(program.page_ms, reference.page_ms);
        if (program.sidecar_spawn_ms) sidecar.push_back(*program.sidecar_spawn_ms);
    }
    constexpr const char* against = "against the reference program in the same start order and compositing mode";
    bench::print_ratio_line("startup_bench", fmt::format("exec to the window shown, {}", against), window, "ms");
    bench::print_ratio_line("startup_bench", fmt::format("exec to the server ready (GET /ping), {}", against), ping,
                            "ms");
    bench::print_ratio_line(
        "startup_bench", fmt::format("exec to the server page loaded, {}", against), page, "ms",
        "sidecar_spawn " + (sidecar.empty() ? std::string("not recorded") : fmt::format("{:.0f} ms", bench::median(sidecar))));
    return 0;
}
