/*
 * Runs the number reader and writer over tables of inputs and expected results. The reading tests
 * cover where a number ends inside its text, what a text without one gives, and clamping at both
 * 32-bit limits; a further test holds plain decimals against strtod. The writing test compares
 * whole strings, so a change in notation, rounding or exponent width shows up.
 */
#include "common/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <limits>

namespace lumeth {
namespace {

TEST(ParseDouble, ReadsTheLongestDecimalPrefix) {
  struct Case {
    std::string_view text;
    double want;
  };
  // An exponent counts only once a digit follows it, so "1e+" ends after the 1, and "0x10" stops
  // at the x with the 0 already read. A lone "." or "-" has no digit and gives 0.
  const Case kCases[] = {
      {"0.9", 0.9},       {"  0.25xyz", 0.25}, {"0.7abc", 0.7},
      {"-0.5", -0.5},     {"+2", 2},           {"1e", 1},
      {"1e-3", 1e-3},     {"2E+2x", 200},      {"1e+", 1},
      {".5", 0.5},        {"5.", 5},           {".", 0},
      {"0x10", 0},        {"inf", 0},          {"nan", 0},
      {"x", 0},           {"", 0},             {"-", 0},
      {"\t\n 3", 3},      {"1.5e-005", 1.5e-5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_DOUBLE_EQ(parse_double(c.text), c.want);
  }
}

// Plain decimals take a short path; it must give strtod's value to the bit,
// or a probability read back would differ in its last digit.
TEST(ParseDouble, PlainDecimalsMatchStrtodExactly) {
  std::vector<std::string> texts;
  char buffer[64];
  // Steps of 7 run from 0.000000 to 0.999999; each text has seven digits, within the short path's
  // 15.
  for (int n = 0; n <= 1000000; n += 7) {
    std::snprintf(buffer, sizeof buffer, "%d.%06d", n / 1000000, n % 1000000);
    texts.push_back(buffer);
  }
  // Both sides of the 15-digit bound: 999999999999999 still takes the short path, 9007199254740993
  // has 16 digits and goes to strtod. Leading zeros count too, so 0.000000000000001 also has 16.
  for (const char* text :
       {"0.1", "-0.3", "+0.7", "123456789.012345", "999999999999999",
        "1234567890.1234567", "0.000000000000001", "-0", "-0.0", "5.", ".5",
        "9007199254740993", "0.30000000000000004"}) {
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const double want = std::strtod(text.c_str(), nullptr);
    const double got = parse_double(text);
    // Comparing bytes tells -0.0 from 0.0, which == treats as equal.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text;
  }
}

TEST(ParseInt32, ReadsAndClamps) {
  struct Case {
    std::string_view text;
    int32_t want;
  };
  // "99999999999" reaches the limit at its tenth digit and stops there. The negative limit is one
  // larger, 2147483648, so the smallest int32 comes through unchanged.
  const Case kCases[] = {
      {"7", 7},
      {" -3", -3},
      {"12abc", 12},
      {"x", 0},
      {"", 0},
      {"5.9", 5},
      {"99999999999", std::numeric_limits<int32_t>::max()},
      {"-99999999999", std::numeric_limits<int32_t>::min()},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_int32(c.text), c.want);
  }
}

TEST(FormatDouble, WritesTheStreamDefaultWithThreeDigitExponents) {
  struct Case {
    double value;
    const char* want;
  };
  // 999999.5 rounds to 1e+06 at six digits, and the exponent is then padded to 006; 1e-300 already
  // has three exponent digits.
  const Case kCases[] = {
      {0, "0"},
      {1, "1"},
      {0.504, "0.504"},
      {1.0 / 3, "0.333333"},
      {0.75, "0.75"},
      {2, "2"},
      {1e-4, "0.0001"},
      {9.99999e-5, "9.99999e-005"},
      {0.0000123, "1.23e-005"},
      {1.5e-5, "1.5e-005"},
      {999999, "999999"},
      {1e6, "1e+006"},
      {2e6, "2e+006"},
      {999999.5, "1e+006"},
      {123456.7, "123457"},
      {-0.25, "-0.25"},
      {-2e6, "-2e+006"},
      {1e-300, "1e-300"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_double(c.value), c.want);
  }
}

}  // namespace
}  // namespace lumeth
