// The one token the pages keep across runs, in the file "token" of the
// product folder: sealed with the user's data protection, then base64, one
// line. The program never uses the token itself and never prints it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovrane {

base::Result<std::optional<std::string>> load_token();
base::Status save_token(const std::string& token);
base::Status delete_token();

// Why bytes are not UTF-8: "invalid utf-8 sequence of {n} bytes from index
// {i}" or "incomplete utf-8 byte sequence from index {i}"; nothing when
// they are.
std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace tovrane
