#include "crf_train/double_array_builder.h"

#include <darts.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "crf/model_reader.h"
#include "crf_train/test_util.h"

namespace lumeth {
namespace {

using KeyList = std::vector<std::pair<std::string_view, int32_t>>;

KeyList sorted_keys(const std::vector<ModelFeature>& features) {
  KeyList keys;
  for (const ModelFeature& f : features) keys.emplace_back(f.key, static_cast<int32_t>(f.base_id));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The trie block of a binary model file: it starts after the header, the
// label block and the template block.
std::string_view trie_block(std::string_view model) {
  uint32_t trie_size, label_size, template_size;
  std::memcpy(&trie_size, model.data() + 24, 4);
  std::memcpy(&label_size, model.data() + 28, 4);
  std::memcpy(&template_size, model.data() + 32 + label_size, 4);
  return model.substr(36 + label_size + template_size, trie_size);
}

TEST(DoubleArrayBuilder, RebuildsTheTrieOfReferenceModelsByteForByte) {
  const std::string shared = LUMETH_SHARED_DIR;
  const std::pair<std::string, std::string> kModels[] = {
      {shared + "/crf/fixtures/model.txt", shared + "/crf/fixtures/model"},
      {shared + "/crf/fixtures/model_f3.txt", shared + "/crf/fixtures/model_f3"},
      {shared + "/e2e/model.sjis.txt", shared + "/e2e/model.sjis"},
  };
  for (const auto& [text_path, binary_path] : kModels) {
    SCOPED_TRACE(text_path);
    Model model;
    std::string error;
    ASSERT_TRUE(read_text_model(testing::read_bytes(text_path), &model, &error)) << error;
    KeyList keys = sorted_keys(model.features);
    std::vector<DoubleArrayUnit> units;
    ASSERT_TRUE(build_double_array(keys, &units, &error)) << error;

    const std::string binary = testing::read_bytes(binary_path);
    std::string_view expected = trie_block(binary);
    ASSERT_EQ(units.size() * sizeof(DoubleArrayUnit), expected.size());
    EXPECT_EQ(std::memcmp(units.data(), expected.data(), expected.size()), 0);
    for (const auto& [key, id] : keys) ASSERT_EQ(double_array_find(units, key), id) << key;
  }
}

TEST(DoubleArrayBuilder, FindsOnlyWholeKeys) {
  // Prefixes of each other, bytes at both ends of the range, and a key
  // that is a prefix of no other.
  const KeyList keys = {{"B", 9},          {"U", 0},           {"U0", 2},
                        {"U0\x01", 4},     {"U0\xff", 6},      {"U1:\xe3\x81\x82", 8}};
  std::vector<DoubleArrayUnit> units;
  std::string error;
  ASSERT_TRUE(build_double_array(keys, &units, &error)) << error;
  for (const auto& [key, id] : keys) EXPECT_EQ(double_array_find(units, key), id) << key;
  for (std::string_view absent : {"", "U0\x02", "U1", "U1:\xe3\x81", "BB", "V", "\xff"}) {
    EXPECT_EQ(double_array_find(units, absent), -1) << absent;
  }
  // The block always ends with 257 free units.
  for (size_t i = units.size() - 257; i < units.size(); ++i) {
    EXPECT_EQ(units[i].check, 0u);
    EXPECT_EQ(units[i].base, 0);
  }
}

// The layout is darts 0.32's: the Debian package's own build gives the
// same units for ordinary keys (it is not used on outside input: it
// recurses per key byte and miscomputes its growth for long first keys).
TEST(DoubleArrayBuilder, LaysOutUnitsAsDarts) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> strings;
    const size_t count = 1 + random() % 3000;
    for (size_t i = 0; i < count; ++i) {
      std::string key(1 + random() % 12, ' ');
      // Narrow alphabets make shared prefixes; wide ones spread the codes.
      const unsigned alphabet = round % 2 == 0 ? 4 : 255;
      for (char& c : key) c = static_cast<char>(1 + random() % alphabet + (round % 4 == 0 ? 0x60 : 0));
      strings.push_back(key);
    }
    std::sort(strings.begin(), strings.end());
    strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
    KeyList keys;
    std::vector<const char*> darts_keys;
    std::vector<size_t> lengths;
    std::vector<int> values;
    for (size_t i = 0; i < strings.size(); ++i) {
      keys.emplace_back(strings[i], static_cast<int32_t>(i * 3));
      darts_keys.push_back(strings[i].data());
      lengths.push_back(strings[i].size());
      values.push_back(static_cast<int>(i * 3));
    }
    std::vector<DoubleArrayUnit> units;
    std::string error;
    ASSERT_TRUE(build_double_array(keys, &units, &error)) << error;
    Darts::DoubleArray darts;
    ASSERT_EQ(darts.build(darts_keys.size(), darts_keys.data(), lengths.data(), values.data()), 0);
    ASSERT_EQ(units.size(), darts.size()) << "round " << round;
    EXPECT_EQ(std::memcmp(units.data(), darts.array(), darts.total_size()), 0) << "round " << round;
  }
}

// Keys of 100 KB, one a prefix of another and branching at the far end:
// the build walks them without a stack frame per byte.
TEST(DoubleArrayBuilder, BuildsKeysOf100Kilobytes) {
  const std::string a(100 * 1024, 'a');
  const std::string ab = a + "b";
  const std::string half = a.substr(0, 50 * 1024) + "c";
  const KeyList keys = {{a, 1}, {ab, 2}, {half, 3}};
  std::vector<DoubleArrayUnit> units;
  std::string error;
  ASSERT_TRUE(build_double_array(keys, &units, &error)) << error;
  for (const auto& [key, id] : keys) EXPECT_EQ(double_array_find(units, key), id);
  EXPECT_EQ(double_array_find(units, a.substr(1)), -1);
  EXPECT_EQ(double_array_find(units, a + "a"), -1);
}

TEST(DoubleArrayBuilder, RejectsBadKeyLists) {
  struct Case {
    const char* name;
    KeyList keys;
  };
  const Case kCases[] = {
      {"empty list", {}},
      {"not sorted", {{"b", 0}, {"a", 1}}},
      {"duplicate", {{"a", 0}, {"a", 1}}},
      {"negative id", {{"a", -1}}},
      {"NUL byte", {{std::string_view("a\0b", 3), 0}}},
      // Bytes compare as unsigned: 0xff sorts after 'a'.
      {"signed order", {{"\xff", 0}, {"a", 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<DoubleArrayUnit> units;
    std::string error;
    EXPECT_FALSE(build_double_array(c.keys, &units, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace lumeth
