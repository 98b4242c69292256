// Small helpers shared by the command lines of lumeth-train, lumeth-eval
// and lumeth-model: strict number options and the encoding keyword.
#pragma once
#include <string>

#include "common/encoding.h"

namespace lumeth {

// The whole of `text` as a number; false when it is not one (or out of
// range), with a message naming `option` in `*error`.
bool parse_int_option(const char* text, const char* option, int* value,
                      std::string* error);
bool parse_double_option(const char* text, const char* option, double* value,
                         std::string* error);

// "sjis", "euc" or "utf8"; false with a message for anything else. The
// keyword of an Encoding is encoding_name() in common/encoding.h.
bool parse_encoding_option(const char* text, Encoding* encoding,
                           std::string* error);

// The message for the option getopt_long has just rejected, named as the
// user wrote it: `code` is what getopt_long returned (':' when the option
// lacks its value, anything else for an unknown option).
std::string rejected_option_error(int code, char** argv);

}  // namespace lumeth
