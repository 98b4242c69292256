// The candidate words of tagged rows: every stretch of up to max_length
// characters of a sentence, with the probability that it is exactly one
// word there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/number.h"
#include "common/tagged_row.h"
#include "wordlist/candidate_table.h"

namespace lumeth {

// parse_double(text) for a label's probability. The tagger writes them as
// "0.123456", which is read here without parse_double's general scan; the
// value is the same (the digits make an exact integer, 10^n is exact, one
// division rounds once). Any other shape goes to parse_double.
inline double parse_probability(std::string_view text) {
  static constexpr double kPowers[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const size_t n = text.size();
  // The tagger's own "d.dddddd", field end after it: no loop.
  if (n == 8 && text[1] == '.') {
    uint32_t d[7];
    const char* p = text.data();
    d[0] = static_cast<unsigned char>(p[0] - '0');
    for (int k = 1; k < 7; ++k) d[k] = static_cast<unsigned char>(p[k + 1] - '0');
    bool digits = true;
    for (int k = 0; k < 7; ++k) digits &= d[k] < 10;
    if (digits) {
      const uint32_t v = ((((((d[0] * 10 + d[1]) * 10 + d[2]) * 10 + d[3]) * 10 + d[4]) * 10 +
                           d[5]) * 10 + d[6]);
      return static_cast<double>(v) / 1e6;
    }
  }
  size_t i = 0;
  uint64_t digits = 0;
  size_t count = 0;
  for (; i < n && static_cast<unsigned char>(text[i] - '0') < 10; ++i, ++count) {
    digits = digits * 10 + static_cast<unsigned char>(text[i] - '0');
  }
  size_t fraction = 0;
  if (i < n && text[i] == '.') {
    for (++i; i < n && static_cast<unsigned char>(text[i] - '0') < 10; ++i, ++fraction) {
      digits = digits * 10 + static_cast<unsigned char>(text[i] - '0');
    }
    count += fraction;
  }
  // No digit (a sign, white space first), too many for an exact integer,
  // or an exponent that may follow: the general reader decides.
  if (count == 0 || count > 15 || (i < n && (text[i] == 'e' || text[i] == 'E'))) {
    return parse_double(text);
  }
  return static_cast<double>(digits) / kPowers[fraction];
}

// Bytes `first` to `end` - 1 of an eight-byte word, set.
constexpr uint64_t mask_bytes(size_t first, size_t end) {
  uint64_t mask = 0;
  for (size_t b = first; b < end && b < 8; ++b) mask |= uint64_t{0xff} << (8 * b);
  return mask;
}

namespace candidate_maker_detail {

// The TABs among the eight bytes of `v`: 0x80 on each, exactly (no lane
// borrows from another).
inline uint64_t tab_bytes(uint64_t v) {
  constexpr uint64_t kLows = 0x7f7f7f7f7f7f7f7fULL;
  const uint64_t t = v ^ 0x0909090909090909ULL;
  return ~(((t & kLows) + kLows) | t | kLows);
}

// The second column of a row that cut_label_row counts two columns in:
// what follows the TABs after the first.
inline std::string_view second_column(std::string_view row, std::string_view first) {
  size_t pos = static_cast<size_t>(first.data() + first.size() - row.data());
  while (pos < row.size() && row[pos] == '\t') ++pos;
  return row.substr(pos);
}

}  // namespace candidate_maker_detail

// How the rows handed to the word list are laid out.
enum class RowForm {
  // As the tagger writes them in full: the label field is column
  // kLabelColumn (see common/tagged_row.h).
  kFull,
  // The tagger's short form (TaggedColumns::kFirstAndLabel): each row holds
  // only the full row's first column and its column kLabelColumn.
  kFirstAndLabel,
};

// The columns of a row in the short form that the word list reads, cut as
// split_views cuts them: `first` the first, `label` the second (the full
// row's label field). Returns the columns counted as cut_label_row counts
// them.
inline size_t cut_word_row(std::string_view row, std::string_view* first,
                           std::string_view* label) {
  const size_t n = row.size();
  const char* p = row.data();
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The short form, nearly every row of a word list run, 8 to 15 bytes:
  // one TAB, neither first nor last. Two loads cover the row, the second
  // without the bytes the first holds.
  if (n >= 8 && n < 16) {
    uint64_t low;
    uint64_t high;
    std::memcpy(&low, p, 8);
    std::memcpy(&high, p + n - 8, 8);
    const uint64_t low_tabs = candidate_maker_detail::tab_bytes(low);
    const uint64_t high_tabs =
        n == 8 ? 0 : candidate_maker_detail::tab_bytes(high) >> (8 * (16 - n)) << (8 * (16 - n));
    // One TAB: one of the two has it, alone (no call to count bits).
    const uint64_t tabs = low_tabs | high_tabs;
    if ((low_tabs == 0) != (high_tabs == 0) && (tabs & (tabs - 1)) == 0) {
      const size_t tab = low_tabs != 0
                             ? static_cast<size_t>(__builtin_ctzll(low_tabs)) >> 3
                             : n - 8 + (static_cast<size_t>(__builtin_ctzll(high_tabs)) >> 3);
      if (tab != 0 && tab + 1 != n) {
        *first = std::string_view(p, tab);
        *label = std::string_view(p + tab + 1, n - tab - 1);
        return 2;
      }
    }
  }
#endif
  const size_t count = cut_label_row(row, first, label);
  if (count == 2) *label = candidate_maker_detail::second_column(row, *first);
  return count;
}

class CandidateMaker {
 public:
  explicit CandidateMaker(int max_length, RowForm form = RowForm::kFull)
      : max_length_(max_length), form_(form) {}

  // Cuts the rows of one input line (the tagger's summary line, one row per
  // character in the form given, the empty row after each sentence) into
  // sentences and calls
  // emit(candidate, long_bytes) for each candidate in order: by start, then
  // by length. A long key's bytes are in `long_bytes` (valid during the
  // call), its key naming offset 0. Rows ending without the empty row still
  // form their own sentence: nothing reaches across calls.
  template <typename Rows, typename Emit>
  void make(const Rows& rows, Emit&& emit) {
    for (const auto& row : rows) {
      std::string_view text;
      std::string_view field;
      const size_t columns = form_ == RowForm::kFirstAndLabel
                                 ? cut_word_row(row, &text, &field)
                                 : cut_label_row(row, &text, &field);
      if (columns == 0) {
        emit_sentence(emit);
        continue;
      }
      if (columns == 1) continue;  // the tagger's summary line
      // The label is the field's first byte, the probability the number
      // from its third byte on; a short field reads as no label or
      // probability 0.
      const double x = field.size() > 2 ? parse_probability(field.substr(2)) : 0.0;
      double begin = 1.0;
      double inside = 1.0;
      if (!field.empty() && field[0] == 'B') {
        begin = x;
        inside = 1.0 - x;
      } else if (!field.empty() && field[0] == 'I') {
        begin = 1.0 - x;
        inside = x;
      }
      bytes_.append(text.data(), text.size());
      ends_.push_back(bytes_.size());
      begin_.push_back(begin);
      inside_.push_back(inside);
    }
    emit_sentence(emit);
  }

 private:
  // Zero bytes after a sentence's text, so that a key's bytes are read in
  // one 16-byte load wherever the key starts.
  static constexpr size_t kPadding = 16;

  // Of a key's first and second eight bytes, those that hold the bytes of
  // a word of each length up to kInlineBytes.
  static constexpr uint64_t kLowMasks[16] = {
      mask_bytes(1, 1), mask_bytes(1, 2), mask_bytes(1, 3), mask_bytes(1, 4),
      mask_bytes(1, 5), mask_bytes(1, 6), mask_bytes(1, 7), mask_bytes(1, 8),
      mask_bytes(1, 8), mask_bytes(1, 8), mask_bytes(1, 8), mask_bytes(1, 8),
      mask_bytes(1, 8), mask_bytes(1, 8), mask_bytes(1, 8), mask_bytes(1, 8)};
  static constexpr uint64_t kHighMasks[16] = {
      0, 0, 0, 0, 0, 0, 0, mask_bytes(0, 0),
      mask_bytes(0, 1), mask_bytes(0, 2), mask_bytes(0, 3), mask_bytes(0, 4),
      mask_bytes(0, 5), mask_bytes(0, 6), mask_bytes(0, 7), mask_bytes(0, 8)};


  // The key of the `length` (at most kInlineBytes) bytes at `p`, which may
  // be read from one byte before to 16 bytes on.
  static void inline_key(const char* p, size_t length, CandidateKey* key) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The key's 16 bytes are the byte before the word (its place taken by
    // the length) and 15 from the word on, those past it masked off.
    uint64_t low;
    uint64_t high;
    std::memcpy(&low, p - 1, 8);
    std::memcpy(&high, p + 7, 8);
    low = (low & kLowMasks[length]) | length;
    high &= kHighMasks[length];
    std::memcpy(key->bytes, &low, 8);
    std::memcpy(key->bytes + 8, &high, 8);
#else
    std::memset(key->bytes, 0, sizeof key->bytes);
    key->bytes[0] = static_cast<char>(length);
    std::memcpy(key->bytes + 1, p, length);
#endif
  }

  template <typename Emit>
  void emit_sentence(Emit& emit) {
    const size_t n = begin_.size();
    if (n > 0 && max_length_ > 0) {
      const size_t max_length = static_cast<size_t>(max_length_);
      bytes_.append(kPadding, '\0');
      // The closing factor of a word ending at the sentence's end.
      begin_.push_back(1.0);
      const char* const text = bytes_.data();
      Candidate c;
      for (size_t i = 0; i < n; ++i) {
        const size_t start = i == 0 ? 1 : ends_[i - 1];
        const size_t stop = n - i < max_length ? n : i + max_length;
        double product = 1.0;
        for (size_t k = i; k < stop; ++k) {
          product *= k == i ? begin_[k] : inside_[k];
          // Closing factor: the word ends after row k.
          c.q = begin_[k + 1] * product;
          const size_t length = ends_[k] - start;
          if (length <= CandidateKey::kInlineBytes) {
            inline_key(text + start, length, &c.key);
            c.hash = CandidateTable::hash_key(c.key, std::string_view());
            emit(static_cast<const Candidate&>(c), std::string_view());
          } else {
            const std::string_view word(text + start, length);
            Candidate l;
            l.key = CandidateTable::make_key(word);
            l.hash = CandidateTable::hash_key(l.key, word);
            l.q = c.q;
            emit(static_cast<const Candidate&>(l), word);
          }
        }
      }
    }
    bytes_.assign(1, '\0');
    ends_.clear();
    begin_.clear();
    inside_.clear();
  }

  int max_length_;
  RowForm form_;
  // The sentence so far: its rows' text bytes one after another (after a
  // byte that inline_key may read), where each row's end, and each row's probabilities that a word begins (or
  // ends) there and that a word goes on there.
  std::string bytes_ = std::string(1, '\0');  // from byte 1 on
  std::vector<size_t> ends_;
  std::vector<double> begin_;
  std::vector<double> inside_;
};

}  // namespace lumeth
