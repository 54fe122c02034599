// The generation of the page window "main" is loading or showing: advanced
// by the shell each time the window starts loading a page or is destroyed,
// read by whatever ties work to the page that asked for it.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovrane {

extern std::atomic<std::uint64_t> PAGE_GENERATION;

}  // namespace tovrane
