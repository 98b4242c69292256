#include "features/morpheme_rows.h"

#include <cstdint>
#include <cstring>

#include "common/copy_bytes.h"
#include "common/row_layout.h"
#include "features/char_split.h"

namespace lumeth {
namespace {

// The columns of a morpheme line that the rows use, cut exactly as
// split_string cuts at "\t", without building the list.
struct Columns {
  int count = 0;  // 4 stands for four or more
  std::string_view text[4];
};

Columns cut_columns(std::string_view line) {
  Columns columns;
  if (line.empty()) return columns;
  size_t pos = 0;
  while (columns.count < 4) {
    while (pos < line.size() && line[pos] == '\t') ++pos;
    if (pos == line.size()) {  // ends with tabs: one empty last column
      columns.text[columns.count++] = std::string_view();
      break;
    }
    const size_t start = pos;
    pos = line.find('\t', pos);
    if (pos == std::string_view::npos) pos = line.size();
    columns.text[columns.count++] = line.substr(start, pos - start);
    if (pos == line.size()) break;
  }
  return columns;
}

// Surfaces up to this size, nearly all, have their rows written at once.
constexpr size_t kMaxGatheredBytes = 64;

// Whether the rows of a morpheme can be laid out: the tagger cuts rows at
// TAB and SPACE, so a surface or part of speech holding one (or a "\n")
// would give other tokens than the four written.
bool can_lay_out(std::string_view surface, std::string_view part_of_speech) {
  constexpr size_t kMaxSize = 0xFFFFFFF0u;
  if (surface.size() > kMaxSize || part_of_speech.size() > kMaxSize) return false;
  // Most bytes are above the space: eight at a time look for any that is
  // not (a lane below 0x21 borrows into its top bit, which a byte of 0x80
  // and above has set already and masks out).
  const auto low_byte = [](std::string_view text) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    const auto below = [](uint64_t v) { return ((v - kOnes * 0x21) & ~v & kHighs) != 0; };
    const char* p = text.data();
    const size_t n = text.size();
    if (n < 8) {
      bool low = false;
      for (size_t i = 0; i < n; ++i) low |= static_cast<unsigned char>(p[i]) <= ' ';
      return low;
    }
    uint64_t word;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, 8);
      if (below(word)) return true;
    }
    std::memcpy(&word, p + n - 8, 8);  // the last eight, overlapping
    return below(word);
  };
  if (!low_byte(surface) && !low_byte(part_of_speech)) return true;
  const auto plain = [](std::string_view text) {
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\n') return false;
    }
    return true;
  };
  return plain(surface) && plain(part_of_speech);
}

// Records the layout of one row of a morpheme: its character's size and
// class, and whether its place (B, I, E, S) is I after I, when the last two
// tokens repeat the row's before.
void lay_out_row(size_t character_size, std::string_view class_name,
                 CharClass char_class, size_t surface_size,
                 size_t part_of_speech_size, bool inside_after_inside,
                 RowLayout* layout) {
  RowLayout::Line line;
  line.first = static_cast<uint8_t>(character_size);
  line.second = static_cast<uint8_t>(class_name.size());
  line.third = static_cast<uint32_t>(surface_size + 2);
  line.fourth = static_cast<uint32_t>(part_of_speech_size + 2);
  const int class_number = static_cast<int>(char_class);
  line.repeats = static_cast<uint8_t>((layout->last_class == class_number ? 2 : 0) |
                                      (inside_after_inside ? 12 : 0));
  layout->last_class = class_number;
  layout->lines.push_back(line);
}

