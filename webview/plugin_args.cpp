#include "webview/plugin_args.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "webview/events.h"

namespace fw {

using base::json::Json;

std::string unsupported(std::string_view operation) {
    return fmt::format("`{}` is not supported on this platform", operation);
}

std::string CommandArgs::error(std::string_view key, std::string_view cause) const {
    return invalid_args(command_, key, cause);
}

base::Result<const Json*> CommandArgs::optional(std::string_view key) const {
    if (args_.is_binary()) {
        return base::err(error(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_,
                             key)));
    }
    const Json* value = base::json::member(args_, key);
    if (value == nullptr || value->is_null()) return static_cast<const Json*>(nullptr);
    return value;
}

base::Result<const Json*> CommandArgs::required(std::string_view key) const {
    auto value = optional(key);
    if (!value) return value;
    if (*value == nullptr) return base::err(error(key, fmt::format("command {} missing required key {}", command_, key)));
    return value;
}

base::Result<std::string> CommandArgs::text(std::string_view key) const {
    auto value = required(key);
    if (!value) return base::err(value.error());
    if (!(*value)->is_string()) return base::err(error(key, base::json::type_mismatch(**value, "a string")));
    return (*value)->get<std::string>();
}

base::Result<std::optional<std::string>> CommandArgs::opt_text(std::string_view key) const {
    auto value = optional(key);
    if (!value) return base::err(value.error());
    if (*value == nullptr) return std::optional<std::string>();
    if (!(*value)->is_string()) return base::err(error(key, base::json::type_mismatch(**value, "a string")));
    return std::optional<std::string>((*value)->get<std::string>());
}

base::Result<std::optional<bool>> CommandArgs::opt_bool(std::string_view key) const {
    auto value = optional(key);
    if (!value) return base::err(value.error());
    if (*value == nullptr) return std::optional<bool>();
    if (!(*value)->is_boolean()) return base::err(error(key, base::json::type_mismatch(**value, "a boolean")));
    return std::optional<bool>((*value)->get<bool>());
}

base::Result<std::optional<std::vector<std::string>>> CommandArgs::opt_texts(std::string_view key) const {
    auto value = optional(key);
    if (!value) return base::err(value.error());
    if (*value == nullptr) return std::optional<std::vector<std::string>>();
    auto texts = texts_of(**value);
    if (!texts) return base::err(error(key, texts.error()));
    return std::optional<std::vector<std::string>>(std::move(*texts));
}

base::Result<std::vector<std::string>> texts_of(const Json& value) {
    if (!value.is_array()) return base::err(base::json::type_mismatch(value, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) return base::err(base::json::type_mismatch(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

base::Result<std::optional<std::string>> field_opt_text(const Json& object, std::string_view field) {
    const Json* value = base::json::member(object, field);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return base::err(base::json::type_mismatch(*value, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

base::Result<std::string> field_text(const Json& object, std::string_view field) {
    auto value = field_opt_text(object, field);
    if (!value) return base::err(value.error());
    if (!*value) return base::err(fmt::format("missing field `{}`", field));
    return std::move(**value);
}

base::Result<std::optional<bool>> field_opt_bool(const Json& object, std::string_view field) {
    const Json* value = base::json::member(object, field);
    if (value == nullptr || value->is_null()) return std::optional<bool>();
    if (!value->is_boolean()) return base::err(base::json::type_mismatch(*value, "a boolean"));
    return std::optional<bool>(value->get<bool>());
}

base::Status Channel::send(AppHandle& app, const Json& message) const {
    const auto ran = app.eval_in_window(window, callback_script(id, message));
    // The channel's event goes out as well: a host without pages (the
    // command-line tool) reports what its channels carry that way.
    const auto emitted = app.emit_to(window, name, message);
    return ran ? emitted : ran;
}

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
        const auto number = v.get<std::uint64_t>();
        if (number > std::numeric_limits<std::uint32_t>::max()) return refused(base::json::dump(v));
        return Channel{window, fmt::format("{}{}", PREFIX, number), static_cast<std::uint32_t>(number)};
    }
    if (v.is_string()) {
        const auto text = v.get<std::string>();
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
