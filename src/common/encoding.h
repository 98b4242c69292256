// The input encodings the program reads, chosen by the -i keyword.
#pragma once
#include <string_view>

namespace lumeth {

// kNone: a -i value that names no encoding; it selects no splitter.
enum class Encoding { kSjis, kEuc, kUtf8, kNone };

// "euc", "sjis" and "utf8", compared exactly; anything else is kNone.
inline Encoding encoding_from_name(std::string_view name) {
  if (name == "euc") return Encoding::kEuc;
  if (name == "sjis") return Encoding::kSjis;
  if (name == "utf8") return Encoding::kUtf8;
  return Encoding::kNone;
}

// The -i keyword of an encoding; "none" for kNone.
inline const char* encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::kSjis: return "sjis";
    case Encoding::kEuc: return "euc";
    case Encoding::kUtf8: return "utf8";
    case Encoding::kNone: break;
  }
  return "none";
}

}  // namespace lumeth
