/*
 * Cuts sentence text into rows of token views, compiles template lines into pieces of literal text
 * and macros, and joins the two into the feature strings of one position. SentenceRows is filled
 * row by row and keeps only views, while its row offsets tell which tokens belong to which row.
 * FeatureTemplates must be parsed first; the expand methods then walk a template's pieces in order
 * and take each macro's token from the rows, or an edge string beyond them. Splitting runs the
 * same pieces backwards, from a feature string to the token choices that could have produced it.
 */
#include "crf/feature_template.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumeth {
namespace {

// "\n" is left out on purpose: it ends a row rather than a token, so the scanning loops test for
// it separately.
bool is_separator(char c) { return c == '\t' || c == ' '; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal digits at `*pos`; at least one, and few enough that the
// value fits (anything longer is out of range anyway).
bool read_number(std::string_view text, size_t* pos, int* value) {
  size_t begin = *pos;
  int result = 0;
  while (*pos < text.size() && is_digit(text[*pos])) {
    // A seventh digit is refused, so the largest value is 999999 and the multiplication below
    // cannot overflow an int. On failure `*pos` may already have moved, but `*value` is untouched.
    if (*pos - begin >= 6) return false;
    result = result * 10 + (text[*pos] - '0');
    ++*pos;
  }
  if (*pos == begin) return false;
  *value = result;
  return true;
}

// The strings that stand for rows beyond the sentence's edges, indexed by
// the distance past the edge (1 .. 8).
// Copies a short piece inline; library memcpy calls dominate otherwise.
inline char* copy_bytes(char* out, const char* from, size_t size) {
  if (size <= 16) {
    for (size_t i = 0; i < size; ++i) out[i] = from[i];
  } else {
    std::memcpy(out, from, size);
  }
  return out + size;
}

// Entry 0 is a filler, as the nearest row outside the sentence is at distance 1. Entries 1 to 8
// are four bytes each, which expand_at() counts on when it measures.
constexpr std::string_view kBefore[] = {"",     "_B-1", "_B-2", "_B-3", "_B-4",
                                        "_B-5", "_B-6", "_B-7", "_B-8"};
constexpr std::string_view kAfter[] = {"",     "_B+1", "_B+2", "_B+3", "_B+4",
                                       "_B+5", "_B+6", "_B+7", "_B+8"};

}  // namespace

void SentenceRows::add_row(const std::vector<std::string_view>& columns) {
  tokens_.insert(tokens_.end(), columns.begin(), columns.end());
  for (std::string_view column : columns) token_bytes_ += column.size();
  // Pushed after the tokens, because the entry is the end of this row and at once the beginning of
  // the next one.
  row_begin_.push_back(static_cast<uint32_t>(tokens_.size()));
  repeats_.push_back(0);
}

const char* SentenceRows::add_laid_out(const char* text, const RowLayout::Line* lines,
                                       size_t count) {
  const size_t row = size();
  const size_t first_token = tokens_.size();
  // Every laid out line has exactly four columns, so all three arrays can be grown once and then
  // filled through plain pointers. The pointers must be taken after the resizes, which may move
  // the storage.
  tokens_.resize(first_token + 4 * count);
  row_begin_.resize(row + 1 + count);
  repeats_.resize(row + count);
  std::string_view* token = tokens_.data() + first_token;
  // Skips the entry that already holds the start of the first new row, so `begin[r]` is the end of
  // new row r. With 8 tokens present, the first new row ends at 12 and the second at 16.
  uint32_t* begin = row_begin_.data() + row + 1;
  uint8_t* repeats = repeats_.data() + row;
  size_t bytes = 0;
  for (size_t r = 0; r < count; ++r) {
    const RowLayout::Line& line = lines[r];
    token[0] = std::string_view(text, line.first);
    // The extra 1 steps over the single byte that follows each column. It is not looked at, so the
    // lengths in `lines` must match the text exactly.
    text += line.first + 1;
    token[1] = std::string_view(text, line.second);
    text += line.second + 1;
    token[2] = std::string_view(text, line.third);
    text += line.third + 1;
    token[3] = std::string_view(text, line.fourth);
    text += line.fourth + 1;
    token += 4;
    bytes += size_t{line.first} + line.second + line.third + line.fourth;
    begin[r] = static_cast<uint32_t>(first_token + 4 * (r + 1));
    repeats[r] = line.repeats;
  }
  // The first row of a sentence repeats nothing.
  if (row == 0 && count > 0) repeats[0] = 0;
  token_bytes_ += bytes;
  return text;
}

void SentenceRows::add_line(std::string_view line) {
  // The line holds no "\n", so it ends at its end.
  add_next_line(line, 0);
}

namespace {

// The offset of the first TAB, SPACE or "\n" of `text` at `i` or after, or
// text.size(). Eight bytes at a time where eight remain: a byte equal to
// one of them makes the matching lane zero, and the lowest lane flagged by
// the zero-byte test is exact.
size_t find_stop(const char* text, size_t i, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // The subtraction can borrow out of a zero lane and wrongly flag a lane above it, but never one
  // below. The lowest flag of each of the three tests is therefore exact, and so is the lowest
  // flag of all three joined.
  auto zero_lanes = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    const uint64_t stops = zero_lanes(word ^ (kOnes * '\t')) |
                           zero_lanes(word ^ (kOnes * ' ')) |
                           zero_lanes(word ^ (kOnes * '\n'));
    // A flag is the top bit of its byte, so a stop in the third byte sets bit 23, and 23 / 8 gives
    // offset 2. This takes the first byte in memory to be the lowest of the word.
    if (stops != 0) return i + static_cast<size_t>(__builtin_ctzll(stops)) / 8;
  }
  while (i < size && text[i] != '\t' && text[i] != ' ' && text[i] != '\n') ++i;
  return i;
}

}  // namespace

