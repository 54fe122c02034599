// Failure texts the updater stores or hands to the pages are kept short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrane::update {

inline constexpr std::size_t MAX_ERROR_TEXT_BYTES = 500;

// Trims white space from both ends and cuts the text to at most 500 bytes on
// a character boundary, without a marker; the cut end is trimmed again.
std::string truncate_error_text(std::string_view text);

}  // namespace tovrane::update
