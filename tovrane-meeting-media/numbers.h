// Decimal forms of floating-point numbers in the program's output: always
// the fewest digits that read back as the same double.
#pragma once

#include <string>

namespace media {

// Plain decimal notation, never an exponent; an integral value keeps ".0"
// (2.0, 0.000020833333333333333).
std::string format_plain_decimal(double value);

// Plain decimal with ".0" for zero and magnitudes from 0.0001 up to but
// excluding 1e16; exponent form otherwise, without a plus sign or leading
// zeros in the exponent (1e-7, 2.5e16). Not for NaN or infinities.
std::string format_shortest(double value);

}  // namespace media
