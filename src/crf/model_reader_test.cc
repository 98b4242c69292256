/*
 * Checks the model readers on good files, on chosen faults and on random damage. The fixture
 * models are read in both layouts and compared piece by piece. The two tests with tables of
 * damaged models expect false, a message that opens with the given name, and a few words of the
 * reason. The binary table patches 32-bit fields at fixed offsets, which hold for one fixture
 * only, so that file's size is checked first. The random test also builds a tagger from whatever
 * still loads and runs it.
 */
#include "crf/model_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "crf/sentence_tagger.h"
#include "crf/test_files.h"
#include "crf/test_models.h"

namespace lumeth {
namespace {

const std::string kFixtures = std::string(LUMETH_SHARED_DIR) + "/crf/fixtures/";

using testing_files::read_bytes;

// Overwrites four bytes in the machine's own byte order. memcpy is used because a field may start
// at an offset that is not a multiple of 4; offset + 4 must not pass the end of the string.
void put_u32(std::string* bytes, size_t offset, uint32_t value) {
  std::memcpy(&(*bytes)[offset], &value, 4);
}

uint32_t get_u32(const std::string& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// The pointer leads into model.features, so it is good only until that vector changes or is sorted
// again. Null means that no feature has the key.
const ModelFeature* find_feature(const Model& model, std::string_view key) {
  for (const ModelFeature& feature : model.features) {
    if (feature.key == key) return &feature;
  }
  return nullptr;
}

TEST(ModelReaderTest, BinaryAndTextModelsReadAlike) {
  for (const char* name : {"model", "model_f3"}) {
    SCOPED_TRACE(name);
    Model binary;
    Model text;
    std::string error;
    ASSERT_TRUE(read_model_file(kFixtures + name, &binary, &error)) << error;
    ASSERT_TRUE(read_model_file(kFixtures + name + ".txt", &text, &error))
        << error;
    EXPECT_EQ(binary.version, 100u);
    EXPECT_EQ(binary.xsize, 1u);
    EXPECT_EQ(binary.labels, (std::vector<std::string>{"B", "I"}));
    EXPECT_EQ(binary.labels, text.labels);
    EXPECT_EQ(binary.templates.size(), 11u);
    EXPECT_EQ(binary.templates, text.templates);
    EXPECT_EQ(binary.templates.front(), "U00:%x[-2,0]");
    EXPECT_EQ(binary.templates.back(), "B");
    EXPECT_EQ(binary.xsize, text.xsize);
    ASSERT_EQ(binary.max_id(), text.max_id());
    // The binary file holds the text model's weights rounded to float32.
    for (size_t i = 0; i < binary.max_id(); ++i) {
      // Exact equality is right here: narrowing a given double to float32 has one result, so a
      // tolerance would only hide a misread weight.
      ASSERT_EQ(binary.weights[i], static_cast<float>(text.weights[i])) << i;
    }
    // The comparison below goes index by index, so both lists need the same order first, whatever
    // order each reader produced.
    sort_features(&binary.features);
    sort_features(&text.features);
    ASSERT_EQ(binary.features.size(), text.features.size());
    for (size_t i = 0; i < binary.features.size(); ++i) {
      ASSERT_EQ(binary.features[i].key, text.features[i].key);
      ASSERT_EQ(binary.features[i].base_id, text.features[i].base_id);
    }
  }
  Model model;
  std::string error;
  ASSERT_TRUE(read_model_file(kFixtures + "model", &model, &error));
  EXPECT_EQ(model.max_id(), 11090u);
  // Ids in order of first appearance: the first unigram, the second one and
  // the bigram feature.
  ASSERT_NE(find_feature(model, "U00:_B-2"), nullptr);
  EXPECT_EQ(find_feature(model, "U00:_B-2")->base_id, 0u);
  // With two labels a unigram feature owns two weights, one for each label, so the feature after
  // id 0 starts at 2. A bigram feature owns 2 * 2 = 4, here 684 to 687.
  EXPECT_EQ(find_feature(model, "U01:_B-1")->base_id, 2u);
  EXPECT_EQ(find_feature(model, "B")->base_id, 684u);
}

TEST(ModelReaderTest, TextModelKeepsFeatureStringsWithSpaces) {
  Model model;
  std::string error;
  ASSERT_TRUE(read_model_bytes(kSmallTextModel, "small", &model, &error))
      << error;
  EXPECT_EQ(model.templates, (std::vector<std::string>{"U00: %x[0,1]", "B"}));
  ASSERT_NE(find_feature(model, "U00: a b"), nullptr);
  // The bigram feature B starts at 0 and takes four weights, 0.5 to 1, so this unigram starts at 4
  // and owns 0.125 and -1e-3.
  EXPECT_EQ(find_feature(model, "U00: a b")->base_id, 4u);
  EXPECT_EQ(model.weights,
            (std::vector<double>{0.5, -0.25, 0, 1, 0.125, -1e-3, 2, 3.5}));
}

TEST(ModelReaderTest, DamagedTextModelsFailWithAReason) {
  // Edits the first occurrence of `from` only. The check cannot be an ASSERT, which returns
  // without a value; if the text is absent, replace() at npos throws std::out_of_range, so an edit
  // that no longer fits the model cannot pass unnoticed.
  auto replace = [](std::string_view from, std::string_view to) {
    std::string text = kSmallTextModel;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // Each edit is meant to reach one check. For example, id 7 for the unigram "U00: a b" needs
  // weights 7 and 8, but with maxid 8 the last one is 7.
  const Case kCases[] = {
      {"version 200", replace("version: 100", "version: 200"), "version"},
      {"unknown header", replace("xsize: 2\n", "xsize: 2\nsize: 3\n"),
       "unknown header"},
      {"bad maxid", replace("maxid: 8", "maxid: eight"), "bad maxid"},
      {"no maxid", replace("maxid: 8\n", ""), "lacks maxid"},
      {"too few weights", replace("3.5\n", ""), "7 weights but maxid is 8"},
      {"too many weights", replace("3.5\n", "3.5\n4\n"),
       "9 weights but maxid is 8"},
      {"text after the weights", replace("3.5\n", "3.5\n\n1\n"),
       "after the weights"},
      {"malformed weight", replace("3.5\n", "3.5x\n"), "malformed weight"},
      {"feature line without an id", replace("0 B\n", "B\n"),
       "malformed feature line"},
      {"feature beyond the weights", replace("4 U00: a b", "7 U00: a b"),
       "beyond the weights"},
      {"bad template macro", replace("U00: %x[0,1]", "U00: %x[0;1]"),
       "malformed macro"},
      {"template column past xsize", replace("xsize: 2", "xsize: 1"),
       "column 1 but xsize is 1"},
      {"no labels", replace("B\nI\n\n", "\n"), "no labels"},
      {"ends in the header", "version: 100\nmaxid: 8\n", "ends in its header"},
      {"ends in the dictionary", std::string(kSmallTextModel).substr(0, 80),
       "ends in its"},
      {"empty feature string", replace("0 B\n", "0 \n"), "empty feature"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Model model;
    std::string error;
    EXPECT_FALSE(read_model_bytes(c.text, "bad.txt", &model, &error));
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(error.rfind("bad.txt: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
}

TEST(ModelReaderTest, DamagedBinaryModelsFailWithAReason) {
  const std::string good = read_bytes(kFixtures + "model");
  // The offsets below rest on this exact file: 232 bytes before the trie, 32530 units of 8 bytes
  // (260240), then 11090 weights of 4 bytes (44360) make 304832.
  ASSERT_EQ(good.size(), 304832u);
  const size_t trie = 232;  // 36 + L + T for this model
  auto with_u32 = [&](size_t offset, uint32_t value) {
    std::string bytes = good;
    put_u32(&bytes, offset, value);
    return bytes;
  };
  // An inner unit (not the root, not a key end) whose base to corrupt.
  size_t inner = 0;
  // A unit is 8 bytes, the base in the first four and a second field in the last four. Asking for
  // a base above 1 makes sure that the case which writes 1 there really changes the unit.
  for (size_t u = 1; u < 32530; ++u) {
    int32_t base;
    std::memcpy(&base, good.data() + trie + u * 8, 4);
    if (get_u32(good, trie + u * 8 + 4) != 0 && base > 1) {
      inner = u;
      break;
    }
  }
  ASSERT_NE(inner, 0u);

  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  // Sizes are picked to get past earlier checks. 0xFFFFFFF8 is a multiple of 8, so it fails for
  // its length and not as a broken unit. 0x40000000 weights of 4 bytes make 2^32, which 32-bit
  // arithmetic would wrap to 0. The last case lowers maxid by 90 and cuts 90 weights as well, so
  // the sizes agree and only the ids in the trie are wrong.
  const Case kCases[] = {
      {"empty", "", "is empty"},
      {"plain text", "this is not a model\n", "not a model file"},
      {"truncated", good.substr(0, 1000), "broken"},
      {"header only", good.substr(0, 20), "truncated"},
      {"version 200", with_u32(0, 200), "not a model file"},
      {"four extra bytes", good + std::string(4, '\0'), "broken"},
      {"huge label size", with_u32(28, 0xFFFFFFF0u), "label block"},
      {"huge template size", with_u32(32 + 4, 0xFFFFFFF0u), "template block"},
      {"trie size not whole units", with_u32(24, 260241), "whole number"},
      {"huge trie size", with_u32(24, 0xFFFFFFF8u), "trie block"},
      {"maxid one too large", with_u32(16, 11091), "maxid"},
      {"maxid huge", with_u32(16, 0x40000000u), "maxid"},
      {"root base 0", with_u32(trie, 0), "trie is broken"},
      {"two nodes share a base", with_u32(trie + inner * 8, 1),
       "trie is broken"},
      {"key ends beyond the weights",
       with_u32(16, 11000).substr(0, good.size() - 90 * 4),
       "beyond the weights"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Model model;
    std::string error;
    EXPECT_FALSE(read_model_bytes(c.bytes, "bad.model", &model, &error));
    EXPECT_EQ(error.rfind("bad.model: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
}

// Random damage must give a clean failure or a model that tags safely
// (meaningful under the sanitizer build).
TEST(ModelReaderTest, RandomlyDamagedModelsNeverMisbehave) {
  // A fixed seed repeats the same damage on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 random(2024);
  SentenceRows rows;
  rows.add_line("\xe3\x81\x82\th");  // あ
  rows.add_line("x\ty");
  TaggerSettings settings;
  // These settings make the tagger compute marginals for both labels and search for a second path,
  // so a damaged model passes through more of the code.
  settings.verbose = 2;
  settings.nbest = 2;
  for (const char* name : {"model_f3", "model_f3.txt"}) {
    const std::string good = read_bytes(kFixtures + name);
    size_t loaded = 0;
    for (int round = 0; round < 200; ++round) {
      std::string bytes = good;
      const int changes = 1 + round % 4;
      for (int k = 0; k < changes; ++k) {
        // Half of the changes hit the header and the blocks after it.
        size_t limit =
            k % 2 == 0 ? std::min<size_t>(bytes.size(), 600) : bytes.size();
        size_t at = std::uniform_int_distribution<size_t>(0, limit - 1)(random);
        bytes[at] = static_cast<char>(random() & 0xff);
      }
      // One round in ten also cuts the file, to a length from 0 to one byte less than the whole.
      if (round % 10 == 0) bytes.resize(random() % bytes.size());
      Model model;
      std::string error;
      if (!read_model_bytes(bytes, "damaged", &model, &error)) {
        EXPECT_FALSE(error.empty());
        continue;
      }
      ++loaded;
      auto tagging = TaggingModel::build(model, &error);
      // A model that reads well may still be refused here, and tag() may fail too; both are
      // accepted outcomes. Only output reported as good is checked.
      if (!tagging) continue;
      SentenceTagger tagger(tagging, settings);
      std::string out;
      if (tagger.tag(rows, &out, &error)) {
        EXPECT_EQ(out.back(), '\n');
      }
    }
    // Most damage lands in the weights, which stay loadable.
    EXPECT_GT(loaded, 0u) << name;
  }
}

TEST(ModelReaderTest, UnreadableFilesNameThePath) {
  Model model;
  std::string error;
  EXPECT_FALSE(read_model_file(kFixtures + "no-such.model", &model, &error));
  EXPECT_NE(error.find("no-such.model: cannot open model file"),
            std::string::npos)
      << error;
  // kFixtures is a directory, so this covers a path that exists but holds no file bytes.
  EXPECT_FALSE(read_model_file(kFixtures, &model, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
}  // namespace lumeth
