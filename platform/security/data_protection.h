// Per-user data protection: secrets at rest are sealed with AES-256-GCM under
// a key of the user's own, kept in "{local data folder}/tovrane/
// data-protection.key" (folder 0700, file 0600, made once with create-new
// semantics). A sealed blob is "TVP1", a 12-byte nonce, the ciphertext and
// the 16-byte tag.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// `size` random bytes from the system's generator.
base::Result<std::string> random_bytes(std::size_t size);

// Seals `plain`, making the key on first use; the error says what failed.
base::Result<std::string> protect_data(std::string_view plain);

// The plain bytes of a sealed blob; nothing when `blob` is not one of ours
// (another magic, too short, no key, or a tag that does not verify).
std::optional<std::string> unprotect_data(std::string_view blob);

}  // namespace platform
