#include "tessra/morpheme_line.h"

#include "common/copy_bytes.h"

namespace lumeth {
namespace {

bool has_value(const Morpheme& morpheme, int field) {
  const std::string_view value = morpheme.fields[field];
  return field < morpheme.field_count && !(value.size() == 1 && value[0] == '*');
}

std::string_view or_surface(const Morpheme& morpheme, int field) {
  return has_value(morpheme, field) ? morpheme.fields[field] : morpheme.surface;
}

}  // namespace

char* write_morpheme_line(const Morpheme& morpheme, std::string_view unknown_word,
                          char* to) {
  to = copy_bytes(to, morpheme.surface);
  *to++ = '\t';
  to = copy_bytes(to, or_surface(morpheme, kReading));
  *to++ = '\t';
  to = copy_bytes(to, or_surface(morpheme, kBaseForm));
  *to++ = '\t';
  if (morpheme.unknown) {
    to = copy_bytes(to, unknown_word);
  } else {
    bool first = true;
    for (int level = kPos1; level <= kPos4; ++level) {
      if (!has_value(morpheme, level)) continue;
      if (!first) *to++ = '-';
      to = copy_bytes(to, morpheme.fields[level]);
      first = false;
    }
  }
  *to++ = '\t';
  for (const int field : {kConjugationType, kConjugationForm}) {
    if (has_value(morpheme, field)) to = copy_bytes(to, morpheme.fields[field]);
    *to++ = ' ';
    *to++ = field == kConjugationType ? '\t' : '\n';
  }
  return to;
}

}  // namespace lumeth
