/*
 * Compares the fast paths of the candidate maker with plain reference code, bit for bit. One test
 * reads single probabilities with both parsers. The other builds random rows, derives the expected
 * candidates with split_views and parse_double, and checks that CandidateMaker emits the same
 * words, hashes and values in the same order, for both row forms and several maximum lengths.
 */
#include "wordlist/candidate_maker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/number.h"
#include "common/string_list.h"
#include "wordlist/test_candidates.h"

namespace lumeth {
namespace {

// Comparing bit patterns also tells 0.0 from -0.0, which == would treat as equal.
uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

TEST(CandidateMakerTest, ProbabilitiesReadAsParseDoubleReadsThem) {
  // These sit around the parser's branches: "0.12345\t" has eight bytes and a point but fails the
  // digit check, "0.12345678901234" has exactly the 15 digits still read directly, and the longer
  // number, the exponents and the signs go to parse_double.
  const char* kTexts[] = {
      "0.999988", "1.000000", "0.000000", "9.999999", "0.000001", "0.5",
      "0.9999995", "0.123456/", "0.12345\t", "0.1234567", "0.12345678901234",
      "0.1234567890123456789", "1e-5", "0.5e", "0.5e+", "0.123456e2", "0.12345E1",
      "-0.5", "+0.5", " 0.5", ".5", "5.", ".", "", "abc", "0x10", "00000000",
      "0.12a456", "0,123456", "1.0000009", "12.34567", "0.1234:6"};
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(bits(parse_probability(text)), bits(parse_double(text)));
  }
}

struct Made {
  std::string word;
  double q;
};

// The candidates of `rows` as the word list defines them, from rows cut by
// split_views and numbers read by parse_double.
std::vector<Made> reference(const std::vector<std::string>& rows, size_t max_length,
                            RowForm form) {
  using testing_candidates::Row;
  // Rows collect in `sentence` until a row without columns closes it; the last emit() covers rows
  // that end without one.
  std::vector<Made> out;
  std::vector<Row> sentence;
  auto emit = [&] {
    testing_candidates::for_each_candidate(
        sentence, max_length,
        [&](const std::string& word, double q) { out.push_back(Made{word, q}); });
    sentence.clear();
  };
  std::vector<std::string_view> columns;
  for (const std::string& row : rows) {
    split_views(row, '\t', &columns);
    if (columns.empty()) {
      emit();
      continue;
    }
    if (columns.size() == 1) continue;
    // In the short form a row of two columns is character, label; rows
    // in full hold the label field in column 4.
    const std::string_view field =
        form == RowForm::kFirstAndLabel && columns.size() == 2 ? columns[1]
        : columns.size() > 4                                   ? columns[4]
                                                               : std::string_view();
    const double x = field.size() > 2 ? parse_double(field.substr(2)) : 0.0;
    Row r{std::string(columns[0]), 1.0, 1.0};
    if (!field.empty() && field[0] == 'B') r = Row{r.text, x, 1.0 - x};
    if (!field.empty() && field[0] == 'I') r = Row{r.text, 1.0 - x, x};
    sentence.push_back(r);
  }
  emit();
  return out;
}

// Rows of every length from 0 to 90 bytes, tabs anywhere (leading, in runs,
// trailing), rows in full and in the short form, label fields of the
// tagger's shape and others, texts short and long enough for keys held
// outside the table's entries.
TEST(CandidateMakerTest, RowsCutAndCandidatesMadeAsSplitViewsGivesThem) {
  // A fixed seed makes a failure repeatable from run to run. The generator is not reseeded per
  // maximum length, so each length gets different rows.
  std::mt19937 random(20261217);
  const char kBytes[] = {'\t', '\t', 'a', 'B', 'I', '/', '0', '.', '5', '\x82', '\0', ' '};
  const char* kFields[] = {"B/0.999988", "I/0.000012", "B/1.000000", "I/0.5",
                           "B/", "I", "B/0.12345678", "I/7.5e-1", "X/0.300000"};
  for (size_t max_length : {1, 3, 6, 9}) {
    // Having no TAB, this row is a single column like the tagger's summary line, and must add
    // nothing to the sentence.
    std::vector<std::string> rows = {"# 0.5"};
    for (int i = 0; i < 4000; ++i) {
      std::string row;
      const int kind = random() % 4;
      if (kind == 0) {
        const size_t length = random() % 91;
        for (size_t b = 0; b < length; ++b) row += kBytes[random() % sizeof kBytes];
      } else if (kind == 1) {
        // These rows take 3 to 26 bytes, on both sides of the 8 to 15 that cut_word_row handles
        // with two loads. Joined texts such as 13 + 13 letters also exceed the 15 bytes an inline
        // key holds.
        row = std::string(1 + random() % 13, static_cast<char>('a' + random() % 3)) + "\t" +
              kFields[random() % 9];
      } else {
        // The label field is followed at times by further label-like columns, which must not be
        // taken in its place.
        row = std::string(random() % 4 == 0 ? "\t" : "") +
              std::string(1 + random() % 3, static_cast<char>('a' + random() % 3)) +
              "\tKANJI\t" + std::string(random() % 30, 'm') + "-B\tPOS-B" +
              std::string(1 + random() % 2, '\t') + kFields[random() % 9] +
              (random() % 4 == 0 ? "\tB/0.1\tI/0.9" : "") + (random() % 5 == 0 ? "\t" : "");
      }
      rows.push_back(row);
      if (random() % 25 == 0) rows.emplace_back();
    }
    // Both forms read the same mixture, so each also meets rows laid out for the other: in full
    // form, a two-column row has no label field.
    for (RowForm form : {RowForm::kFull, RowForm::kFirstAndLabel}) {
      SCOPED_TRACE(testing::Message() << max_length
                                      << (form == RowForm::kFull ? " full" : " short"));
      const std::vector<Made> want = reference(rows, max_length, form);
      std::vector<Made> got;
      CandidateMaker maker(static_cast<int>(max_length), form);
      // `long_bytes` is valid only during the call, so the word is copied. Its hash is computed
      // again from the plain bytes, which checks the inline and the long key alike.
      maker.make(rows, [&](const Candidate& c, std::string_view long_bytes) {
        const std::string word(c.key.is_long() ? long_bytes : c.key.inline_view());
        EXPECT_EQ(c.hash, CandidateTable::hash_key(word));
        got.push_back(Made{word, c.q});
      });
      // A differing count ends the test here, before the loop indexes `want` by positions of
      // `got`.
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].word, want[i].word) << i;
        ASSERT_EQ(bits(got[i].q), bits(want[i].q)) << i;
      }
    }
  }
}

}  // namespace
}  // namespace lumeth
