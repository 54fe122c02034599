// Arithmetic on counters that must stop at the top instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace base {

// a + b, or the largest value when the sum does not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace base
