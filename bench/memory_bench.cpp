// Memory and idle processor time of the desktop program's whole process tree
// (the program, its web processes, the Node.js server), against the minimal
// GTK + WebKitGTK program in build/bench/reference/, which starts the bare
// stand-in server, both showing the same pages on the same display in the
// same compositing mode (see bench/desktop_runs.h).
//
// Each pair runs both sides one after the other, the program first in even
// pairs, the reference first in odd ones, each from a fresh home folder.
// Both sides' measurement starts when their server page finished loading:
// 10 s later the proportional set size of every process of the tree is
// summed (from /proc/<pid>/smaps_rollup); then the processor time of every
// thread of the tree is summed over the idle window (from
// /proc/<pid>/task/*/schedstat). One program run and one reference run come
// first unmeasured: they warm the caches, and the program's run gives the
// start-up timeline the reference's page shows.
//
// Runs in a private network namespace (it re-executes itself through
// tests/tools/netns-run, so port 3416 is its own), on an X display of its
// own (Xvfb), with a private D-Bus session when none is given.
//
// Usage: memory_bench [--pairs N] [--idle-seconds S]   (defaults 7 and 60)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "bench/bench_support.h"
#include "bench/desktop_runs.h"

namespace {

namespace desk = bench::desktop;
using namespace std::chrono_literals;

struct Options {
    int pairs = bench::MIN_PAIRS;
    int idle_seconds = 60;
};

struct Sample {
    double pss_mib = 0;
    double cpu_percent = 0;
};

// Both figures of one run, from its server page's load on.
std::optional<Sample> sample(desk::Run& run, const Options& options) {
    std::this_thread::sleep_for(10s);
    Sample out;
    out.pss_mib = desk::pss_mib(desk::tree_of(run.roots()));
    out.cpu_percent = desk::cpu_percent(run.roots(), std::chrono::seconds(options.idle_seconds));
    if (!run.intact()) return std::nullopt;
    std::fprintf(stderr, "memory_bench: %s: PSS %.1f MiB, idle CPU %.3f %%\n", desk::side_name(run.side()), out.pss_mib,
                 out.cpu_percent);
    return out;
}

}  // namespace

int main(int, char** argv) {
    desk::enter_private_network(argv, "TOVRANE_MEMORY_BENCH_NETNS");
    Options options;
    for (char** a = argv + 1; a[0] && a[1]; a += 2) {
        if (std::strcmp(a[0], "--pairs") == 0) options.pairs = std::atoi(a[1]);
        if (std::strcmp(a[0], "--idle-seconds") == 0) options.idle_seconds = std::max(1, std::atoi(a[1]));
    }
    if (options.pairs < bench::MIN_PAIRS) {
        std::fprintf(stderr, "usage: memory_bench [--pairs N (%d or more)] [--idle-seconds S]\n", bench::MIN_PAIRS);
        return 2;
    }
    desk::TreeBench tree_bench("memory_bench");
    if (!tree_bench.ready()) return 1;
    const auto samples = tree_bench.pairs(options.pairs, [&](desk::Run& run) { return sample(run, options); });
    if (!samples) return 1;
    bench::Pairs pss, cpu;
    for (const auto& [program, reference] : *samples) {
        pss.add(program.pss_mib, reference.pss_mib);
        cpu.add(program.cpu_percent, reference.cpu_percent);
    }
    bench::print_ratio_line("memory_bench", "PSS of the tree 10 s after the server page loaded", pss, "MiB");
    bench::print_ratio_line("memory_bench", fmt::format("idle CPU of the tree over the next {} s", options.idle_seconds),
                            cpu, "% of a core");
    return 0;
}
