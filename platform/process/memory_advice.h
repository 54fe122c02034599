// Advice to the kernel about how our own memory is used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Asks for huge pages behind a large buffer that is about to be filled: a
// buffer of many MiB is then mapped in a few page faults instead of one per
// 4 KiB page. Call it before the bytes are first written. Advice only: where
// the system offers no huge pages, or the buffer holds no whole one,
// nothing changes.
void advise_huge_pages(void* data, std::size_t size);

// The environment setting that makes a child's allocator ask for huge pages
// behind its large blocks (glibc's tunable), added to the child's
// `current` tunables (empty when it has none).
std::string huge_page_tunables(std::string_view current);

}  // namespace platform