// Appends exactly one row, even when no token is found, and returns the offset of the "\n" or
// text.size(). The "\n" is not consumed, so a caller goes on at the returned offset plus 1.
size_t SentenceRows::add_next_line(std::string_view text, size_t begin) {
  const char* p = text.data();
  const size_t size = text.size();
  size_t i = begin;
#if defined(__SSE2__)
  // Sixteen bytes at a time while sixteen remain: a mask of the bytes that
  // belong to tokens (up to the line's end) gives every token's start and
  // end with a bit scan each. A token may go on into the next block.
  bool in_token = false;
  // An offset into the whole text, not into the block, so that it still holds when the token ends
  // in a later block.
  size_t start = 0;
  while (i + 16 <= size) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const uint32_t separators = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\t')),
                     _mm_cmpeq_epi8(block, _mm_set1_epi8(' ')))));
    const uint32_t newlines = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))));
    // Cuts the block at the line's end. For "ab c\n" the separator is bit 2 and the newline bit 4,
    // so the limit is 4 and the token bits are 0, 1 and 3, giving the tokens "ab" and "c".
    const uint32_t limit =
        newlines != 0 ? static_cast<uint32_t>(__builtin_ctz(newlines)) : 16;
    // Bits 16 and up are never token bytes, so a scan for a non-token byte
    // always finds one.
    const uint32_t token_bits = ~separators & ((1u << limit) - 1);
    uint32_t at = 0;
    while (at < 16) {
      if (!in_token) {
        const uint32_t starts = token_bits & (~0u << at);
        if (starts == 0) break;
        at = static_cast<uint32_t>(__builtin_ctz(starts));
        start = i + at;
        in_token = true;
      }
      const uint32_t end = static_cast<uint32_t>(__builtin_ctz(~token_bits & (~0u << at)));
      // The token reaches the block's edge, so it stays open and is stored once its end is known.
      // This cannot happen in a block with a newline, where the limit is at most 15 and every
      // token closes before the row does.
      if (end >= 16) break;
      tokens_.emplace_back(p + start, i + end - start);
      token_bytes_ += i + end - start;
      in_token = false;
      at = end;
    }
    if (newlines != 0) {
      row_begin_.push_back(static_cast<uint32_t>(tokens_.size()));
      repeats_.push_back(0);
      return i + limit;
    }
    i += 16;
  }
  // A token still open when fewer than sixteen bytes remain ends at the next stop, which may be
  // right at `i`. Without this step it would be lost or cut in two.
  if (in_token) {
    i = find_stop(p, i, size);
    tokens_.emplace_back(p + start, i - start);
    token_bytes_ += i - start;
  }
