/*
 * Builds both forms on std::to_chars without a precision, which picks the shortest digits, and
 * then adjusts the text to the layout wanted.
 */
#include "tovrane-meeting-media/numbers.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace media {
namespace {

std::string to_chars_text(double value, std::chars_format format) {
    char buf[400];  // the longest fixed form of a double fits
    const auto res = std::to_chars(buf, buf + sizeof buf, value, format);
    if (res.ec != std::errc{}) return "0.0";
    return std::string(buf, res.ptr);
}

std::string with_fraction(std::string text) {
    // A bare integer gets the suffix, so "2" becomes "2.0". The letter n keeps "nan" and "inf" as
    // they are.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string format_plain_decimal(double value) {
    return with_fraction(to_chars_text(value, std::chars_format::fixed));
}

std::string format_shortest(double value) {
    const double magnitude = std::fabs(value);
    // Zero is tested by itself because it lies below the lower bound; negative values are judged
    // by magnitude, so -2 gives "-2.0".
    if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) return format_plain_decimal(value);
    // to_chars writes "2.5e+16" and "1e-07"; the exponent loses its plus
    // sign and leading zeros.
    const std::string text = to_chars_text(value, std::chars_format::scientific);
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string_view exponent = std::string_view(text).substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
        negative = exponent.front() == '-';
        exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    // The minus sign was cut off with the zeros' prefix and is put back here: "-07" ends as "-7".
    return mantissa + "e" + (negative ? "-" : "") + std::string(exponent);
}

}  // namespace media
