// Which ETags prove that two copies of a file are the same, the two forms
// of Content-Range the download reads, and the one-sentence texts of failed
// requests and body reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http_request.h"

namespace tovrane::update {

// Trimmed; absent when empty or weak ("W/" or "w/").
std::optional<std::string> strong_etag(const std::optional<std::string>& etag);

struct ContentRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);
// The total of "bytes */N".
std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value);

// Digits, optionally after one "+", within 64 bits.
std::optional<std::uint64_t> parse_header_u64(std::string_view text);

// A header of the response usable as text (visible ASCII or tab), else none.
std::optional<std::string> header_text(const platform::ResponseHead& head, std::string_view name);

std::string request_error_text(const platform::RequestOutcome& failure);
std::string stream_error_text(const platform::RequestOutcome& failure);

}  // namespace tovrane::update
