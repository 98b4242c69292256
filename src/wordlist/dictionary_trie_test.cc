/*
 * Checks the trie against arrays made by build_dictionary(), units packed by hand and random
 * bytes, then the settings lookup and the readers that turn word sources into keys. In the trie
 * tests, build() sorts the keys and makes the units, and load() writes them to a file and opens
 * it, so a lookup covers the route from keys through disk to exact_match(). The path tests
 * redirect XDG_CONFIG_HOME to a directory of their own and put the old value back, as the
 * environment belongs to the whole process. Random tests use fixed seeds, so a failure repeats.
 */
#include "wordlist/dictionary_trie.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "wordlist/dictionary_builder.h"

namespace lumeth {
namespace {

using namespace std::string_literals;

// A file name of the running test's own, as ctest runs tests in parallel.
std::string temp_path(const std::string& name) {
  // Call this only while a test runs, since current_test_info() is null otherwise; a fixture's
  // members are already initialised within that time.
  return ::testing::TempDir() + "dictionary_trie_test_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
         name;
}

// A failed ASSERT returns from this helper only, so the calling test carries on.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// Takes the keys by value, so sorting them for the builder leaves the caller's own order and
// duplicates alone.
std::string build(std::vector<std::string> keys) {
  sort_unique(&keys);
  std::string units, error;
  EXPECT_TRUE(build_dictionary(keys, &units, &error)) << error;
  return units;
}

// Packs one unit, lowest byte of each field first: unit(-1, 2) gives ff ff ff ff 02 00 00 00.
std::string unit(int32_t base, uint32_t check) {
  std::string bytes;
  for (uint32_t field : {static_cast<uint32_t>(base), check}) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<char>(field >> shift));
  }
  return bytes;
}

