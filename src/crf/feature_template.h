// Feature templates: parsing U/B template lines and expanding them into the
// feature strings of one position of a sentence.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/row_layout.h"

namespace lumeth {

// The rows of one sentence as views of their columns. The text the views
// point into belongs to the caller and must outlive every use. clear() keeps
// the capacity, so one object can be refilled for sentence after sentence.
class SentenceRows {
 public:
  // Number of rows.
  size_t size() const { return row_begin_.size() - 1; }
  bool empty() const { return size() == 0; }
  // Number of columns of row `row` (< size()).
  size_t columns(size_t row) const {
    return row_begin_[row + 1] - row_begin_[row];
  }
  // Column `column` of row `row`; both must be in range.
  std::string_view token(size_t row, size_t column) const {
    return tokens_[row_begin_[row] + column];
  }

  // Bit c set: token c of row `row` equals token c of the row before, as
  // whoever added the rows knew (never for the first row).
  uint8_t repeats(size_t row) const { return repeats_[row]; }

  // Total bytes of all tokens.
  size_t token_bytes() const { return token_bytes_; }
  // Total tokens of all rows.
  size_t token_count() const { return tokens_.size(); }

  // Removes every row.
  void clear() {
    tokens_.clear();
    row_begin_.resize(1);
    repeats_.clear();
    token_bytes_ = 0;
  }
  // Appends a row whose columns are `columns` (views are copied, not text).
  void add_row(const std::vector<std::string_view>& columns);
  // Appends the row that `line` (without its "\n") holds: the line is cut at
  // every TAB and SPACE, and empty pieces are dropped. A line without any
  // token appends a row of no columns.
  void add_line(std::string_view line);
  // The same for the line of `text` that starts at `begin` and ends before
  // the next "\n" (or at the end); returns where it ends.
  size_t add_next_line(std::string_view text, size_t begin);
  // Appends the `count` rows that `lines` lay out (none a sentence end)
  // from `text`, where the first of them starts, with their repeats;
  // returns where the last one ends.
  const char* add_laid_out(const char* text, const RowLayout::Line* lines,
                           size_t count);

 private:
  std::vector<std::string_view> tokens_;
  size_t token_bytes_ = 0;
  // Row r owns tokens_[row_begin_[r] .. row_begin_[r + 1]).
  std::vector<uint32_t> row_begin_ = {0};
  std::vector<uint8_t> repeats_;  // one per row
};

// Which list a template belongs to; the first byte of its line decides.
enum class TemplateKind { kUnigram, kBigram };

// The feature strings of one position, packed into one buffer so that
// expanding a whole list of templates allocates nothing once warmed up.
class ExpandedFeatures {
 public:
  // Number of feature strings.
  size_t size() const { return ends_.size(); }
  // Feature string `i` (< size()), valid until the next change.
  std::string_view operator[](size_t i) const {
    size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  // Removes every string, keeping the capacity.
  void clear() {
    bytes_.clear();
    ends_.clear();
  }

 private:
  friend class FeatureTemplates;
  std::string bytes_;
  std::vector<size_t> ends_;
};

// A parsed template file (or the template block of a model): the unigram
// and the bigram templates, each precompiled into literal text and macros.
class FeatureTemplates {
 public:
  // Rows are reachable from -kMaxRowOffset to +kMaxRowOffset around the
  // current position.
  static constexpr int kMaxRowOffset = 8;

  // Replaces the contents with the templates of `text` (a template file or
  // a model's template block): one template per line, cut at "\n" only, so a
  // "\r" or trailing space stays part of the template. Empty lines and lines
  // starting with "#" are comments; lines starting with "U" are unigram
  // templates, "B" bigram templates; any other line is skipped and its
  // 1-based number recorded in ignored_lines(). A malformed macro (anything
  // but %x[ROW,COL] with ROW in -8..8), or a NUL byte in a template, makes it
  // return false with a message naming the line; the object is then empty.
  bool parse(std::string_view text, std::string* error);

  // Number of templates of each kind.
  size_t unigram_count() const { return unigrams_.size(); }
  size_t bigram_count() const { return bigrams_.size(); }
  size_t count(TemplateKind kind) const { return list(kind).size(); }
  // The source line of template `index` of `kind`.
  const std::string& line(TemplateKind kind, size_t index) const {
    return list(kind)[index].line;
  }
  // Every template line, unigram templates first, then bigram ones, each in
  // file order: the template block of a model.
  std::vector<std::string> lines() const;
  // Line numbers (1-based) that were skipped for an unknown first byte.
  const std::vector<size_t>& ignored_lines() const { return ignored_lines_; }

