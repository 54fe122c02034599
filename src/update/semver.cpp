/*
 * Parses version texts into numbers and identifier lists and puts them in a total order.
 * is_newer_version strips a leading "v", parses both texts and compares the results; a text that
 * breaks a rule yields no version at all. The comparison relies on what parsing has checked, such
 * as identifiers never being empty.
 */
#include "src/update/semver.h"

#include <algorithm>
#include <limits>

namespace tovrane::update {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Refuses an empty text, a leading zero ("01", though "0" is fine) and values beyond 64 bits.
std::optional<std::uint64_t> numeric(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. After
        // 1844674407370955161 a digit 5 still fits, being the maximum, while a 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Empty pieces are kept: "a..b" gives three and an empty text gives one. That is how "1.2.3-" and
// "1..3" come to be refused. The pieces point into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Two all-digit identifiers by value; equal values: fewer leading zeros
// first (so the longer text orders later).
int compare_digits(std::string_view a, std::string_view b) {
    // With zeros stripped, the longer text is the larger number, so no conversion is needed and
    // length is unlimited: "10" beats "9" by size. "007" and "7" tie here and are then ordered by
    // their full length.
    const auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
    };
    const auto sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
    if (const int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

// The first differing pair decides. A numeric identifier orders before one with letters, and when
// one list is the start of the other the shorter comes first: beta < beta.1 < beta.2 < beta.10.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool da = all_digits(a[i]), db = all_digits(b[i]);
        int c = 0;
        if (da && db) {
            c = compare_digits(a[i], b[i]);
        } else if (da != db) {
            c = da ? -1 : 1;
        } else {
            const int r = a[i].compare(b[i]);
            c = r < 0 ? -1 : (r > 0 ? 1 : 0);
        }
        if (c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may contain "-": in "1.2.3+a-b" that dash starts
    // no pre-release.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.')) {
            if (!identifier_chars(id)) return std::nullopt;
            v.build.emplace_back(id);
        }
        text = text.substr(0, plus);
    }
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            // Leading zeros are refused in numeric pre-release identifiers only; build identifiers
            // such as "007" pass.
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    // A version without pre-release orders after one with it.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (const int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    // No build metadata orders before any.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_identifiers(a.build, b.build);
}

std::string_view strip_v(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    return text;
}

// If either text does not parse the answer is false, so a malformed version is never offered as
// newer.
bool is_newer_version(std::string_view latest, std::string_view current) {
    const auto l = parse_semver(strip_v(latest));
    const auto c = parse_semver(strip_v(current));
    return l && c && compare_semver(*l, *c) > 0;
}

}  // namespace tovrane::update
