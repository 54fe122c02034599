#include "webview/command_args.h"

#include <fmt/format.h>

namespace fw {

base::Result<std::string> page_bytes(const base::json::Json& value) {
    if (value.is_binary()) return std::string(value.get_binary().begin(), value.get_binary().end());
    if (!value.is_array()) return base::err(type_mismatch(value, "a sequence"));
    std::string out;
    out.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_number_integer()) return base::err(type_mismatch(item, "u8"));
        const bool fits = item.is_number_unsigned()
                              ? item.get<std::uint64_t>() <= 255
                              : item.get<std::int64_t>() >= 0 && item.get<std::int64_t>() <= 255;
        if (!fits) return base::err(fmt::format("invalid value: integer `{}`, expected u8", base::json::dump(item)));
        out += static_cast<char>(item.get<std::int64_t>());
    }
    return out;
}

std::string missing_key(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace fw
