// JSON reading and writing. Records with a declared key order use
// `OrderedJson`; records whose keys are sorted use `Json` (a sorted map).
// Reading is strict: a duplicated key, data after the value, an integer
// beyond the 64-bit range or nesting deeper than the limit is an error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct ParseOptions {
    std::size_t max_depth = 128;
};

Result<Json> parse(std::string_view text, ParseOptions options = {});
Result<OrderedJson> parse_ordered(std::string_view text, ParseOptions options = {});

// Compact text (no spaces); invalid UTF-8 inside strings is replaced by
// U+FFFD instead of failing. `Json` keys come out in ascending byte order.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// Two-space indented text, for files people read.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// Small typed readers over a parsed object.
const Json* member(const Json& object, std::string_view key);
const OrderedJson* member(const OrderedJson& object, std::string_view key);

// How the reader names a value of the wrong kind, and its mismatch text:
// "invalid type: {described value}, expected {expected}".
std::string describe_value(const Json& value);
std::string type_mismatch(const Json& value, std::string_view expected);

}  // namespace base::json
