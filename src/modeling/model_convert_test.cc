/*
 * Checks convert_model at two scales. Small hand-built models pin down which features are dropped,
 * how base ids and weights are packed, and that a bad template is fatal. The fixture then trains a
 * real model, converts it, saves it and tags the same sentences in each encoding, comparing the
 * probabilities as text. That comparison needs the characters themselves removed from the tagger's
 * output, since their bytes differ between encodings.
 */
#include "modeling/model_convert.h"

#include <memory>
#include <string>
#include <vector>

#include "crf/crfpp.h"
#include "crf/model_reader.h"
#include "crf_train/model_writer.h"
#include "crf_train/trainer.h"
#include "gtest/gtest.h"
#include "modeling/aligned_corpus.h"
#include "modeling/gold_labels.h"
#include "station/line_station.h"
#include "modeling/test_support.h"

namespace lumeth {
namespace {

using testing_support::shared_path;
using testing_support::TempDirTest;

TEST(ConvertModelTest, LeavesOutWhatCannotMatchAndKeepsTheWeights) {
  Model in;
  in.labels = {"B", "I"};
  in.templates = {"U00:%x[0,0]", "B"};
  in.xsize = 1;
  // With two labels the bigram feature "B" owns 2 * 2 = 4 weights and each "U" feature owns 2, so
  // the five blocks start at 0, 4, 6, 8 and 10 and fill 12 weights.
  in.features = {
      {"B", 0},
      {"U00:\xef\xbd\x9e", 4},  // U+FF5E, read as the wave dash of JIS
      {"U00:\xe3\x80\x9c", 6},  // U+301C, the wave dash: the same Shift-JIS bytes
      {"U00:\xff", 8},          // not UTF-8
      {"U00:a", 10},
  };
  // Each weight names its old index, so the expected values show which blocks survived: 6.5 to 9.5
  // vanish with the two dropped features, and the block at 10 moves down to 6.
  for (int i = 0; i < 12; ++i) in.weights.push_back(i + 0.5);

  Model out;
  ConvertReport report;
  std::string error;
  ASSERT_TRUE(convert_model(in, Encoding::kUtf8, Encoding::kSjis, &out, &report, &error))
      << error;
  EXPECT_EQ(report.features, 3u);
  EXPECT_EQ(report.unconvertible, 1u);
  EXPECT_EQ(report.collisions, 1u);
  EXPECT_EQ(out.labels, in.labels);
  EXPECT_EQ(out.templates, in.templates);
  EXPECT_EQ(out.xsize, 1u);
  ASSERT_EQ(out.features.size(), 3u);
  EXPECT_EQ(out.features[0].key, "B");
  EXPECT_EQ(out.features[0].base_id, 0u);
  EXPECT_EQ(out.features[1].key, "U00:\x81\x60");  // the first of the two is kept
  EXPECT_EQ(out.features[1].base_id, 4u);
  EXPECT_EQ(out.features[2].key, "U00:a");
  EXPECT_EQ(out.features[2].base_id, 6u);
  EXPECT_EQ(out.weights,
            (std::vector<double>{0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 10.5, 11.5}));
}

TEST(ConvertModelTest, FailsOnATemplateWithoutAFormInTheTarget) {
  Model in;
  in.labels = {"B", "I"};
  // The byte before "%x" is not valid UTF-8, so conversion stops here; in a feature string the
  // same byte would just be counted as unconvertible.
  in.templates = {"U00:\xff%x[0,0]"};
  in.xsize = 1;
  // The literal is split because a hex escape takes every hex digit that follows, and "a" is one.
  in.features = {{"U00:\xff" "a", 0}};
  in.weights = {1, 2};
  Model out;
  ConvertReport report;
  std::string error;
  EXPECT_FALSE(convert_model(in, Encoding::kUtf8, Encoding::kEuc, &out, &report, &error));
  EXPECT_NE(error.find("template"), std::string::npos) << error;
}

class ConvertTrainedModelTest : public TempDirTest {
 protected:
  // The rows of the first `count` lines of the dev text in `encoding`.
  std::vector<std::string> dev_rows(Encoding encoding, const std::string& file, size_t count) {
    std::string error;
    std::unique_ptr<LineStation> maker = testing_support::rows_station(encoding, &error);
    EXPECT_NE(maker, nullptr) << error;
    // One string per text line, so that each sentence is later parsed on its own. It comes back
    // empty, with a test failure recorded, if the station cannot be made.
    std::vector<std::string> rows;
    if (maker == nullptr) return rows;
    for (const std::string& line : testing_support::head_lines(shared_path(file), count)) {
      rows.emplace_back();
      maker->append_rows(line, &rows.back());
    }
    return rows;
  }

