/*
 * Builds the error text for an operation the platform lacks, and turns a page's channel argument
 * into a `Channel`. `read_channel` accepts a number or marker text and keeps the calling window's
 * label beside the callback number, which is what `send` later needs to reach the right callback.
 */
#include "webview/plugin_args.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "webview/events.h"

namespace fw {

using base::json::Json;

std::string unsupported_on_this_platform(std::string_view operation) {
    return fmt::format("`{}` is not supported on this platform", operation);
}

base::Status Channel::send(AppHandle& app, const Json& message) const { return app.call_page(window, id, message); }

base::Result<Channel> read_channel(const CommandArgs& args, std::string_view key, const std::string& window) {
    constexpr std::string_view PREFIX = "__CHANNEL__:";
    auto value = args.required(key);
    if (!value) return base::err(value.error());
    const Json& v = **value;
    const auto refused = [&](std::string_view text) {
        return base::err(args.error(
            key, fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", text)));
    };
    // The page-side channel writes itself as its marker text; a bare
    // callback number stands for the same channel. Callback numbers are
    // 32-bit, as the page bridge counts them.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        // Read as 64 bits so that the range check sees the whole value: 4294967296 is refused
        // instead of wrapping to callback 0. 7 becomes "__CHANNEL__:7" with id 7.
        const auto number = v.get<std::uint64_t>();
        if (number > std::numeric_limits<std::uint32_t>::max()) return refused(base::json::dump(v));
        return Channel{window, fmt::format("{}{}", PREFIX, number), static_cast<std::uint32_t>(number)};
    }
    if (v.is_string()) {
        const auto text = v.get<std::string>();
        // `substr` throws past the end, so the offset is capped. Text shorter than the prefix
        // leaves no digits, which `from_chars` then reports as an error.
        const auto digits = std::string_view(text).substr(std::min(text.size(), PREFIX.size()));
        std::uint32_t id = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        if (!text.starts_with(PREFIX) || ec != std::errc() || end != digits.data() + digits.size()) {
            return refused(text);
        }
        return Channel{window, text, id};
    }
    return base::err(args.error(key, base::json::type_mismatch(v, "a channel")));
}

}  // namespace fw
