#include "common/number.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace lumeth {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space as a stream extraction skips it in the "C" locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Length of the longest decimal-number prefix of `text` starting at `pos`,
// after white space; 0 when there is none.
size_t number_prefix(std::string_view text, size_t pos, bool integer_only) {
  size_t i = pos;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (!integer_only && i < text.size() && text[i] == '.') {
    size_t j = i + 1;
    size_t fraction = 0;
    while (j < text.size() && is_digit(text[j])) ++j, ++fraction;
    if (digits + fraction > 0) {
      i = j;
      digits += fraction;
    }
  }
  if (digits == 0) return 0;
  if (!integer_only && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && is_digit(text[j])) {
      while (j < text.size() && is_digit(text[j])) ++j;
      i = j;
    }
  }
  return i - pos;
}

size_t skip_space(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// The value of a plain decimal ("-12.345": no exponent, at most 15
// digits), exact: the digits make an exact integer and 10^n is exact, so
// one division rounds once, as strtod does. False for any other shape.
bool parse_plain_decimal(std::string_view number, double* value) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,
                                       1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15};
  size_t i = number[0] == '-' || number[0] == '+' ? 1 : 0;
  int64_t digits = 0;
  int count = 0;
  int fraction = -1;  // digits after the point, once it is seen
  for (; i < number.size(); ++i) {
    const char c = number[i];
    if (c == '.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    if (!is_digit(c) || ++count > 15) return false;
    digits = digits * 10 + (c - '0');
    if (fraction >= 0) ++fraction;
  }
  const double magnitude =
      static_cast<double>(digits) / kPowers[fraction < 0 ? 0 : fraction];
  *value = number[0] == '-' ? -magnitude : magnitude;
  return true;
}

}  // namespace

double parse_double(std::string_view text) {
  size_t pos = skip_space(text);
  size_t length = number_prefix(text, pos, false);
  if (length == 0) return 0.0;
  double value;
  if (parse_plain_decimal(text.substr(pos, length), &value)) return value;
  // strtod needs a terminated buffer; numbers are short, so copy the prefix.
  std::string number(text.substr(pos, length));
  return std::strtod(number.c_str(), nullptr);
}

int32_t parse_int32(std::string_view text) {
  size_t pos = skip_space(text);
  size_t length = number_prefix(text, pos, true);
  if (length == 0) return 0;
  bool negative = text[pos] == '-';
  size_t i = pos + ((text[pos] == '+' || text[pos] == '-') ? 1 : 0);
  int64_t value = 0;
  const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()}
                                 : int64_t{std::numeric_limits<int32_t>::max()};
  for (; i < pos + length; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value >= limit) {
      value = limit;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

void append_double(double value, std::string* out) {
  if (std::isnan(value)) {
    out->append("nan");
    return;
  }
  if (std::isinf(value)) {
    out->append(value < 0 ? "-inf" : "inf");
    return;
  }
  // %g gives the stream's default notation; only the exponent width differs.
  char buffer[40];
  int n = std::snprintf(buffer, sizeof buffer, "%g", value);
  std::string_view text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out->append(text);
    return;
  }
  out->append(text.substr(0, e + 2));  // mantissa, "e" and sign
  std::string_view digits = text.substr(e + 2);
  for (size_t width = digits.size(); width < 3; ++width) out->push_back('0');
  out->append(digits);
}

std::string format_double(double value) {
  std::string out;
  append_double(value, &out);
  return out;
}

}  // namespace lumeth
