#include "features/char_split.h"

namespace lumeth {
namespace {

int split_with(std::string_view surface, Encoding encoding,
               StringList* characters, StringList* class_names) {
  characters->clear();
  class_names->clear();
  for_each_char(surface, encoding, char_class_table(),
                [&](std::string_view character, CharClass char_class) {
                  characters->emplace_back(character);
                  class_names->emplace_back(char_class_name(char_class));
                });
  return static_cast<int>(characters->size());
}

}  // namespace

size_t char_length(std::string_view text, size_t pos, Encoding encoding) {
  if (pos >= text.size()) return 0;
  CharClass ignored;
  switch (encoding) {
    case Encoding::kSjis:
      return sjis_char(text, pos, char_class_table(), &ignored);
    case Encoding::kEuc:
      return euc_char(text, pos, char_class_table(), &ignored);
    case Encoding::kUtf8: {
      char32_t code_point;
      const size_t length = utf8_sequence_length(text, pos, &code_point);
      return length == 0 ? 1 : length;
    }
    case Encoding::kNone:
      break;
  }
  return 1;
}

int split_sjis(std::string_view surface, StringList* characters,
               StringList* class_names) {
  return split_with(surface, Encoding::kSjis, characters, class_names);
}

int split_euc(std::string_view surface, StringList* characters,
              StringList* class_names) {
  return split_with(surface, Encoding::kEuc, characters, class_names);
}

int split_utf8(std::string_view surface, StringList* characters,
               StringList* class_names) {
  return split_with(surface, Encoding::kUtf8, characters, class_names);
}

}  // namespace lumeth
