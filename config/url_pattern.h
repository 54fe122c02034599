// Matching of page addresses and labels against the patterns of the grants
// and scopes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/net/url.h"

namespace config {

// '*' matches any run of characters (including none); every other character
// matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The parts of an absolute URL that a pattern judges.
using ParsedUrl = platform::url::Parts;

inline std::optional<ParsedUrl> parse_url(std::string_view url) { return platform::url::parts_of(url); }

// "scheme://host:port/path", each part a glob. Search and fragment are not
// judged. An address with user information never matches: a page of a served
// origin has none.
class UrlPattern {
public:
    static base::Result<UrlPattern> compile(std::string_view pattern);

    bool matches(std::string_view url) const;
    bool matches(const ParsedUrl& url) const;
    const std::string& text() const { return text_; }

private:
    std::string text_, scheme_, host_, port_, path_;
};

}  // namespace config
