// The texts a command gives when a page's arguments do not fit it, in the
// wording of the framework's argument reader, shared by the dispatcher of
// the program's own commands and by the plugins.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace fw
