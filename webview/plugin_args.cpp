#include "webview/plugin_args.h"

#include <fmt/format.h>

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

base::Status Channel::send(AppHandle& app, const Json& message) const { return app.emit_to(window, name, message); }

base::Result<Channel> read_channel(const CommandArgs& args, std::string_view key, const std::string& window) {
    constexpr std::string_view PREFIX = "__CHANNEL__:";
    auto value = args.required(key);
    if (!value) return base::err(value.error());
    const Json& v = **value;
    // The page-side channel writes itself as its marker text; a bare
    // callback number stands for the same channel.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        return Channel{window, fmt::format("{}{}", PREFIX, base::json::dump(v))};
    }
    if (v.is_string()) {
        const auto text = v.get<std::string>();
        const auto id = std::string_view(text).substr(std::min(text.size(), PREFIX.size()));
        if (text.starts_with(PREFIX) && !id.empty() &&
            id.find_first_not_of("0123456789") == std::string_view::npos) {
            return Channel{window, text};
        }
        return base::err(args.error(key, fmt::format("invalid channel value `{}`, expected a string in the "
                                                     "`__CHANNEL__:ID` format",
                                                     text)));
    }
    return base::err(args.error(key, base::json::type_mismatch(v, "a channel")));
}

}  // namespace fw
