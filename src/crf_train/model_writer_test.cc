/*
 * Tests the two model layouts against stored reference files, against a literal text and by
 * reading them back, then the saving of files. Most cases start from one small hand-made model,
 * which the failure cases spoil in a single place to see it refused. The saving tests work in a
 * scratch directory and check both what a success writes and what a failure leaves behind.
 */
#include "crf_train/model_writer.h"

#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "crf/model_reader.h"
#include "crf_train/test_util.h"

namespace lumeth {
namespace {

using testing::file_exists;
using testing::fixture;
using testing::read_bytes;

// A function that returns a value can't use ASSERT, so after a failed read the test is marked as
// failed but goes on with whatever the model holds.
Model read_fixture_text_model(const std::string& name) {
  Model model;
  std::string error;
  EXPECT_TRUE(read_text_model(read_bytes(fixture(name)), &model, &error)) << error;
  return model;
}

// Two labels, one unigram template and the bigram template; weights chosen
// to show rounding and sign in both layouts.
Model small_model() {
  // With two labels a unigram feature covers 2 weights and a bigram feature 4, so the blocks are
  // 0-1, 2-3 and 4-7 of the 8 weights. The features are listed out of order on purpose to exercise
  // the writers' sorting.
  Model model;
  model.xsize = 1;
  model.labels = {"B", "I"};
  model.templates = {"U00:%x[0,0]", "B"};
  model.features = {{"U00:b", 2}, {"B", 4}, {"U00:a", 0}};
  model.weights = {0.5, -0.25, 1.0 / 3.0, -2.0, 0, 1e-20, -1e-20, 123.456};
  return model;
}

TEST(ModelWriter, BinaryFromTextModelEqualsTheReferenceFiles) {
  for (const char* name : {"model", "model_f3"}) {
    SCOPED_TRACE(name);
    Model model = read_fixture_text_model(std::string(name) + ".txt");
    std::string bytes, error;
    ASSERT_TRUE(binary_model_bytes(model, &bytes, &error)) << error;
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two whole binary files.
    EXPECT_TRUE(bytes == read_bytes(fixture(name))) << "binary model differs";
  }
}

TEST(ModelWriter, TextModelLayout) {
  std::string text, error;
  ASSERT_TRUE(text_model_bytes(small_model(), &text, &error)) << error;
  // The dictionary comes out by key, "B" before "U00:a", whatever the base ids are. 1e-20 is lost
  // at 16 decimals, but -1e-20 keeps its minus sign.
  EXPECT_EQ(text,
            "version: 100\ncost-factor: 1\nmaxid: 8\nxsize: 1\n\n"
            "B\nI\n\n"
            "U00:%x[0,0]\nB\n\n"
            "4 B\n0 U00:a\n2 U00:b\n\n"
            "0.5000000000000000\n-0.2500000000000000\n0.3333333333333333\n"
            "-2.0000000000000000\n0.0000000000000000\n0.0000000000000000\n"
            "-0.0000000000000000\n123.4560000000000031\n");
}

TEST(ModelWriter, BothLayoutsReadBackToTheSameModel) {
  const Model original = small_model();
  std::string binary, text, error;
  ASSERT_TRUE(binary_model_bytes(original, &binary, &error)) << error;
  ASSERT_TRUE(text_model_bytes(original, &text, &error)) << error;
  // The template block is padded so that the trie starts 4-byte aligned.
  uint32_t label_size;
  // The label size follows 28 bytes of header: 4 + 4 + 8 + 4 + 4 + 4. The labels start at 32 and
  // the template size stands right behind them.
  std::memcpy(&label_size, binary.data() + 28, 4);
  uint32_t template_size;
  std::memcpy(&template_size, binary.data() + 32 + label_size, 4);
  EXPECT_EQ((label_size + template_size) % 4, 0u);

  for (const std::string* bytes : {&binary, &text}) {
    Model back;
    ASSERT_TRUE(read_model_bytes(*bytes, "written", &back, &error)) << error;
    EXPECT_EQ(back.labels, original.labels);
    EXPECT_EQ(back.templates, original.templates);
    EXPECT_EQ(back.xsize, original.xsize);
    // The features are put in a known order before they are checked by index, so the test doesn't
    // depend on the order in which a reader returns them.
    sort_features(&back.features);
    ASSERT_EQ(back.features.size(), 3u);
    EXPECT_EQ(back.features[0].key, "B");
    EXPECT_EQ(back.features[0].base_id, 4u);
    EXPECT_EQ(back.features[2].key, "U00:b");
    ASSERT_EQ(back.weights.size(), original.weights.size());
    for (size_t i = 0; i < original.weights.size(); ++i) {
      if (bytes == &binary) {
        // The binary layout must give exactly the weight rounded to float, while the text layout
        // may be off by the rounding of its last decimal.
        EXPECT_EQ(back.weights[i], static_cast<double>(static_cast<float>(original.weights[i])));
      } else {
        EXPECT_NEAR(back.weights[i], original.weights[i], 1e-15);
      }
    }
  }
}

TEST(ModelWriter, RefusesInconsistentModels) {
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*spoil)(Model*);
  };
  // Each entry breaks one rule. "U00:c" at 7 would need weights 7 and 8, but the last is 7; the
  // second "U00:a" has a range that fits, so only its key is at fault; %x[0,1] asks for column 1
  // where xsize 1 allows just column 0.
  const Case kCases[] = {
      {"no labels", [](Model* m) { m->labels.clear(); }},
      {"feature beyond the weights", [](Model* m) { m->features.push_back({"U00:c", 7}); }},
      {"duplicate feature", [](Model* m) { m->features.push_back({"U00:a", 6}); }},
      {"template column beyond xsize", [](Model* m) { m->templates[0] = "U00:%x[0,1]"; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Model model = small_model();
    c.spoil(&model);
    // The old contents show that a refused model still clears the output string.
    std::string bytes = "old", error;
    EXPECT_FALSE(binary_model_bytes(model, &bytes, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(bytes.empty());
    error.clear();
    EXPECT_FALSE(text_model_bytes(model, &bytes, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(ModelWriter, SaveWritesBothFilesOrNeither) {
  testing::ScratchDir dir;
  const std::string path = dir.file("model");
  std::string error;
  ASSERT_TRUE(save_model(small_model(), path, path + ".txt", &error)) << error;
  std::string expected_binary, expected_text;
  ASSERT_TRUE(binary_model_bytes(small_model(), &expected_binary, &error));
  ASSERT_TRUE(text_model_bytes(small_model(), &expected_text, &error));
  EXPECT_TRUE(read_bytes(path) == expected_binary);
  EXPECT_EQ(read_bytes(path + ".txt"), expected_text);

  // A failed save leaves the earlier files as they were and no stray
  // temporary files.
  Model broken = small_model();
  // Base id 100 lies far beyond the 8 weights, so the save fails after both output files have been
  // opened.
  broken.features.push_back({"U00:z", 100});
  EXPECT_FALSE(save_model(broken, path, path + ".txt", &error));
  EXPECT_TRUE(read_bytes(path) == expected_binary);
  EXPECT_EQ(read_bytes(path + ".txt"), expected_text);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  // Just the model and its text version: anything more would be a leftover of the failed save.
  EXPECT_EQ(entries, 2u);
}

TEST(ModelWriter, SaveFailsCleanlyOnUnwritablePaths) {
  testing::ScratchDir dir;
  const std::string kPaths[] = {
      dir.file("missing/model"),  // no such directory
      dir.path(),                 // a directory
  };
  for (const std::string& path : kPaths) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_FALSE(save_model(small_model(), path, "", &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
  // The text model's path is checked before anything is renamed.
  std::string error;
  // The binary file is opened successfully first, so this checks that it isn't put in place when
  // the text file can't be opened.
  EXPECT_FALSE(save_model(small_model(), dir.file("model"), dir.file("missing/m.txt"), &error));
  EXPECT_FALSE(file_exists(dir.file("model")));
}

}  // namespace
}  // namespace lumeth
