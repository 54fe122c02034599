// platform/security: secret material, data protection at rest, digests and
// signatures of downloaded files.
//
// Secret material: random bytes from the kernel's generator and comparisons
// that take the same time wherever the first difference lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace platform {

// Fills `out` from getrandom(2); the error is the OS error text.
base::Status fill_random(std::span<std::uint8_t> out);

// Equal lengths and equal bytes. A length difference answers at once; equal
// lengths are compared in constant time.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace platform
