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

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// Runs `pairs` pairs of `project()` and `reference()`, each returning its
// figure; the project goes first in even pairs, the reference in odd ones.
template <class Project, class Reference>
Pairs alternate(int pairs, Project&& project, Reference&& reference) {
    Pairs out;
    for (int i = 0; i < pairs; ++i) {
        double p = 0, r = 0;
        if (i % 2 == 0) {
            p = project();
            r = reference();
        } else {
            r = reference();
            p = project();
        }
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

}  // namespace bench
