// Reading and writing numbers the way every station of the program does.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace lumeth {

// Reads the decimal number at the start of `text`: leading white space, an
// optional sign, digits with an optional "." and fraction, and an exponent
// only when digits follow the "e". The rest is ignored; no number gives 0.
// "0.7abc" is 0.7, "1e" is 1, "0x10" is 0, "inf" and "nan" are 0.
double parse_double(std::string_view text);

// Reads the decimal integer at the start of `text` the same way, clamped to
// the 32-bit range; no number gives 0.
int32_t parse_int32(std::string_view text);

// Appends `value` in the standard stream's default notation: six significant
// digits, fixed notation for decimal exponents -4 to 5, otherwise "e", a sign
// and at least three exponent digits (1.5e-005); trailing zeros removed.
// Infinity and NaN are written "inf", "-inf" and "nan".
void append_double(double value, std::string* out);

// Convenience form of append_double.
std::string format_double(double value);

}  // namespace lumeth
