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

}  // namespace tovrane
