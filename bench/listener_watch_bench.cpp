// What watching the server's listener costs an idle program: a thread that
// wakes at the watch's interval and judges the port (the kernel's socket
// table through sock_diag, and the child's descriptors), against the same
// thread that wakes at the same interval and does nothing. The child is the
// bundled Node.js listening on a free loopback port. Each side's figure is
// the thread's CPU time over the same wall time, in microseconds per
// second.
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "platform/files/fd.h"
#include "platform/process/process.h"
#include "src/node/port.h"
#include "src/node/timings.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kSpan = 1500ms;

double thread_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A loopback port nobody listens on right now.
std::uint16_t free_port() {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

// CPU microseconds per second of a thread that wakes every `interval` for
// `span` and runs `tick` at each wake; `failures` counts ticks that did not
// find the child's listener.
template <class Tick>
double loop_cost(std::chrono::milliseconds interval, Tick&& tick, int& failures) {
    double cost = 0;
    std::thread worker([&] {
        const double before = thread_cpu_us();
        const auto end = std::chrono::steady_clock::now() + kSpan;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(interval);
            if (!tick()) ++failures;
        }
        cost = (thread_cpu_us() - before) / std::chrono::duration<double>(kSpan).count();
    });
    worker.join();
    return cost;
}

}  // namespace

int main() {
    const std::uint16_t port = free_port();
    platform::Command cmd(std::string(TOVRANE_BUILD_DIR) + "/bin/runtime/bin/node");
    cmd.arg("-e").arg("require('net').createServer().listen(" + std::to_string(port) + ", '127.0.0.1');");
    auto child = platform::spawn(std::move(cmd));
    if (!port || !child) {
        std::fprintf(stderr, "listener_watch_bench: no listener to watch\n");
        return 1;
    }
    const pid_t pid = child->id();
    const auto ours = [&] { return tovrane::node::port_holder(port, pid) == tovrane::node::PortHolder::OurServer; };
    const auto started = std::chrono::steady_clock::now();
    while (!ours() && std::chrono::steady_clock::now() - started < 30s) std::this_thread::sleep_for(20ms);

    const auto interval = tovrane::node::Timings{}.listener_watch_interval;
    int failures = 0;
    const auto pairs = bench::alternate(
        bench::MIN_PAIRS, [&] { return loop_cost(interval, ours, failures); },
        [&] { return loop_cost(interval, [] { return true; }, failures); });
    (void)child->kill();
    (void)child->wait();
    bench::print_ratio_line("listener_watch", "idle thread CPU, watch at its interval against a bare wake-up loop", pairs,
                            "us/s", fmt::format("interval {} ms; {} ticks missed the listener", interval.count(), failures));
    return failures == 0 ? 0 : 1;
}
