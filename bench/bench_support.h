// What every benchmark here shares: the median of its runs and the time one
// run takes.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

// The middle value (the mean of the two middle ones for an even count); 0
// when there is none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double time_ms(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
