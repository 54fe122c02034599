/*
 * Chooses the region edition: a non-blank TOVRANE_REGION wins over the built-in region, and both
 * go through the same normalisation, so the result is one of three fixed strings.
 */
#include "src/core/region.h"

#include "base/utf8.h"
#include "platform/files/known_folders.h"

namespace tovrane::node {

std::string normalize_region(std::string_view text) {
    const std::string_view trimmed = base::utf8::trim(text);
    if (trimmed.empty()) return "intl";
    const std::string lower = base::utf8::ascii_lower(trimmed);
    if (lower == "cn" || lower == "china" || lower == "cn-cn") return "cn";
    if (lower == "dev" || lower == "local" || lower == "development") return "dev";
    return "intl";
}

std::string resolve_region() {
    // An unknown value does not fall back to the built-in region: "us" gives "intl", while a value
    // of blanks counts as unset and gives "cn".
    if (auto value = env_var_non_blank("TOVRANE_REGION")) return normalize_region(*value);
    return normalize_region(BUILT_IN_REGION);
}

std::optional<std::string> env_var_non_blank(const char* name) {
    auto value = platform::env_var(name);
    if (!value) return std::nullopt;
    const std::string_view trimmed = base::utf8::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace tovrane::node