#endif
  // Handles what the blocks left over, or the whole line where SSE2 is not available.
  while (i < size) {
    while (i < size && is_separator(p[i])) ++i;
    if (i == size || p[i] == '\n') break;
    const size_t start = i;
    // Starts one further on, since the byte at `i` is already known to belong to the token.
    i = find_stop(p, i + 1, size);
    tokens_.emplace_back(p + start, i - start);
    token_bytes_ += i - start;
  }
  row_begin_.push_back(static_cast<uint32_t>(tokens_.size()));
  repeats_.push_back(0);
  return i;
}

// Each piece is the literal before a macro plus that macro. "U03:%x[-2,1]/%x[-1,1]" gives a
// literal of 4 bytes at 0 with row -2, then one of 1 byte at 12 with row -1, and no closing piece.
bool FeatureTemplates::compile(std::string_view line, Template* compiled,
                               std::string* error) {
  compiled->line.assign(line);
  compiled->pieces.clear();
  size_t literal_begin = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\0') {
      *error = "NUL byte in template";
      return false;
    }
    if (line[i] != '%') {
      ++i;
      continue;
    }
    size_t macro_begin = i;
    ++i;
    int row = 0;
    int column = 0;
    bool negative = false;
    // A "%" at the very end is fine here: substr() at the line's size gives an empty view, which
    // fails the comparison.
    bool ok = line.substr(i, 2) == "x[";
    if (ok) {
      i += 2;
      // Only a minus sign is taken; "+1" fails because read_number() wants a digit first.
      if (i < line.size() && line[i] == '-') {
        negative = true;
        ++i;
      }
      ok = read_number(line, &i, &row) && i < line.size() && line[i] == ',';
    }
    if (ok) {
      ++i;
      ok = read_number(line, &i, &column) && i < line.size() && line[i] == ']';
    }
    if (!ok) {
      *error = "malformed macro at byte " + std::to_string(macro_begin + 1) +
               " (expected %x[ROW,COL])";
      return false;
    }
    ++i;
    if (negative) row = -row;
    // The expand methods index the edge strings by distance without a check of their own, so this
    // range is what keeps them inside those arrays. Columns have no such limit here and are
    // checked against the rows on expansion.
    if (row < -kMaxRowOffset || row > kMaxRowOffset) {
      *error = "row offset " + std::to_string(row) + " out of range -" +
               std::to_string(kMaxRowOffset) + ".." +
               std::to_string(kMaxRowOffset);
      return false;
    }
    // Pieces hold offsets into the line instead of views, so they stay right when the Template is
    // moved into its list.
    compiled->pieces.push_back(
        {static_cast<uint32_t>(literal_begin),
         static_cast<uint32_t>(macro_begin - literal_begin), row, column});
    literal_begin = i;
  }
  // Adds the closing literal, marked by column -1. A line without macros gets it too, so a
  // compiled template has at least one piece; "U99:bias" becomes a single piece of 8 bytes, which
  // is what is_constant() looks for.
  if (literal_begin < line.size() || compiled->pieces.empty()) {
    compiled->pieces.push_back(
        {static_cast<uint32_t>(literal_begin),
         static_cast<uint32_t>(line.size() - literal_begin), 0, -1});
  }
  return true;
}

