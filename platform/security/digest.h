// Message digests (OpenSSL).
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// The SHA-256 of everything `fd` holds, from offset 0, as 64 lower-case hex
// digits. Reads with pread, so the descriptor's offset is left alone.
base::Result<std::string> sha256_hex_of_fd(int fd);

}  // namespace platform
