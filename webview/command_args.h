// The one reader of a page call's arguments, with the framework's error
// texts, shared by the program's own commands, the core modules and the
// plugins. Every reader returns a result whose error is the full text the
// page receives: "invalid args `{key}` for command `{command}`: {cause}".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace fw {

// "invalid type: {described value}, expected {expected}".
using base::json::type_mismatch;

// "command {command} missing required key {key}".
std::string missing_key(std::string_view command, std::string_view key);

// Bytes as a page sends them: raw, or an array of whole numbers 0..255
// (stored signed or unsigned, whoever built the value); the error is the
// reason for the invalid-args text.
base::Result<std::string> page_bytes(const base::json::Json& value);

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// What a null value under a required key means. The program's commands and
// the core modules read it as given (and then of the wrong type); the
// plugins read it as missing.
enum class NullArgument { Given, Missing };

// The arguments object of one call. The optional readers take an absent
// key and a null value alike.
class CommandArgs {
public:
    CommandArgs(std::string_view command, const base::json::Json& args, NullArgument null = NullArgument::Given)
        : command_(command), args_(&args), null_(null) {}

    // The value under `key`; absent (or null, when null is missing) is
    // "missing required key".
    base::Result<const base::json::Json*> required(std::string_view key) const;
    // The value under `key`, or null when absent or null.
    base::Result<const base::json::Json*> optional(std::string_view key) const;

    base::Result<std::string> text(std::string_view key) const;
    base::Result<std::optional<std::string>> opt_text(std::string_view key) const;
    base::Result<bool> flag(std::string_view key) const;
    base::Result<std::optional<bool>> opt_flag(std::string_view key) const;
    base::Result<std::uint32_t> u32(std::string_view key) const;
    base::Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
    base::Result<std::uint64_t> u64(std::string_view key) const;
    base::Result<double> number(std::string_view key) const;
    base::Result<std::optional<double>> opt_number(std::string_view key) const;
    // An array of strings.
    base::Result<std::vector<std::string>> texts(std::string_view key) const;
    base::Result<std::optional<std::vector<std::string>>> opt_texts(std::string_view key) const;
    // An object of strings.
    base::Result<std::optional<std::map<std::string, std::string>>> opt_text_map(std::string_view key) const;

    // The invalid-args text for `key` with `cause`.
    std::string error(std::string_view key, std::string_view cause) const;
    const std::string& command() const { return command_; }
    const base::json::Json& json() const { return *args_; }

private:
    template <class T, class Read>
    base::Result<std::optional<T>> opt(std::string_view key, Read read) const;
    template <class T, class Read>
    base::Result<T> req(std::string_view key, Read read) const;

    std::string command_;
    const base::json::Json* args_;
    NullArgument null_;
};

// Readers of a member inside an argument's object; their errors are the
// causes ("missing field `name`", "invalid type: …") the caller wraps.
base::Result<std::string> field_text(const base::json::Json& object, std::string_view field);
base::Result<std::optional<std::string>> field_opt_text(const base::json::Json& object, std::string_view field);
base::Result<std::optional<bool>> field_opt_bool(const base::json::Json& object, std::string_view field);
base::Result<std::vector<std::string>> texts_of(const base::json::Json& value);

}  // namespace fw
