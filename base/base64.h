// Standard base64 (RFC 4648 alphabet, "=" padding) with a strict decoder:
// only canonical text decodes, and a refusal names the first fault the way
// the pages have always been told it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::base64 {

std::string encode(std::string_view bytes);

// Errors: "Invalid symbol {byte}, offset {index}.", "Invalid input length:
// {n}", "Invalid last symbol {byte}, offset {index}." or "Invalid padding".
Result<std::string> decode(std::string_view text);

}  // namespace base::base64
