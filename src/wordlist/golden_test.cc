#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/number.h"
#include "tests/golden/golden_case.h"
#include "wordlist/dictionary_builder.h"
#include "wordlist/dictionary_trie.h"
#include "wordlist/word_list.h"

namespace lumeth {
namespace {

// Every word list golden case: the rows of each input line through add_rows,
// then the report; a case with a "dictionary" file (words in the input's
// encoding, one per line) runs with -u over a dictionary built from it.
TEST(WordListGoldenTest, ReportsMatchByteForByte) {
  auto cases = golden::load_cases("wordlist", true);
  ASSERT_FALSE(cases.empty());
  for (const golden::GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string words = golden::read_file(c.dir / "dictionary");
    bool unknown_only = !words.empty();
    WordList list(c.option("sort", "likelihood"),
                  parse_double(c.option("min_freq", "1")),
                  parse_double(c.option("min_prob", "0.5")),
                  parse_double(c.option("min_likelihood", "1")),
                  parse_int32(c.option("max_length", "5")), unknown_only);
    for (const StringList& rows : golden::input_lines(c.input))
      list.add_rows(rows);

    DictionaryTrie trie;
    if (unknown_only) {
      std::vector<std::string> keys;
      append_word_list(words, &keys);
      sort_unique(&keys);
      std::string units, error;
      ASSERT_TRUE(build_dictionary(keys, &units, &error)) << error;
      std::string path =
          ::testing::TempDir() + "wordlist_golden_" + c.name + ".da";
      std::FILE* file = std::fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      std::fwrite(units.data(), 1, units.size(), file);
      std::fclose(file);
      ASSERT_TRUE(trie.open(path));
      std::remove(path.c_str());
    }
    std::string got;
    ASSERT_TRUE(list.write_report(&trie, [&](std::string_view line) {
      got.append(line);
      return true;
    }));
    if (golden::regenerating()) {
      golden::write_expected(c, got);
    } else {
      EXPECT_TRUE(got == c.expected)
          << "report differs from " << c.name << "/expected at byte "
          << golden::first_difference(got, c.expected);
    }
  }
}

}  // namespace
}  // namespace lumeth
