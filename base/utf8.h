// UTF-8 helpers for text that comes from outside (files, pipes, the
// environment) and for limits counted in Unicode scalar values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::utf8 {

bool is_valid(std::string_view bytes);

// Success for valid text; otherwise what a strict decoder says of the first
// fault in `bytes`: "invalid utf-8 sequence of {n} bytes from index {i}", or
// "incomplete utf-8 byte sequence from index {i}" when the input ends inside
// a sequence.
Status validate(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by
// U+FFFD, the way a lossy decoder of the standard library does.
std::string decode_lossy(std::string_view bytes);

// Number of scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// The first `max_scalars` scalar values of valid UTF-8 text; never splits a
// scalar value.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// The last `max_scalars` scalar values of valid UTF-8 text.
std::string_view tail_scalars(std::string_view text, std::size_t max_scalars);

// Unicode White_Space at either end removed (ASCII and the rest alike).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

bool is_whitespace(char32_t c);

// ASCII lower case; other bytes untouched.
std::string ascii_lower(std::string_view text);

// Appends the UTF-8 form of one scalar value.
void append_scalar(std::string& out, char32_t c);

}  // namespace base::utf8
