// Signatures of downloaded files: Ed25519 verification (OpenSSL) and the
// strict base64 the keys and signatures travel in.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// Standard alphabet with "=" padding to a multiple of four characters;
// anything else is an error.
base::Result<std::string> decode_base64_strict(std::string_view text);

// True when `signature` (64 raw bytes) is a valid Ed25519 signature of
// `message` under `public_key` (32 raw bytes). Wrong sizes never verify.
bool verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace platform
