/*
 * Defines the one process-wide page counter, which starts at zero.
 */
#include "src/core/page_generation.h"

namespace tovrane {

std::atomic<std::uint64_t> PAGE_GENERATION{0};

}  // namespace tovrane