bool FeatureTemplates::parse(std::string_view text, std::string* error) {
  unigrams_.clear();
  bigrams_.clear();
  ignored_lines_.clear();
  max_column_ = -1;
  // Offsets within a line are stored in 32 bits, and this bound makes every one of them fit.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    *error = "template text too large";
    return false;
  }
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Counted before comments and empty lines are skipped, so that messages and ignored_lines()
    // give the real line number.
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    std::vector<Template>* list;
    if (line[0] == 'U') {
      list = &unigrams_;
    } else if (line[0] == 'B') {
      list = &bigrams_;
    } else {
      ignored_lines_.push_back(line_number);
      continue;
    }
    Template compiled;
    std::string message;
    if (!compile(line, &compiled, &message)) {
      *error = "template line " + std::to_string(line_number) + " \"" +
               std::string(line) + "\": " + message;
      // Templates from earlier lines are already stored, so they are dropped here to leave the
      // object empty on failure.
      unigrams_.clear();
      bigrams_.clear();
      ignored_lines_.clear();
      max_column_ = -1;
      return false;
    }
    for (const Piece& piece : compiled.pieces) {
      // Closing literals carry -1 and so never raise the maximum.
      if (piece.column > max_column_) max_column_ = piece.column;
    }
    list->push_back(std::move(compiled));
  }
  return true;
}

std::vector<std::string> FeatureTemplates::lines() const {
  std::vector<std::string> result;
  result.reserve(unigrams_.size() + bigrams_.size());
  for (const Template& t : unigrams_) result.push_back(t.line);
  for (const Template& t : bigrams_) result.push_back(t.line);
  return result;
}

bool FeatureTemplates::expand_template(const Template& t,
                                       const SentenceRows& rows,
                                       size_t position, std::string* out) {
  // Signed, because a macro's row can lie before the sentence and must compare as a negative
  // number.
  const long n = static_cast<long>(rows.size());
  // Beyond the last row the edge strings would run out.
  if (position >= rows.size()) return false;
  const char* line = t.line.data();
  for (const Piece& piece : t.pieces) {
    out->append(line + piece.literal_begin, piece.literal_size);
    if (piece.column < 0) continue;
    long p = static_cast<long>(position) + piece.row;
    if (p < 0) {
      out->append(kBefore[-p]);
    } else if (p >= n) {
      // In a sentence of 3 rows, position 2 with row offset +2 gives p = 4, and 4 - 3 + 1 = 2
      // picks "_B+2". Edge rows have no columns to check, so any column reads the same there.
      out->append(kAfter[p - n + 1]);
    } else {
      size_t row = static_cast<size_t>(p);
      size_t column = static_cast<size_t>(piece.column);
      if (column >= rows.columns(row)) return false;
      out->append(rows.token(row, column));
    }
  }
  return true;
}

bool FeatureTemplates::expand(TemplateKind kind, size_t index,
                              const SentenceRows& rows, size_t position,
                              std::string* out) const {
  return expand_template(list(kind)[index], rows, position, out);
}