// The rows of a surface of at most kMaxGatheredBytes bytes: its characters
// are gathered first, so that `rows` grows once and each row is written in
// place.
void append_short_morpheme_rows(std::string_view surface,
                                std::string_view part_of_speech,
                                Encoding encoding, std::string* rows,
                                RowLayout* layout) {
  struct Character {  // left uninitialised: this runs for every morpheme
    const char* class_name;
    uint8_t class_name_size;
    uint8_t length;
    CharClass char_class;
  };
  Character characters[kMaxGatheredBytes];
  size_t count = 0;
  size_t size = 0;
  for_each_char(surface, encoding, char_class_table(),
                [&](std::string_view character, CharClass char_class) {
                  const std::string_view name = char_class_name(char_class);
                  characters[count++] = {
                      name.data(), static_cast<uint8_t>(name.size()),
                      static_cast<uint8_t>(character.size()), char_class};
                  size += character.size() + name.size();
                });
  if (count == 0) return;
  if (layout != nullptr && layout->valid) {
    if (can_lay_out(surface, part_of_speech)) {
      for (size_t i = 0; i < count; ++i) {
        lay_out_row(characters[i].length,
                    std::string_view(characters[i].class_name,
                                     characters[i].class_name_size),
                    characters[i].char_class, surface.size(),
                    part_of_speech.size(), i >= 2 && i + 1 < count, layout);
      }
    } else {
      layout->valid = false;
    }
  }
  // Each row adds the surface, the part of speech, two tags and six
  // separators to its character and class name.
  size += count * (surface.size() + part_of_speech.size() + 8);
  const size_t old_size = rows->size();
  rows->resize(old_size + size);
  char* out = rows->data() + old_size;
  const char* character = surface.data();
  for (size_t i = 0; i < count; ++i) {
    const char tag = count == 1       ? 'S'
                     : i == 0         ? 'B'
                     : i + 1 == count ? 'E'
                                      : 'I';
    out = copy_bytes(out, std::string_view(character, characters[i].length));
    character += characters[i].length;
    *out++ = '\t';
    out = copy_bytes(out, std::string_view(characters[i].class_name,
                                           characters[i].class_name_size));
    *out++ = '\t';
    out = copy_bytes(out, surface);
    *out++ = '-';
    *out++ = tag;
    *out++ = '\t';
    out = copy_bytes(out, part_of_speech);
    *out++ = '-';
    *out++ = tag;
    *out++ = '\n';
  }
}

}  // namespace

void append_feature_row(std::string_view character, std::string_view class_name,
                        std::string_view surface, std::string_view part_of_speech,
                        std::string_view tag, std::string* rows) {
  // One resize and plain copies: this runs for every character of a corpus.
  const size_t size = character.size() + class_name.size() + surface.size() +
                      part_of_speech.size() + 2 * tag.size() + 6;
  const size_t old_size = rows->size();
  rows->resize(old_size + size);
  char* out = rows->data() + old_size;
  const auto put = [&out](std::string_view piece) {
    if (piece.empty()) return;  // its data() may be null
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  put(character);
  *out++ = '\t';
  put(class_name);
  *out++ = '\t';
  put(surface);
  *out++ = '-';
  put(tag);
  *out++ = '\t';
  put(part_of_speech);
  *out++ = '-';
  put(tag);
  *out++ = '\n';
}

void append_morpheme_rows(std::string_view line, Encoding encoding,
                          std::string* rows) {
  append_morpheme_rows(line, encoding, rows, nullptr);
}

void append_morpheme_rows(std::string_view line, Encoding encoding,
                          std::string* rows, RowLayout* layout) {
  const Columns columns = cut_columns(line);
  if (columns.count == 0) return;
  if (columns.count == 1) {
    rows->push_back('\n');
    if (layout != nullptr) layout->end_sentence();
    return;
  }
  append_surface_rows(columns.text[0],
                      columns.count >= 4 ? columns.text[3] : columns.text[1],
                      encoding, rows, layout);
}

void append_surface_rows(std::string_view surface, std::string_view part_of_speech,
                         Encoding encoding, std::string* rows) {
  append_surface_rows(surface, part_of_speech, encoding, rows, nullptr);
}

void append_surface_rows(std::string_view surface, std::string_view part_of_speech,
                         Encoding encoding, std::string* rows, RowLayout* layout) {
  if (surface.size() <= kMaxGatheredBytes) {
    append_short_morpheme_rows(surface, part_of_speech, encoding, rows, layout);
    return;
  }
  if (layout != nullptr && layout->valid && !can_lay_out(surface, part_of_speech)) {
    layout->valid = false;
  }
  const bool lays_out = layout != nullptr && layout->valid;
  size_t index = 0;

  // A character's tag depends on whether another follows, so each row is
  // written one character late.
  std::string_view held;
  CharClass held_class = CharClass::kOther;
  bool first = true;
  for_each_char(surface, encoding, char_class_table(),
                [&](std::string_view character, CharClass char_class) {
                  if (!held.empty()) {
                    append_feature_row(held, char_class_name(held_class),
                                       surface, part_of_speech,
                                       first ? "B" : "I", rows);
                    if (lays_out) {
                      lay_out_row(held.size(), char_class_name(held_class),
                                  held_class, surface.size(),
                                  part_of_speech.size(), index >= 2, layout);
                    }
                    first = false;
                    ++index;
                  }
                  held = character;
                  held_class = char_class;
                });
  if (held.empty()) return;
  append_feature_row(held, char_class_name(held_class), surface,
                     part_of_speech, first ? "S" : "E", rows);
  if (lays_out) {
    lay_out_row(held.size(), char_class_name(held_class), held_class,
                surface.size(), part_of_speech.size(), false, layout);
  }
}

void append_morpheme_rows(std::string_view line, std::string* rows,
                          std::string_view encoding_name) {
  append_morpheme_rows(line, encoding_from_name(encoding_name), rows);
}

}  // namespace lumeth