  // Every probability the tagger gives for `rows`: the summary lines and,
  // of each tagged row, the columns from the label field on.
  std::string probabilities(const std::string& model, const std::vector<std::string>& rows) {
    std::unique_ptr<CRFPP::Tagger> tagger(
        CRFPP::createTagger(("lumeth -v3 -m " + model).c_str()));
    EXPECT_NE(tagger, nullptr) << CRFPP::getTaggerError();
    if (tagger == nullptr) return "";
    std::string all;
    for (const std::string& line_rows : rows) {
      const char* tagged = tagger->parse(line_rows.data(), line_rows.size());
      EXPECT_NE(tagged, nullptr) << tagger->what();
      if (tagged == nullptr) continue;
      std::string_view text(tagged);
      while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        size_t column = 0;
        // Steps to the fourth tab, the one before the fifth column. A row "x\ta\tb\tc\tB/0.9"
        // leaves "\tB/0.9"; a line with fewer than four tabs, such as a summary line, ends at npos
        // and is kept whole.
        for (int tabs = 0; tabs < 4 && column != std::string_view::npos; ++tabs) {
          column = line.find('\t', column == 0 ? 0 : column + 1);
        }
        all += std::string(column == std::string_view::npos ? line : line.substr(column)) + "\n";
        // The last line may lack a newline; without this exit, npos + 1 would wrap to 0 and the
        // loop would not advance.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
      }
    }
    return all;
  }
};

// A model trained on a few Shift-JIS sentences and converted gives the
// same probabilities on the same text in EUC-JP and UTF-8.
TEST_F(ConvertTrainedModelTest, ConvertedModelsTagTheSameTextAlike) {
  std::string error;
  std::unique_ptr<LineStation> maker = testing_support::rows_station(Encoding::kSjis, &error);
  ASSERT_NE(maker, nullptr) << error;
  AlignedCorpus corpus;
  ASSERT_TRUE(corpus.open(shared_path("corpus/train.seg.sjis.txt"),
                          shared_path("corpus/train.sjis.txt"), maker.get(), &error));
  std::string training;
  AlignedLine line;
  std::string message;
  for (int i = 0; i < 30; ++i) {
    // All of the first 30 lines must align: a skipped line fails the test instead of shrinking the
    // training set.
    ASSERT_EQ(corpus.next(&line, &message), AlignedCorpus::Step::kLine) << message;
    append_labelled_rows(line.rows, line.starts, &training);
  }
  // The template reads columns 0 to 3, the ones before the label, so the trained features cover
  // both the characters and the analyser's columns.
  const std::string kTemplate =
      "U00:%x[-1,0]\nU01:%x[0,0]\nU02:%x[1,0]\nU03:%x[-1,0]/%x[0,0]\n"
      "U10:%x[0,1]\nU20:%x[0,2]\nU30:%x[0,3]\nU31:%x[-1,3]/%x[0,3]\nB\n";
  TrainOptions options;
  options.threads = 1;
  const std::string sjis_model = path("sjis.model");
  ASSERT_TRUE(train(options, kTemplate, text_source(training), sjis_model, "", &error))
      << error;

  Model model;
  ASSERT_TRUE(read_model_file(sjis_model, &model, &error)) << error;
  const std::vector<std::string> sjis_rows = dev_rows(Encoding::kSjis, "corpus/dev.sjis.txt", 40);
  const std::string expected = probabilities(sjis_model, sjis_rows);
  // Guards against an empty or label-free result, which could equal another empty result below and
  // prove nothing.
  ASSERT_NE(expected.find("B/"), std::string::npos);

  struct Target {
    Encoding encoding;
    const char* text;
  };
  for (const Target& target : {Target{Encoding::kEuc, "corpus/dev.euc.txt"},
                               Target{Encoding::kUtf8, "corpus/dev.utf8.txt"}}) {
    SCOPED_TRACE(target.text);
    Model converted;
    ConvertReport report;
    ASSERT_TRUE(convert_model(model, Encoding::kSjis, target.encoding, &converted, &report,
                              &error))
        << error;
    // A dropped feature would change the scores, so the comparison of probabilities is meaningful
    // only if every feature found a distinct form in the target.
    EXPECT_EQ(report.unconvertible + report.collisions, 0u);
    EXPECT_EQ(converted.max_id(), model.max_id());
    // Both targets use this name; each pass tags with its own model before the next one overwrites
    // it.
    const std::string converted_path = path("converted.model");
    ASSERT_TRUE(save_model(converted, converted_path, "", &error)) << error;
    const std::vector<std::string> rows = dev_rows(target.encoding, target.text, 40);
    ASSERT_NE(rows, sjis_rows);  // the text really is in another encoding
    EXPECT_EQ(probabilities(converted_path, rows), expected);
  }
}

}  // namespace
}  // namespace lumeth