// Each load() overwrites the same file and reopens the same trie, so a test that loads twice also
// covers replacing earlier units.
class DictionaryTrieTest : public ::testing::Test {
 protected:
  // Loads `bytes` as a dictionary file.
  void load(const std::string& bytes) {
    write_bytes(path_, bytes);
    std::string error;
    ASSERT_TRUE(trie_.open(path_, &error)) << error;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  const std::string path_ = temp_path("dict.da");
  DictionaryTrie trie_;
};

TEST_F(DictionaryTrieTest, HoldsExactlyTheKeys) {
  load(build({"a", "abc", "\x82\xa0\x82\xa9",  // あか
              "\xa4\xa2",                      // あ (EUC-JP)
              "\xff\x80\x7f", "b"}));
  struct Case {
    std::string key;
    bool held;
  };
  // "ab" follows the path of "abc" and fails only at the end unit. "a\0" needs the s suffix to
  // keep its NUL; it must miss although "a" is held, because byte 0 leads to the unit after the
  // one that marks the end of "a".
  const Case kCases[] = {
      {"a", true},
      {"abc", true},
      {"ab", false},    // only a prefix of a key
      {"abcd", false},  // a key with a byte added
      {"\x82\xa0\x82\xa9", true},
      {"\x82\xa0", false},  // あ alone
      {"\xa4\xa2", true},
      {"\xa4\xa2\xa4", false},
      {"\xff\x80\x7f", true},
      {"\xff\x80", false},
      {"b", true},
      {"c", false},
      {"", false},
      {"a\0"s, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(trie_.exact_match(c.key), c.held);
  }
}

// The empty key takes no step through the loop, so the root's base and the end unit it points at
// decide the answer alone.
TEST_F(DictionaryTrieTest, EmptyKeyIsHeldOnlyWhenStored) {
  load(build({"", "x"}));
  EXPECT_TRUE(trie_.exact_match(""));
  EXPECT_TRUE(trie_.exact_match("x"));
  load(build({"x"}));
  EXPECT_FALSE(trie_.exact_match(""));
  // By hand: root base 2, unit 2 with check 2 and a negative base.
  load(unit(2, 0) + unit(0, 0xffffffff) + unit(-1, 2));
  EXPECT_TRUE(trie_.exact_match(""));
  load(unit(2, 0) + unit(0, 0xffffffff) + unit(1, 2));  // base not negative
  EXPECT_FALSE(trie_.exact_match(""));
}

// Keys have 1 to 6 bytes and probes 1 to 4. About 833 of the 5000 keys are a single byte, drawn
// from 256 values, so short probes often hit a stored key while longer ones mostly miss.
TEST_F(DictionaryTrieTest, RandomKeysWithEveryByteValue) {
  std::mt19937 random(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) {
    std::string key(1 + random() % 6, '\0');
    for (char& c : key) c = static_cast<char>(random() % 256);
    keys.push_back(key);
  }
  std::string units = build(keys);
  load(units);
  for (const std::string& key : keys) ASSERT_TRUE(trie_.exact_match(key));
  // build() sorted a copy, so the keys are still in drawn order here, and binary_search() needs
  // them sorted. std::string compares bytes as unsigned, which matches the builder's order.
  sort_unique(&keys);
  int mismatches = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string probe(1 + random() % 4, '\0');
    for (char& c : probe) c = static_cast<char>(random() % 256);
    bool held = std::binary_search(keys.begin(), keys.end(), probe);
    if (trie_.exact_match(probe) != held) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
  // No half-empty array: at least a third of the units are used.
  EXPECT_LT(trie_.unit_count(), 3 * 20000u);
}

// Words of 100 KB, one a prefix of another: the build keeps its own stack.
TEST_F(DictionaryTrieTest, WordsOf100Kilobytes) {
  const std::string a(100 * 1024, 'a');
  load(build({a, a + "b", a.substr(0, 50 * 1024) + "c", "word"}));
  for (const std::string& key : {a, a + "b", a.substr(0, 50 * 1024) + "c", std::string("word")}) {
    EXPECT_TRUE(trie_.exact_match(key));
  }
  // This probe is 102399 times 'a': each step finds its child, and only the end unit is missing.
  // The next one fails at its last step, as the node after 102400 times 'a' goes on with 'b'
  // alone.
  EXPECT_FALSE(trie_.exact_match(a.substr(1)));
  EXPECT_FALSE(trie_.exact_match(a + "a"));
}

TEST_F(DictionaryTrieTest, SizesThatAreNotWholeUnits) {
  std::string units = build({"ab", "b"});
  ASSERT_EQ(units.size() % 8, 0u);
  // Stops at 7 because an eighth extra byte would make a whole unit and raise the count.
  for (size_t extra = 1; extra <= 7; ++extra) {
    SCOPED_TRACE(extra);
    load(units + std::string(extra, '\x01'));
    EXPECT_EQ(trie_.unit_count(), units.size() / 8);
    EXPECT_TRUE(trie_.exact_match("ab"));
    EXPECT_FALSE(trie_.exact_match("a"));
  }
  // 7 / 8 is 0, so both sizes load no units, and exact_match() has to answer before it reads the
  // root.
  for (size_t size : {0, 7}) {
    SCOPED_TRACE(size);
    load(std::string(size, '\0'));
    EXPECT_EQ(trie_.unit_count(), 0u);
    EXPECT_FALSE(trie_.exact_match(""));
    EXPECT_FALSE(trie_.exact_match("ab"));
  }
}

TEST_F(DictionaryTrieTest, IndicesOutsideTheArrayAnswerNotHeld) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string key;
  };
  // "child past the end" computes 1000 + 97 + 1 = 1098 against 2 units. Base -2 with byte 1 wraps
  // to unit 0, which is inside the array, so there the check (0 against 0xfffffffe) refuses the
  // step and not the range test. In the two-byte case the first step is valid, reaching unit 1
  // with check 0, and the second computes 501 against 3 units.
  const Case kCases[] = {
      {"child past the end", unit(1000, 0) + unit(0, 0), "a"},
      {"end unit past the end", unit(1000, 0), ""},
      {"base near the 32-bit limit", unit(INT32_MAX, 0) + unit(0, 0), "\xff"},
      {"negative base wraps to the top", unit(-2, 0) + unit(0, 0), "\x01"},
      {"a step that lands past the end", unit(0, 0) + unit(500, 0) + unit(0, 0),
       "\x00\x00"s},
      {"negative end unit index", unit(-5, 0) + unit(0, 0), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    load(c.bytes);
    EXPECT_FALSE(trie_.exact_match(c.key));
  }
  // A negative base that wraps back into the array is followed as it is:
  // -1 + byte 0 + 1 is unit 0, whose check must then be 0xffffffff.
  load(unit(-1, 0xffffffff) + unit(0, 0));
  EXPECT_FALSE(trie_.exact_match("\x00"s));  // unit -1 lies outside
}

TEST_F(DictionaryTrieTest, RandomBytesNeverReadOutside) {
  std::mt19937 random(11);
  for (int round = 0; round < 50; ++round) {
    std::string bytes(8 * (1 + random() % 64), '\0');
    // One byte in eight is forced to zero so that small bases turn up: a base below 256 needs
    // three zero bytes, which happens about once in 500 units instead of once in 16 million.
    for (char& c : bytes)
      c = static_cast<char>(random() % 8 == 0 ? 0 : random() % 256);
    load(bytes);
    for (int i = 0; i < 50; ++i) {
      std::string key(random() % 5, '\0');
      for (char& c : key) c = static_cast<char>(random() % 256);
      trie_.exact_match(key);  // must stay inside; the sanitizer run checks
    }
  }
}

TEST_F(DictionaryTrieTest, FailuresAndReloading) {
  std::string error;
  EXPECT_FALSE(trie_.open(temp_path("missing.da"), &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  // A directory exists but is not a regular file, so it has to be refused with a reason as well.
  EXPECT_FALSE(trie_.open(::testing::TempDir(), &error));
  EXPECT_FALSE(error.empty());

  load(build({"first"}));
  EXPECT_TRUE(trie_.exact_match("first"));
  load(build({"second"}));
  EXPECT_FALSE(trie_.exact_match("first"));
  EXPECT_TRUE(trie_.exact_match("second"));
  // Opens without an error string, so the null default is covered, and after a successful load, so
  // the checks below show that a failed open() drops the old units.
  EXPECT_FALSE(trie_.open(temp_path("missing.da")));
  EXPECT_EQ(trie_.unit_count(), 0u);
  EXPECT_FALSE(trie_.exact_match("second"));
}

// had_ tells an unset variable from one set to an empty string, so that TearDown() restores either
// state exactly.
class DictionaryPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = temp_path("config");
    std::filesystem::create_directories(config_ + "/Halvory");
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv() below, which may invalidate the pointer that getenv() returned.
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(config_);
    if (had_) {
      setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }
  void set_grammar(const std::string& text) {
    write_bytes(config_ + "/Halvory/Tessra.conf", text);
  }

  std::string config_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(DictionaryPathTest, GrammarDirectoryThenFileName) {
  EXPECT_EQ(dictionary_path(), "/tesdic.da");  // no settings file
  // Each call replaces the whole settings file, and dictionary_path() reads the setting anew, so
  // no earlier value carries over.
  set_grammar("grammar = /opt/dic\n");
  EXPECT_EQ(dictionary_path(), "/opt/dic/tesdic.da");
  set_grammar("grammar = /opt/dic/\n");
  EXPECT_EQ(dictionary_path(), "/opt/dic//tesdic.da");  // appended unchanged
  set_grammar("other = /opt/dic\n");
  EXPECT_EQ(dictionary_path(), "/tesdic.da");
  set_grammar("grammar = " + std::string(300, 'd') + "\n");
  EXPECT_EQ(dictionary_path(), "/tesdic.da");  // too long counts as missing
}

TEST(DictionarySourceTest, WordListsAndCsvSources) {
  std::vector<std::string> words;
  // "four" has no newline after it and still counts, while the line holding only "\r\n" is empty
  // once its "\r" is dropped.
  append_word_list("one\r\ntwo\n\n\nthree\r\n\r\nfour", &words);
  EXPECT_EQ(words, (std::vector<std::string>{"one", "two", "three", "four"}));

  words.clear();
  // The quoted lines show a comma kept inside a field and "" read as one quote. "plain" has no
  // comma, so the field ends with the line and loses its "\r"; the last field is never closed and
  // runs to the end of the text.
  append_csv_words(
      "\xa4\xa2,1285,1285,100,\xb4\xb6\xc6\xb0\xbb\xec\n"  // あ,...,感動詞
                                                           // (EUC-JP)
      "\"a,b\",0,0,0\n"
      "\"say \"\"hi\"\"\",0\n"
      ",0,0\n"
      "plain\r\n"
      "\"open",
      &words);
  EXPECT_EQ(words, (std::vector<std::string>{"\xa4\xa2", "a,b", "say \"hi\"",
                                             "plain", "open"}));
}

TEST(DictionarySourceTest, EveryWordInEveryEncoding) {
  const std::vector<std::string> words = {
      "\xe3\x81\x82",      // あ
      "\xef\xbd\xb1",      // ｱ (half-width)
      "\xf0\x9f\x98\x80",  // an emoji: no form in Shift-JIS or EUC-JP
      "abc",
  };
  std::vector<std::string> keys;
  std::vector<size_t> lost;
  append_encoded_keys(words, Encoding::kUtf8,
                      {Encoding::kSjis, Encoding::kEuc, Encoding::kUtf8}, &keys,
                      &lost);
  EXPECT_EQ(lost, (std::vector<size_t>{1, 1, 0}));
  sort_unique(&keys);
  // Four words in three encodings make 12 keys; the emoji is lost in two of them, leaving 10, and
  // "abc" has the same bytes in all three, so removing its 2 duplicates leaves these 8.
  std::vector<std::string> want = {
      "\x82\xa0",     "\x8e\xb1",     "\xa4\xa2",         "\xb1",
      "\xe3\x81\x82", "\xef\xbd\xb1", "\xf0\x9f\x98\x80", "abc"};
  sort_unique(&want);
  EXPECT_EQ(keys, want);
}

TEST(DictionaryBuilderTest, RejectsUnsortedOrDuplicateKeys) {
  std::string units, error;
  EXPECT_FALSE(build_dictionary({"b", "a"}, &units, &error));
  EXPECT_FALSE(build_dictionary({"a", "a"}, &units, &error));
  EXPECT_FALSE(error.empty());
  // Bytes sort unsigned: 0x7f before 0x80.
  EXPECT_TRUE(build_dictionary({"\x7f", "\x80"}, &units, &error)) << error;
  // A comparison of signed chars would take 0x80 as -128 and put it before 0x7f, which would
  // reverse both this result and the one above.
  EXPECT_FALSE(build_dictionary({"\x80", "\x7f"}, &units, &error));
}

}  // namespace
}  // namespace lumeth
