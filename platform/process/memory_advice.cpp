/*
 * Turns a buffer into the whole 2 MiB pages inside it for madvise, and extends a colon-separated
 * glibc tunables string at most once.
 */
#include "platform/process/memory_advice.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {
namespace {

constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
constexpr std::string_view MALLOC_HUGE_PAGES = "glibc.malloc.hugetlb=1";

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Start rounds up and end rounds down: a buffer from 3 to 9 MiB gives 4 to 8 MiB, one from 1
    // to 3 MiB gives nothing.
    const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t end = (start + size) & ~(HUGE_PAGE - 1);
    if (data == nullptr || end <= first) return;
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

std::string huge_page_tunables(std::string_view current) {
    if (current.find(MALLOC_HUGE_PAGES) != std::string_view::npos) return std::string(current);
    if (current.empty()) return std::string(MALLOC_HUGE_PAGES);
    return std::string(current) + ":" + std::string(MALLOC_HUGE_PAGES);
}

}  // namespace platform
