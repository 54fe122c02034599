/*
 * Looks a key up in a page call's arguments, converts the value to a C++ type and words any
 * failure for the page. A typed reader such as `text` goes through `req` or `opt`, which find the
 * value with `required` or `optional` and hand it to a converter that knows neither key nor
 * command. Converters therefore return a bare cause, and the lookup layer wraps it once with both
 * names. `CommandArgs` holds only a pointer to the arguments, so they must outlive the reader and
 * the pointers it returns.
 */
#include "webview/command_args.h"

#include <limits>

#include <fmt/format.h>

namespace fw {

using base::json::Json;

namespace {

// The readers of one value; their errors are the causes.
base::Result<std::string> as_text(const Json& v) {
    if (!v.is_string()) return base::err(type_mismatch(v, "a string"));
    return v.get<std::string>();
}

base::Result<bool> as_flag(const Json& v) {
    if (!v.is_boolean()) return base::err(type_mismatch(v, "a boolean"));
    return v.get<bool>();
}

base::Result<std::uint32_t> as_u32(const Json& v) {
    if (!v.is_number_integer()) return base::err(type_mismatch(v, "u32"));
    // The range is tested in the form the number is stored in: a signed -1 is refused by the `>=
    // 0` test before the unsigned read below could turn it into a huge value. 4294967295 passes
    // and 4294967296 does not.
    const bool fits = v.is_number_unsigned()
                          ? v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                          : v.get<std::int64_t>() >= 0 &&
                                v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    if (!fits) return base::err(fmt::format("invalid value: integer `{}`, expected u32", base::json::dump(v)));
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

base::Result<std::uint64_t> as_u64(const Json& v) {
    // Unsigned storage is taken first because it can hold values above 9223372036854775807, which
    // the signed read below could not represent.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (!v.is_number_integer()) return base::err(type_mismatch(v, "u64"));
    const auto n = v.get<std::int64_t>();
    if (n < 0) return base::err(fmt::format("invalid value: integer `{}`, expected u64", n));
    return static_cast<std::uint64_t>(n);
}

base::Result<double> as_number(const Json& v) {
    // Whole numbers are accepted too; above 2^53 the conversion to `double` may round them.
    if (!v.is_number()) return base::err(type_mismatch(v, "f64"));
    return v.get<double>();
}

base::Result<std::map<std::string, std::string>> as_text_map(const Json& v) {
    if (!v.is_object()) return base::err(type_mismatch(v, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [k, item] : v.items()) {
        // One member that is not a string, null included, fails the whole map.
        if (!item.is_string()) return base::err(type_mismatch(item, "a string"));
        out.emplace(k, item.get<std::string>());
    }
    return out;
}

}  // namespace

base::Result<std::string> page_bytes(const Json& value) {
    // Raw bytes are copied as they are. An array is converted item by item, so `[72, 105]` gives
    // `Hi`, and the first item that does not fit ends the read with an error. The string serves as
    // a byte container and may hold zeros.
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

std::string CommandArgs::error(std::string_view key, std::string_view cause) const {
    return invalid_args(command_, key, cause);
}

base::Result<const Json*> CommandArgs::optional(std::string_view key) const {
    // A bytes payload has no keys, so even an optional argument is an error here instead of
    // counting as absent.
    if (args_->is_binary()) {
        return base::err(error(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_,
                             key)));
    }
    const Json* value = args_->is_object() ? base::json::member(*args_, key) : nullptr;
    if (value == nullptr || value->is_null()) return static_cast<const Json*>(nullptr);
    return value;
}

base::Result<const Json*> CommandArgs::required(std::string_view key) const {
    auto value = optional(key);
    if (!value) return value;
    if (*value != nullptr) return value;
    // `optional` answers a null pointer for both an absent key and a null value, so a second
    // lookup tells them apart. Under `NullArgument::Given` the null value itself is returned and a
    // reader such as `text` then fails on its type; under `Missing` both cases end as a missing
    // key.
    const Json* given = args_->is_object() ? base::json::member(*args_, key) : nullptr;
    if (given != nullptr && null_ == NullArgument::Given) return given;
    return base::err(error(key, missing_key(command_, key)));
}

template <class T, class Read>
base::Result<T> CommandArgs::req(std::string_view key, Read read) const {
    auto value = required(key);
    // This error is already the full text, so it passes unchanged; only the cause from `read` is
    // wrapped below. Wrapping both would repeat the `invalid args` prefix.
    if (!value) return base::err(value.error());
    auto out = read(**value);
    if (!out) return base::err(error(key, out.error()));
    return std::move(*out);
}

template <class T, class Read>
base::Result<std::optional<T>> CommandArgs::opt(std::string_view key, Read read) const {
    auto value = optional(key);
    if (!value) return base::err(value.error());
    // Absent and null stop here, before `read` runs; a present value of the wrong type is still an
    // error, not an empty optional.
    if (*value == nullptr) return std::optional<T>();
    auto out = read(**value);
    if (!out) return base::err(error(key, out.error()));
    return std::optional<T>(std::move(*out));
}

base::Result<std::string> CommandArgs::text(std::string_view key) const { return req<std::string>(key, as_text); }
base::Result<std::optional<std::string>> CommandArgs::opt_text(std::string_view key) const {
    return opt<std::string>(key, as_text);
}
base::Result<bool> CommandArgs::flag(std::string_view key) const { return req<bool>(key, as_flag); }
base::Result<std::optional<bool>> CommandArgs::opt_flag(std::string_view key) const {
    return opt<bool>(key, as_flag);
}
base::Result<std::uint32_t> CommandArgs::u32(std::string_view key) const { return req<std::uint32_t>(key, as_u32); }
base::Result<std::optional<std::uint32_t>> CommandArgs::opt_u32(std::string_view key) const {
    return opt<std::uint32_t>(key, as_u32);
}
base::Result<std::uint64_t> CommandArgs::u64(std::string_view key) const { return req<std::uint64_t>(key, as_u64); }
base::Result<double> CommandArgs::number(std::string_view key) const { return req<double>(key, as_number); }
base::Result<std::optional<double>> CommandArgs::opt_number(std::string_view key) const {
    return opt<double>(key, as_number);
}
base::Result<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
    return req<std::vector<std::string>>(key, texts_of);
}
base::Result<std::optional<std::vector<std::string>>> CommandArgs::opt_texts(std::string_view key) const {
    return opt<std::vector<std::string>>(key, texts_of);
}
base::Result<std::optional<std::map<std::string, std::string>>> CommandArgs::opt_text_map(std::string_view key) const {
    return opt<std::map<std::string, std::string>>(key, as_text_map);
}

base::Result<std::vector<std::string>> texts_of(const Json& value) {
    if (!value.is_array()) return base::err(type_mismatch(value, "a sequence"));
    std::vector<std::string> out;
    // Order and duplicates are kept, and an empty array gives an empty list; the first item that
    // is not a string fails the whole read.
    for (const auto& item : value) {
        if (!item.is_string()) return base::err(type_mismatch(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

base::Result<std::optional<std::string>> field_opt_text(const Json& object, std::string_view field) {
    const Json* value = base::json::member(object, field);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return base::err(type_mismatch(*value, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

base::Result<std::string> field_text(const Json& object, std::string_view field) {
    auto value = field_opt_text(object, field);
    if (!value) return base::err(value.error());
    // A null member ends here as well, because `field_opt_text` reports it as absent; a wrong type
    // has already returned its own message.
    if (!*value) return base::err(fmt::format("missing field `{}`", field));
    return std::move(**value);
}

base::Result<std::optional<bool>> field_opt_bool(const Json& object, std::string_view field) {
    const Json* value = base::json::member(object, field);
    // Absent and false stay distinct: only a missing or null member gives the empty optional.
    if (value == nullptr || value->is_null()) return std::optional<bool>();
    if (!value->is_boolean()) return base::err(type_mismatch(*value, "a boolean"));
    return std::optional<bool>(value->get<bool>());
}

}  // namespace fw
