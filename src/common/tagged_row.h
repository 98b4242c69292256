// The tagged row: one character's feature row as the tagger gives it back,
// with the label field after the feature columns. The feature rows, the
// writer, the word list and the evaluation all read rows through this.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/string_list.h"

namespace lumeth {

// Columns of every feature row: character, class name, surface form with
// its tag, part of speech with its tag.
constexpr size_t kFeatureColumns = 4;
// The surface form's column: the morpheme, "-", and the character's place
// in it (S alone, B first, I inside, E last).
constexpr size_t kSurfaceColumn = 2;
// The tagger's label field ("B/0.98": label, "/", probability) follows
// them; at -v2 and above every label's field follows it.
constexpr size_t kLabelColumn = kFeatureColumns;

// A label field cut as split_string cuts it at "/": the label is the first
// piece, the probability text the second; a missing piece is empty.
struct LabelField {
  std::string_view name;
  std::string_view probability;
};

inline LabelField split_label_field(std::string_view field,
                                    std::vector<std::string_view>* parts) {
  split_views(field, '/', parts);
  LabelField label;
  if (!parts->empty()) label.name = (*parts)[0];
  if (parts->size() > 1) label.probability = (*parts)[1];
  return label;
}

// The label field of a row cut into columns; empty when the row is short.
inline std::string_view label_field(const std::vector<std::string_view>& columns) {
  return columns.size() > kLabelColumn ? columns[kLabelColumn]
                                       : std::string_view();
}

// The position of the first TAB in p[pos, n), or n: eight bytes at a time,
// as rows are tens of bytes and their columns a few.
inline size_t find_tab(const char* p, size_t pos, size_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  for (; pos + 8 <= n; pos += 8) {
    uint64_t v;
    std::memcpy(&v, p + pos, 8);
    const uint64_t t = v ^ (kOnes * '\t');
    // The lowest marked byte is the first TAB; marks above it may be false.
    const uint64_t marks = (t - kOnes) & ~t & kHighs;
    if (marks != 0) return pos + (static_cast<size_t>(__builtin_ctzll(marks)) >> 3);
  }
#endif
  while (pos < n && p[pos] != '\t') ++pos;
  return pos;
}

namespace tagged_row_detail {

#ifdef __SSE2__
inline uint64_t tab_bits(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))));
}

// The set bits of `x`. Without the popcnt instruction in the target the
// builtin is a library call, which costs more than these few steps.
inline size_t count_bits(uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<size_t>(__builtin_popcountll(x));
#else
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<size_t>((x * 0x0101010101010101ULL) >> 56);
#endif
}

// cut_label_row for 16 <= n <= 64. A column starts at a byte other than a
// TAB after a TAB or at byte 0; a row ending in TABs has one empty column
// more, as split_views gives it.
inline size_t cut_short_row(const char* p, size_t n, std::string_view* first,
                            std::string_view* label) {
  uint64_t tabs = 0;
  size_t at = 0;
  for (; at + 16 <= n; at += 16) tabs |= tab_bits(p + at) << at;
  if (at < n) tabs |= tab_bits(p + n - 16) >> (at + 16 - n) << at;
  const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  uint64_t starts = ~tabs & (tabs << 1 | 1) & all;
  const size_t count = count_bits(starts) +
                       (p[n - 1] == '\t' ? 1 : 0);
  // The column from bit `start` to the next TAB or the row's end.
  auto column = [&](size_t start) {
    const uint64_t after = tabs >> start;
    const size_t end = after == 0 ? n : start + static_cast<size_t>(__builtin_ctzll(after));
    return std::string_view(p + start, end - start);
  };
  if (starts != 0) *first = column(static_cast<size_t>(__builtin_ctzll(starts)));
  for (size_t k = 0; k < kLabelColumn && starts != 0; ++k) starts &= starts - 1;
  if (starts != 0) *label = column(static_cast<size_t>(__builtin_ctzll(starts)));
  return count;
}
#endif

}  // namespace tagged_row_detail

// The columns of `row` as split_views(row, '\t') cuts them, counted up to
// the label column: 0, 1, or more. `first` gets the first column, `label`
// the label column (empty when there is none), without building the list
// of columns.
inline size_t cut_label_row(std::string_view row, std::string_view* first,
                            std::string_view* label) {
  *first = std::string_view();
  *label = std::string_view();
  const size_t n = row.size();
  if (n == 0) return 0;
  const char* p = row.data();
#ifdef __SSE2__
  // Rows of 16 to 64 bytes, nearly all: every TAB at once as the bits of
  // one word.
  if (n >= 16 && n <= 64) return tagged_row_detail::cut_short_row(p, n, first, label);
#endif
  size_t count = 0;
  size_t pos = 0;
  while (count <= kLabelColumn) {
    while (pos < n && p[pos] == '\t') ++pos;
    std::string_view piece;
    size_t end = n;
    if (pos < n) {
      end = find_tab(p, pos, n);
      piece = std::string_view(p + pos, end - pos);
    }
    if (count == 0) *first = piece;
    if (count == kLabelColumn) *label = piece;
    ++count;
    if (end == n) break;
    pos = end;
  }
  return count;
}

}  // namespace lumeth
