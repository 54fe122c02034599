// What every benchmark here shares: pairs of runs that alternate which side
// goes first, and the one line that reports them.
//
// A comparison is claimed only per pair: both sides of a pair run back to
// back on the same machine state, so a load that comes and goes shifts both.
// The line gives the minimum and the median of the per-pair ratios
// (project / reference) and the pair count:
//
//   <name>: <what>: project <median> <unit>, reference <median> <unit>;
//   ratio min <x> median <y> over <n> alternating pairs[; <notes>]
//
// (on one line).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace bench {

// Fewer pairs than this and a median of ratios says too little.
inline constexpr int MIN_PAIRS = 7;

// The middle value (the mean of the two middle ones for an even count); 0
// when there is none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value below which a share `p` (0…1) of `v` lies, by nearest rank.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

template <class F>
double time_ms(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One figure per side per pair, in pair order.
struct Pairs {
    std::vector<double> project;
    std::vector<double> reference;

    std::size_t count() const { return std::min(project.size(), reference.size()); }

    // project / reference per pair; a pair whose reference measured 0 has no
    // ratio and is left out.
    std::vector<double> ratios() const {
        std::vector<double> out;
        for (std::size_t i = 0; i < count(); ++i) {
            if (reference[i] != 0.0) out.push_back(project[i] / reference[i]);
        }
        return out;
    }
    double min_ratio() const {
        const auto r = ratios();
        return r.empty() ? 0.0 : *std::min_element(r.begin(), r.end());
    }
    double median_ratio() const { return median(ratios()); }

    void add(double project_value, double reference_value) {
        project.push_back(project_value);
        reference.push_back(reference_value);
    }
};

// Runs both sides of pair number `pair`: the project first in even pairs,
// after the references in odd ones.
template <class Project, class... References>
void in_pair_order(int pair, Project&& project, References&&... references) {
    if (pair % 2 == 0) project();
    (references(), ...);
    if (pair % 2 != 0) project();
}

// Runs `pairs` pairs of `project()` and `reference()`, each returning its
// figure, in pair order.
template <class Project, class Reference>
Pairs alternate(int pairs, Project&& project, Reference&& reference) {
    Pairs out;
    for (int i = 0; i < pairs; ++i) {
        double p = 0, r = 0;
        in_pair_order(i, [&] { p = project(); }, [&] { r = reference(); });
        out.add(p, r);
    }
    return out;
}

// A figure with as many decimals as its size calls for.
inline std::string figure(double v) {
    const double a = v < 0 ? -v : v;
    if (a >= 100) return fmt::format("{:.0f}", v);
    if (a >= 10) return fmt::format("{:.1f}", v);
    if (a >= 1) return fmt::format("{:.2f}", v);
    return fmt::format("{:.3f}", v);
}

// The benchmark's line for one comparison (see the top of this file).
inline std::string ratio_line(std::string_view name, std::string_view what, const Pairs& pairs, std::string_view unit,
                              std::string_view notes = {}) {
    std::string line = fmt::format("{}: {}: project {} {}, reference {} {}; ", name, what,
                                   figure(median(pairs.project)), unit, figure(median(pairs.reference)), unit);
    const std::size_t with_ratio = pairs.ratios().size();
    if (with_ratio == 0) {
        line += fmt::format("no ratio: the reference measured 0 in all {} alternating pairs", pairs.count());
    } else {
        line += fmt::format("ratio min {:.3f} median {:.3f} over {} alternating pairs", pairs.min_ratio(),
                            pairs.median_ratio(), with_ratio);
        if (with_ratio < pairs.count()) {
            line += fmt::format(" ({} pairs whose reference measured 0 left out)", pairs.count() - with_ratio);
        }
    }
    if (!notes.empty()) line += fmt::format("; {}", notes);
    return line;
}

inline void print_ratio_line(std::string_view name, std::string_view what, const Pairs& pairs, std::string_view unit,
                             std::string_view notes = {}) {
    std::printf("%s\n", ratio_line(name, what, pairs, unit, notes).c_str());
    std::fflush(stdout);
}

// One measured run of a program.
struct Measured {
    bool ok = false;     // it started and exited with 0
    double wall_ms = 0;  // from the start to its exit (and `settle`)
    double cpu_ms = 0;   // user + system, its waited-for children included
    double peak_mb = 0;  // the largest resident set among them
};

// Runs `argv` (looked up on PATH) with standard input from /dev/null and
// standard output and error into `out_path` and `err_path` (/dev/null when
// empty), and waits for it. `settle`, when given, runs after the exit and
// counts in the wall time (flushing the output to the disk, say).
inline Measured run_measured(const std::vector<std::string>& argv, const std::string& out_path = "",
                             const std::string& err_path = "", const std::function<void()>& settle = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.empty() ? "/dev/null" : err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Measured m;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return m;
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return m;
    }
    if (settle) settle();
    m.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    m.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

}  // namespace bench
