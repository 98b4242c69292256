// The analyser's morpheme line: six tab-separated columns, of which the
// feature rows read the surface form (column 0) and the part of speech
// (column 3).
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace lumeth {

// The fields of an IPADIC-style feature string, by position.
enum MorphemeField : int {
  kPos1 = 0,
  kPos2,
  kPos3,
  kPos4,
  kConjugationType,
  kConjugationForm,
  kBaseForm,
  kReading,
  kMorphemeFieldCount,
};

// One analysed morpheme, every text in the input's encoding.
struct Morpheme {
  std::string_view surface;
  bool unknown = false;
  // The dictionary's fields; those at field_count and beyond are missing.
  std::array<std::string_view, kMorphemeFieldCount> fields;
  int field_count = 0;
};

// At least the size of the line of `morpheme`.
inline size_t morpheme_line_bound(const Morpheme& morpheme,
                                  std::string_view unknown_word) {
  size_t size = 3 * morpheme.surface.size() + unknown_word.size() + 10;
  for (const std::string_view field : morpheme.fields) size += field.size();
  return size;
}

// Writes the line of `morpheme` at `to` (room for morpheme_line_bound
// bytes) and returns its end: surface, reading, base form, part of speech
// (the levels other than "*" joined by "-", or `unknown_word` for a
// morpheme the dictionary does not know), conjugation type and form each
// followed by a space, then "\n". A reading or base form that is "*" or
// missing is the surface form; a conjugation that is, is empty.
char* write_morpheme_line(const Morpheme& morpheme, std::string_view unknown_word,
                          char* to);

// Columns of that line on their own: the reading and the base form, and
// the part of speech written at `to` (room for morpheme_line_bound bytes).
std::string_view reading_column(const Morpheme& morpheme);
std::string_view base_form_column(const Morpheme& morpheme);
char* write_part_of_speech(const Morpheme& morpheme, std::string_view unknown_word,
                           char* to);

}  // namespace lumeth
