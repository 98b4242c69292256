/*
 * Parses option values strictly and words the errors for bad ones. The parsers return false with a
 * message in `*error`, and the number parsers leave `*value` untouched on failure.
 */
#include "modeling/command_options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace lumeth {

bool parse_int_option(const char* text, const char* option, int* value,
                      std::string* error) {
  char* end = nullptr;
  // Cleared first because strtol sets errno on overflow but does not reset it on success.
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  // `end == text` catches empty text, `*end` catches a tail as in "12abc", and the INT limits
  // matter where long is wider than int.
  if (end == text || *end != '\0' || errno == ERANGE || number < INT_MIN ||
      number > INT_MAX) {
    *error = std::string("option ") + option + " needs an integer, not '" +
             text + "'";
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

bool parse_double_option(const char* text, const char* option, double* value,
                         std::string* error) {
  char* end = nullptr;
  errno = 0;
  const double number = std::strtod(text, &end);
  // strtod accepts "nan" and "inf" as numbers, so isfinite has to turn them down.
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(number)) {
    *error = std::string("option ") + option + " needs a number, not '" +
             text + "'";
    return false;
  }
  *value = number;
  return true;
}

bool parse_encoding_option(const char* text, Encoding* encoding,
                           std::string* error) {
  *encoding = encoding_from_name(text);
  if (*encoding == Encoding::kNone) {
    *error = std::string("unknown encoding '") + text +
             "' (use sjis, euc or utf8)";
    return false;
  }
  return true;
}

// Call it before getopt_long runs again, since it reads the globals optopt and optind.
std::string rejected_option_error(int code, char** argv) {
  // A short option's letter is in optopt; a long one is known only by the
  // argument that held it.
  const std::string option = optopt > 0 && optopt < 128 && optopt != '-'
                                 ? std::string("-") + static_cast<char>(optopt)
                                 : std::string(argv[optind - 1]);
  return code == ':' ? "option " + option + " needs a value"
                     : "unknown option " + option;
}

}  // namespace lumeth
