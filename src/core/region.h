// The region edition of a run: "cn", "intl" or "dev".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrane::node {

// The edition this build belongs to.
inline constexpr std::string_view BUILT_IN_REGION = "cn";

// Trimmed, ASCII lower-cased, then "cn"/"china"/"cn-cn" -> "cn",
// "dev"/"local"/"development" -> "dev", anything else (empty too) -> "intl".
std::string normalize_region(std::string_view text);

// TOVRANE_REGION when set and not blank, else the built-in region; read anew
// on every call.
std::string resolve_region();

// A variable's value with Unicode white space trimmed; nothing when unset,
// not valid UTF-8, or blank.
std::optional<std::string> env_var_non_blank(const char* name);

}  // namespace tovrane::node
