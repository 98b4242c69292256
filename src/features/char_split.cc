/*
 * Collects the visits of for_each_char into two parallel lists, one of characters and one of class
 * names. The public splitters differ just in the encoding they hand to split_with.
 */
#include "features/char_split.h"

namespace lumeth {
namespace {

int split_with(std::string_view surface, Encoding encoding,
               StringList* characters, StringList* class_names) {
  // Clearing comes before the text is read, so `surface` must not view a string held in either
  // list. Each visit then appends to both, keeping indexes aligned.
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