// Works in two passes over the pieces. The first finds the size and does all the checks, so a
// failure leaves `buffer` and `length` as they were; the second must write exactly the bytes
// counted.
bool FeatureTemplates::expand_at(TemplateKind kind, size_t index,
                                 const SentenceRows& rows, size_t position,
                                 size_t offset, std::string* buffer,
                                 size_t* length) const {
  const Template& t = list(kind)[index];
  const size_t n = rows.size();
  if (position >= n) return false;
  // Measure first, so that the bytes go in with plain copies.
  size_t size = 0;
  for (const Piece& piece : t.pieces) {
    size += piece.literal_size;
    if (piece.column < 0) continue;
    long p = static_cast<long>(position) + piece.row;
    if (p < 0 || p >= static_cast<long>(n)) {
      size += 4;  // "_B-k" or "_B+k"
      continue;
    }
    size_t column = static_cast<size_t>(piece.column);
    if (column >= rows.columns(static_cast<size_t>(p))) return false;
    size += rows.token(static_cast<size_t>(p), column).size();
  }
  if (buffer->size() < offset + size) {
    // At least doubling keeps regrowth rare when many strings are packed one after another. The
    // buffer's size is thus not the end of the string; only `length` tells that.
    buffer->resize(std::max(offset + size, buffer->size() * 2));
  }
  // Taken after the resize, which may have moved the bytes.
  char* out = buffer->data() + offset;
  const char* line = t.line.data();
  for (const Piece& piece : t.pieces) {
    out = copy_bytes(out, line + piece.literal_begin, piece.literal_size);
    if (piece.column < 0) continue;
    long p = static_cast<long>(position) + piece.row;
    std::string_view token;
    if (p < 0) {
      token = kBefore[-p];
    } else if (p >= static_cast<long>(n)) {
      token = kAfter[p - static_cast<long>(n) + 1];
    } else {
      token =
          rows.token(static_cast<size_t>(p), static_cast<size_t>(piece.column));
    }
    out = copy_bytes(out, token.data(), token.size());
  }
  *length = size;
  return true;
}

bool FeatureTemplates::expand_view(TemplateKind kind, size_t index,
                                   const SentenceRows& rows, size_t position,
                                   std::string* scratch,
                                   std::string_view* feature) const {
  // Tested before the constant case, which would otherwise accept a position past the last row.
  if (position >= rows.size()) return false;
  if (is_constant(kind, index)) {
    *feature = list(kind)[index].line;
    return true;
  }
  size_t length = 0;
  if (!expand_at(kind, index, rows, position, 0, scratch, &length)) {
    return false;
  }
  *feature = std::string_view(scratch->data(), length);
  return true;
}

bool FeatureTemplates::split_feature(TemplateKind kind, size_t index,
                                     std::string_view feature, size_t limit,
                                     std::vector<std::string_view>* tokens,
                                     size_t* found) const {
  const Template& t = list(kind)[index];
  const size_t macros = macro_count(kind, index);
  if (macros > kMaxSplitMacros) return false;
  if (macros == 1) {
    // The common case, without the search: the token lies between the
    // leading and the closing literal.
    const std::string_view line = t.line;
    const std::string_view lead = line.substr(0, t.pieces[0].literal_size);
    const std::string_view tail =
        t.pieces.size() == 1
            ? std::string_view()
            : line.substr(t.pieces[1].literal_begin, t.pieces[1].literal_size);
    // The size test comes first: it keeps the two literals from overlapping and the substr() calls
    // in range. For "U0:%x[0,0]:end" and "U0:a/b:end", 10 - 3 - 4 leaves the three bytes "a/b".
    if (feature.size() < lead.size() + tail.size() ||
        feature.substr(0, lead.size()) != lead ||
        feature.substr(feature.size() - tail.size()) != tail) {
      // No match is a complete answer, not a failure: `*found` just stays as it was. It is not
      // reset here either, so it counts on from the caller's value.
      return true;
    }
    if (*found >= limit) return false;
    ++*found;
    tokens->push_back(feature.substr(
        lead.size(), feature.size() - lead.size() - tail.size()));
    return true;
  }
  std::string_view choice[kMaxSplitMacros];
  return split_from(t, 0, macros, feature, 0, limit, choice, tokens, found);
}

