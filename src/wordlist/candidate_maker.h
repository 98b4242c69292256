// The candidate words of tagged rows: every stretch of up to max_length
// characters of a sentence, with the probability that it is exactly one
// word there.
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/number.h"
#include "common/tagged_row.h"
#include "wordlist/candidate_table.h"

namespace lumeth {

class CandidateMaker {
 public:
  explicit CandidateMaker(int max_length) : max_length_(max_length) {}

  // Cuts the rows of one input line (the tagger's summary line, one row per
  // character, the empty row after each sentence) into sentences and calls
  // emit(candidate, long_bytes) for each candidate in order: by start, then
  // by length. A long key's bytes are in `long_bytes` (valid during the
  // call), its key naming offset 0. Rows ending without the empty row still
  // form their own sentence: nothing reaches across calls.
  template <typename Rows, typename Emit>
  void make(const Rows& rows, Emit&& emit) {
    for (const auto& row : rows) {
      std::string_view text;
      std::string_view field;
      const size_t columns = cut_row(row, &text, &field);
      if (columns == 0) {
        emit_sentence(emit);
        sentence_.clear();
        continue;
      }
      if (columns == 1) continue;  // the tagger's summary line
      // The label is the field's first byte, the probability the number
      // from its third byte on; a short field reads as no label or
      // probability 0.
      const double x = field.size() > 2 ? parse_double(field.substr(2)) : 0.0;
      Row r{text, 1.0, 1.0};
      if (!field.empty() && field[0] == 'B') {
        r.begin = x;
        r.inside = 1.0 - x;
      } else if (!field.empty() && field[0] == 'I') {
        r.begin = 1.0 - x;
        r.inside = x;
      }
      sentence_.push_back(r);
    }
    emit_sentence(emit);
    sentence_.clear();
  }

 private:
  struct Row {
    std::string_view text;
    double begin;   // probability that a word begins (or ends) here
    double inside;  // probability that a word goes on here
  };

  // The columns of `row` as split_views(row, '\t') cuts them, counted up to
  // the label column: 0, 1, or more. `text` gets the first, `field` the
  // label column (empty when there is none).
  static size_t cut_row(std::string_view row, std::string_view* text,
                        std::string_view* field) {
    *text = std::string_view();
    *field = std::string_view();
    size_t count = 0;
    if (row.empty()) return 0;
    size_t pos = 0;
    while (count <= kLabelColumn) {
      while (pos < row.size() && row[pos] == '\t') ++pos;
      std::string_view piece;
      size_t end = row.size();
      if (pos < row.size()) {
        end = row.find('\t', pos);
        if (end == std::string_view::npos) end = row.size();
        piece = row.substr(pos, end - pos);
      }
      if (count == 0) *text = piece;
      if (count == kLabelColumn) *field = piece;
      ++count;
      if (end == row.size()) break;
      pos = end;
    }
    return count;
  }

  template <typename Emit>
  void emit_sentence(Emit& emit) {
    const size_t n = sentence_.size();
    if (max_length_ <= 0) return;
    const size_t max_length = static_cast<size_t>(max_length_);
    for (size_t i = 0; i < n; ++i) {
      Candidate c;
      std::memset(c.key.bytes, 0, sizeof c.key.bytes);
      size_t length = 0;
      bool is_long = false;
      double product = 1.0;
      for (size_t j = 0; j < max_length && i + j < n; ++j) {
        const size_t k = i + j;
        const std::string_view piece = sentence_[k].text;
        if (!is_long && length + piece.size() <= CandidateKey::kInlineBytes) {
          if (!piece.empty()) std::memcpy(c.key.bytes + 1 + length, piece.data(), piece.size());
          length += piece.size();
          c.key.bytes[0] = static_cast<char>(length);
        } else {
          if (!is_long) {
            is_long = true;
            long_.assign(c.key.bytes + 1, length);
          }
          long_.append(piece.data(), piece.size());
          length += piece.size();
        }
        product *= j == 0 ? sentence_[k].begin : sentence_[k].inside;
        // Closing factor: the word ends after row k.
        const double w = k + 1 == n ? 1.0 : sentence_[k + 1].begin;
        c.q = w * product;
        if (is_long) {
          Candidate l = c;
          l.key = CandidateTable::make_key(long_);
          l.hash = CandidateTable::hash_key(l.key, long_);
          emit(static_cast<const Candidate&>(l), std::string_view(long_));
        } else {
          c.hash = CandidateTable::hash_key(c.key, std::string_view());
          emit(static_cast<const Candidate&>(c), std::string_view());
        }
      }
    }
  }

  int max_length_;
  std::vector<Row> sentence_;
  std::string long_;
};

}  // namespace lumeth
