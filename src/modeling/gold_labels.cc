/*
 * Turns a segmented line into one flag per feature row and writes such flags out as a label
 * column. align_word_starts first proves that rows, plain text and segmentation spell the same
 * bytes once the gaps are gone, which lets byte offsets in one stand for offsets in the others.
 * append_labelled_rows then takes the flags in the same row order, with empty lines not counted.
 */
#include "modeling/gold_labels.h"

namespace lumeth {
namespace {

// Calls visit(row) for every non-empty line of `rows`.
template <typename Visit>
void for_each_row(std::string_view rows, Visit&& visit) {
  size_t start = 0;
  // A last row without "\n" is visited too: end becomes rows.size(), and start then passes it and
  // ends the loop.
  while (start < rows.size()) {
    size_t end = rows.find('\n', start);
    if (end == std::string_view::npos) end = rows.size();
    if (end > start) visit(rows.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view first_column(std::string_view row) {
  return row.substr(0, row.find('\t'));
}

// Where `a` and `b` first differ, as text for a message.
std::string first_difference(std::string_view a, std::string_view b) {
  // The position is counted from 1. If one text is the start of the other, it is the byte after
  // the shorter: "ab" and "abc" give byte 3.
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return "byte " + std::to_string(at + 1);
}

}  // namespace

std::string join_words(std::string_view segmented) {
  std::string joined;
  joined.reserve(segmented.size());
  // Going byte by byte is sound in Shift_JIS, EUC and UTF-8, as a space never occurs inside a
  // multibyte character.
  for (char byte : segmented) {
    if (byte != ' ') joined.push_back(byte);
  }
  return joined;
}

std::string strip_gaps(std::string_view plain) {
  std::string kept;
  kept.reserve(plain.size());
  for (char byte : plain) {
    if (byte != ' ' && byte != '\t' && byte != '\v') kept.push_back(byte);
  }
  return kept;
}

bool align_word_starts(std::string_view rows, std::string_view plain,
                       std::string_view segmented, std::vector<bool>* starts,
                       std::string* why) {
  starts->clear();
  std::string characters;
  std::vector<size_t> offsets;  // of each row's character in `characters`
  for_each_row(rows, [&](std::string_view row) {
    offsets.push_back(characters.size());
    characters.append(first_column(row));
  });
  const std::string text = strip_gaps(plain);
  if (characters != text) {
    *why = "the analyser's characters differ from the line at " +
           first_difference(characters, text);
    return false;
  }
  const std::string gold = join_words(segmented);
  if (gold != text) {
    *why = "the segmented line differs from the plain line at " +
           first_difference(gold, text);
    return false;
  }

  // Byte offsets (in the joined text) at which a segmented word begins.
  std::vector<size_t> word_starts;
  // Counts the bytes without spaces, and so matches `offsets`. A run of spaces starts one word: "
  // a  bc " gives word starts 0 and 1.
  size_t joined = 0;
  bool in_word = false;
  for (char byte : segmented) {
    if (byte == ' ') {
      in_word = false;
      continue;
    }
    if (!in_word) word_starts.push_back(joined);
    in_word = true;
    ++joined;
  }

  starts->assign(offsets.size(), false);
  // Both lists ascend, so one forward pass is enough. Offsets 0, 1, 2, 3 with word starts 0 and 2
  // flag rows 0 and 2; offsets 0 and 2 with a word start at 1 fail.
  size_t row = 0;
  for (size_t word_start : word_starts) {
    while (row < offsets.size() && offsets[row] < word_start) ++row;
    if (row == offsets.size() || offsets[row] != word_start) {
      *why = "a word begins inside a character, at byte " +
             std::to_string(word_start + 1);
      starts->clear();
      return false;
    }
    (*starts)[row] = true;
  }
  return true;
}

void append_labelled_rows(std::string_view rows,
                          const std::vector<bool>& starts, std::string* out) {
  size_t index = 0;
  size_t start = 0;
  while (start < rows.size()) {
    size_t end = rows.find('\n', start);
    if (end == std::string_view::npos) end = rows.size();
    if (end > start) {
      out->append(rows.substr(start, end - start));
      // A row beyond the end of `starts` is labelled I.
      const bool begins = index < starts.size() && starts[index];
      out->append(begins ? "\tB\n" : "\tI\n");
      ++index;
    } else {
      // Keeps the empty line that ends a sentence, without using up a flag.
      out->push_back('\n');
    }
    start = end + 1;
  }
}

}  // namespace lumeth