namespace {

// Whether `text` holds `literal` at `pos` (<= text.size()); literals are
// short, and a library call costs more than the loop.
bool literal_at(std::string_view text, size_t pos, std::string_view literal) {
  // The subtraction is unsigned, so `pos` must not be past the end of `text`.
  if (text.size() - pos < literal.size()) return false;
  for (size_t k = 0; k < literal.size(); ++k) {
    if (text[pos + k] != literal[k]) return false;
  }
  return true;
}

// The first place at or after `pos` where `literal` (not empty) starts, or
// npos.
size_t find_literal(std::string_view text, std::string_view literal,
                    size_t pos) {
  const char first = literal[0];
  for (; pos + literal.size() <= text.size(); ++pos) {
    if (text[pos] == first && literal_at(text, pos, literal)) return pos;
  }
  return std::string_view::npos;
}

}  // namespace

// Tries every end for the macro of `piece`, then recurses for the rest from there. For
// "U00:%x[-1,0]/%x[0,0]" and "U00:a/b/b" it records "a" with "b/b", then "a/b" with "b". False
// means only that the limit was hit, and it stops the whole search; a dead end returns true.
bool FeatureTemplates::split_from(const Template& t, size_t piece,
                                  size_t macros, std::string_view feature,
                                  size_t pos, size_t limit,
                                  std::string_view* choice,
                                  std::vector<std::string_view>* tokens,
                                  size_t* found) {
  auto record = [&]() {
    // Choices recorded before the limit was hit stay in `tokens`, so a caller that gets false
    // finds a partial list there.
    if (*found >= limit) return false;
    ++*found;
    tokens->insert(tokens->end(), choice, choice + macros);
    return true;
  };
  const Piece& p = t.pieces[piece];
  const std::string_view literal(t.line.data() + p.literal_begin,
                                 p.literal_size);
  if (!literal_at(feature, pos, literal)) return true;
  pos += literal.size();
  // A closing literal counts only if it uses up the feature; text left over makes this branch a
  // dead end.
  if (p.column < 0) return pos == feature.size() ? record() : true;
  if (piece + 1 == t.pieces.size()) {
    // The last macro with nothing after it takes all that remains, even if that is empty.
    choice[piece] = feature.substr(pos);
    return record();
  }
  const Piece& next = t.pieces[piece + 1];
  const std::string_view next_literal(t.line.data() + next.literal_begin,
                                      next.literal_size);
  if (next_literal.empty()) {
    // Without a separator the token may end anywhere.
    for (size_t end = pos; end <= feature.size(); ++end) {
      // Both ends are included, so "ab" between two adjoining macros splits three ways: "" and
      // "ab", "a" and "b", "ab" and "".
      choice[piece] = feature.substr(pos, end - pos);
      if (!split_from(t, piece + 1, macros, feature, end, limit, choice,
                      tokens, found)) {
        return false;
      }
    }
    return true;
  }
  // The token can end only where the next literal starts. Going on from `end + 1` also finds
  // overlapping places: "//" occurs in "///" at 0 and at 1. The literal itself is left for the
  // recursive call to match and step over.
  for (size_t end = find_literal(feature, next_literal, pos);
       end != std::string_view::npos;
       end = find_literal(feature, next_literal, end + 1)) {
    choice[piece] = feature.substr(pos, end - pos);
    if (!split_from(t, piece + 1, macros, feature, end, limit, choice, tokens,
                    found)) {
      return false;
    }
  }
  return true;
}

bool FeatureTemplates::expand_all(TemplateKind kind, const SentenceRows& rows,
                                  size_t position,
                                  ExpandedFeatures* out) const {
  out->clear();
  // The first row has no transition into it, so an empty result is a success here.
  if (kind == TemplateKind::kBigram && position == 0) return true;
  for (const Template& t : list(kind)) {
    // On failure `out` keeps the strings finished so far, and bytes of the broken one may trail
    // them without an end recorded.
    if (!expand_template(t, rows, position, &out->bytes_)) return false;
    // Each end is also the next string's beginning: "U02:a" and "U99:bias" give the ends 5 and 13.
    out->ends_.push_back(out->bytes_.size());
  }
  return true;
}

}  // namespace lumeth
