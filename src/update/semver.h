// Version texts of releases: strict Semantic Versioning 2.0.0, ordered by
// its precedence and then by build metadata, so 0.6.17-beta.1 < 0.6.17 <
// 0.6.17+1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrane::update {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;
};

std::optional<SemVer> parse_semver(std::string_view text);
// Negative, zero or positive as `a` orders before, with or after `b`.
int compare_semver(const SemVer& a, const SemVer& b);

// One leading lower-case "v" removed (only the first character).
std::string_view strip_v(std::string_view text);

// Both parse (after `strip_v`) and `latest` orders strictly after `current`.
bool is_newer_version(std::string_view latest, std::string_view current);

}  // namespace tovrane::update
