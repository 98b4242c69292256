/*
 * Writes a morpheme as one tab-separated line by passing a pointer along: each writer puts its
 * bytes at `to` and returns the new end, where the next one starts. The writers neither check the
 * room left nor add a terminator.
 */
#include "tessra/morpheme_line.h"

#include "common/copy_bytes.h"

namespace lumeth {
namespace {

// Just a lone "*" or a missing field has no value; an empty field has one, so an empty reading
// stays empty and does not become the surface.
bool has_value(const Morpheme& morpheme, int field) {
  const std::string_view value = morpheme.fields[field];
  return field < morpheme.field_count && !(value.size() == 1 && value[0] == '*');
}

std::string_view or_surface(const Morpheme& morpheme, int field) {
  return has_value(morpheme, field) ? morpheme.fields[field] : morpheme.surface;
}

}  // namespace

std::string_view reading_column(const Morpheme& morpheme) {
  return or_surface(morpheme, kReading);
}

std::string_view base_form_column(const Morpheme& morpheme) {
  return or_surface(morpheme, kBaseForm);
}

char* write_part_of_speech(const Morpheme& morpheme, std::string_view unknown_word,
                           char* to) {
  if (morpheme.unknown) return copy_bytes(to, unknown_word);
  // Tracks the first level written, not level 0, so that a skipped level leaves no stray dash:
  // "*", b, "*", d gives b-d.
  bool first = true;
  for (int level = kPos1; level <= kPos4; ++level) {
    if (!has_value(morpheme, level)) continue;
    if (!first) *to++ = '-';
    to = copy_bytes(to, morpheme.fields[level]);
    first = false;
  }
  return to;
}

char* write_morpheme_line(const Morpheme& morpheme, std::string_view unknown_word,
                          char* to) {
  to = copy_bytes(to, morpheme.surface);
  *to++ = '\t';
  to = copy_bytes(to, reading_column(morpheme));
  *to++ = '\t';
  to = copy_bytes(to, base_form_column(morpheme));
  *to++ = '\t';
  to = write_part_of_speech(morpheme, unknown_word, to);
  *to++ = '\t';
  for (const int field : {kConjugationType, kConjugationForm}) {
    // The space follows even without a value, so an empty conjugation column is a single space.
    if (has_value(morpheme, field)) to = copy_bytes(to, morpheme.fields[field]);
    *to++ = ' ';
    *to++ = field == kConjugationType ? '\t' : '\n';
  }
  return to;
}

}  // namespace lumeth