  // True when template `index` of `kind` has no macro, so that it gives
  // the same feature string (its line) at every position.
  bool is_constant(TemplateKind kind, size_t index) const {
    const Template& t = list(kind)[index];
    return t.pieces.size() == 1 && t.pieces[0].column < 0;
  }

  // Number of macros of template `index` of `kind`, and the row offset and
  // column of its macro `macro` (< macro_count), in line order.
  size_t macro_count(TemplateKind kind, size_t index) const {
    const Template& t = list(kind)[index];
    return t.pieces.empty() || t.pieces.back().column >= 0
               ? t.pieces.size()
               : t.pieces.size() - 1;
  }
  int macro_row(TemplateKind kind, size_t index, size_t macro) const {
    return list(kind)[index].pieces[macro].row;
  }
  int macro_column(TemplateKind kind, size_t index, size_t macro) const {
    return list(kind)[index].pieces[macro].column;
  }
  // The literal text that every feature string of template `index` of
  // `kind` starts with.
  std::string_view leading_text(TemplateKind kind, size_t index) const {
    const Template& t = list(kind)[index];
    return std::string_view(t.line).substr(0, t.pieces[0].literal_size);
  }

  // Templates with more macros than this are never split.
  static constexpr size_t kMaxSplitMacros = 8;

  // Finds every choice of macro tokens for which template `index` of `kind`
  // expands to `feature` (tokens may be any bytes, even empty, so a
  // separator that also occurs inside a token gives several choices). Each
  // choice appends macro_count() views into `feature` to `tokens`; `*found`
  // counts them. Gives up, returning false, once `*found` would pass
  // `limit`, or when the template has more than kMaxSplitMacros macros.
  bool split_feature(TemplateKind kind, size_t index, std::string_view feature,
                     size_t limit, std::vector<std::string_view>* tokens,
                     size_t* found) const;

  // The largest column any macro names, or -1 when no template has a macro.
  // A sentence whose rows all have more columns than this expands safely.
  int max_column() const { return max_column_; }

  // Appends to `out` the feature string of template `index` of `kind` at
  // `position` (< rows.size()) of `rows`. Rows before the sentence read as
  // "_B-1" .. "_B-8", rows after it as "_B+1" .. "_B+8". Returns false,
  // leaving `out` partly appended, when a macro names a column that its row
  // does not have or `position` is not a row of `rows`.
  bool expand(TemplateKind kind, size_t index, const SentenceRows& rows,
              size_t position, std::string* out) const;

  // The same as expand(), for hot loops: sets `feature` to the feature
  // string, held in `scratch` (grown as needed, never shrunk) or in the
  // template itself, and valid until `scratch` or this object changes.
  bool expand_view(TemplateKind kind, size_t index, const SentenceRows& rows,
                   size_t position, std::string* scratch,
                   std::string_view* feature) const;

  // The same again, writing the feature string at `offset` of `buffer`
  // (grown as needed, never shrunk; earlier bytes kept) and setting
  // `length`. Lets a caller pack the strings of many templates into one
  // buffer without per-string allocation.
  bool expand_at(TemplateKind kind, size_t index, const SentenceRows& rows,
                 size_t position, size_t offset, std::string* buffer,
                 size_t* length) const;

  // Replaces `out` with the feature strings of every template of `kind` at
  // `position`, in template order. Unigram templates apply at every
  // position; bigram templates belong to the transition into `position` and
  // apply from position 1 on (at position 0 this gives nothing). Returns
  // false when a macro names a missing column or `position` is past the
  // last row.
  bool expand_all(TemplateKind kind, const SentenceRows& rows, size_t position,
                  ExpandedFeatures* out) const;

 private:
  // A literal piece of text followed, unless `column` < 0, by a macro.
  struct Piece {
    uint32_t literal_begin;
    uint32_t literal_size;
    int row;
    int column;
  };
  struct Template {
    std::string line;
    std::vector<Piece> pieces;
  };
  const std::vector<Template>& list(TemplateKind kind) const {
    return kind == TemplateKind::kUnigram ? unigrams_ : bigrams_;
  }
  static bool compile(std::string_view line, Template* compiled,
                      std::string* error);
  static bool expand_template(const Template& t, const SentenceRows& rows,
                              size_t position, std::string* out);
  static bool split_from(const Template& t, size_t piece,
                         size_t macros, std::string_view feature, size_t pos,
                         size_t limit, std::string_view* choice,
                         std::vector<std::string_view>* tokens, size_t* found);

  std::vector<Template> unigrams_;
  std::vector<Template> bigrams_;
  std::vector<size_t> ignored_lines_;
  int max_column_ = -1;
};

}  // namespace lumeth
