/*
 * Runs hand-written texts, fixture files and generated rows through TrainingDataBuilder and
 * compares the finished TrainingData with expected values, a reference model or a second build.
 * Most tests go through build(), which parses the template, sets the options, feeds the text in
 * pieces and hands back the data or the error. The id store holds weight ids, so two helpers
 * translate them before comparison: ids_by_position() into base ids and features_in_order() into
 * feature strings. The larger inputs are there to carry ids across threads and store blocks; the
 * small ones can be checked by hand.
 */
#include "crf_train/training_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <unordered_set>

#include "crf/model_reader.h"
#include "crf_train/test_util.h"

namespace lumeth {
namespace {

using testing::fixture;
using testing::read_bytes;

// Outcome of one build() call. `ok` turns true only when finish() succeeds; until then `data` is
// not to be read and `error` holds the message of the step that failed, be it the template parse,
// a piece of text or the finish.
struct Built {
  bool ok = false;
  std::string error;
  TrainingData data;
};

// Builds from `text` fed in pieces of `piece` bytes (0: all at once).
Built build(const std::string& template_text, const std::string& text, int min_freq,
            size_t piece = 0, bool keep_nul = false, int threads = 1,
            const std::vector<std::string_view>* keep = nullptr) {
  Built result;
  FeatureTemplates templates;
  if (!templates.parse(template_text, &result.error)) return result;
  // The builder keeps using `templates`, which is declared before it and therefore destroyed after
  // it.
  TrainingDataBuilder builder(templates, template_text, "tmpl", "train");
  if (keep_nul) builder.keep_rows_with_nul();
  builder.set_threads(threads);
  if (keep) builder.keep_only(*keep);
  // The extra 1 keeps the step above zero for empty text too; the loop then runs no time at all
  // and finish() is what meets the empty input.
  if (piece == 0) piece = text.size() + 1;
  // substr() shortens the last piece to what is left. With 10 bytes and a piece of 4 the builder
  // sees 4, 4 and 2 bytes.
  for (size_t at = 0; at < text.size(); at += piece) {
    if (!builder.add_text(std::string_view(text).substr(at, piece), &result.error)) {
      return result;
    }
  }
  result.ok = builder.finish(min_freq, &result.data, &result.error);
  return result;
}

// Base ids of the features of every position, as "id id|id" per position.
std::vector<std::string> ids_by_position(const TrainingData& data) {
  // The store holds weight ids, whose numbering follows feature frequency, while the tests expect
  // the model's numbering. The lookups below use at(), so an id that belongs to no feature throws
  // instead of passing unnoticed.
  std::map<uint32_t, uint32_t> base_of;  // weight id -> base id
  for (const TrainingFeature& f : data.features) base_of[f.weight_id] = f.base_id;
  std::vector<std::string> out;
  for (size_t s = 0; s < data.num_sentences(); ++s) {
    // Both pointers are fetched once per sentence and then run on through its positions, since a
    // sentence's ids lie in one piece. They must be fetched anew for the next sentence, whose ids
    // may lie in another block.
    const uint32_t* u = data.unigram_ids(s);
    const uint32_t* b = data.bigram_ids(s);
    for (size_t p = data.sentence_begin[s]; p < data.sentence_begin[s + 1]; ++p) {
      std::string text;
      for (uint16_t k = 0; k < data.unigram_count[p]; ++k) {
        // Unigram ids are separated by spaces, but each bigram id below is followed by one. A
        // position with unigrams 0 and 2 and bigram 4 thus reads "0 2|4 ", and one without
        // features reads "|".
        text += (text.empty() ? "" : " ") + std::to_string(base_of.at(*u++));
      }
      text += "|";
      for (uint16_t k = 0; k < data.bigram_count[p]; ++k) {
        text += std::to_string(base_of.at(*b++)) + " ";
      }
      out.push_back(text);
    }
  }
  return out;
}

TEST(TrainingData, FeatureDictionaryOfTheFixtureEqualsTheReferenceModels) {
  const std::string template_text = read_bytes(fixture("template"));
  const std::string rows = read_bytes(fixture("train.data"));
  // Cut-offs 1 and 0 are held against the same reference, so 0 has to behave like no cut-off at
  // all.
  const std::pair<int, const char*> kRuns[] = {{1, "model.txt"}, {0, "model.txt"}, {3, "model_f3.txt"}};
  for (const auto& [min_freq, reference_name] : kRuns) {
    SCOPED_TRACE(reference_name + std::string(" -f ") + std::to_string(min_freq));
    Built built = build(template_text, rows, min_freq);
    ASSERT_TRUE(built.ok) << built.error;
    Model reference;
    std::string error;
    ASSERT_TRUE(read_text_model(read_bytes(fixture(reference_name)), &reference, &error)) << error;
    // The built features come sorted by their strings' bytes; the reference must be in the same
    // order for the loop below to pair them by index.
    sort_features(&reference.features);

    const TrainingData& data = built.data;
    EXPECT_EQ(data.max_id, reference.max_id());
    EXPECT_EQ(static_cast<uint32_t>(data.xsize), reference.xsize);
    EXPECT_EQ(data.labels, reference.labels);
    EXPECT_EQ(data.templates, reference.templates);
    EXPECT_EQ(data.num_sentences(), 36u);
    // Fatal on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(data.features.size(), reference.features.size());
    for (size_t i = 0; i < data.features.size(); ++i) {
      ASSERT_EQ(data.features[i].text, reference.features[i].key) << i;
      ASSERT_EQ(data.features[i].base_id, reference.features[i].base_id) << data.features[i].text;
    }
  }
}

TEST(TrainingData, PiecesMayCutLinesAnywhere) {
  const std::string template_text = read_bytes(fixture("template"));
  const std::string rows = read_bytes(fixture("train.data"));
  Built whole = build(template_text, rows, 1);
  ASSERT_TRUE(whole.ok) << whole.error;
  // Pieces of 1 byte split every token and line end from its neighbours, 7 bytes cut at shifting
  // places within lines, and 4096 leaves many whole lines in one piece.
  for (size_t piece : {1, 7, 4096}) {
    SCOPED_TRACE(piece);
    Built cut = build(template_text, rows, 1, piece);
    ASSERT_TRUE(cut.ok) << cut.error;
    EXPECT_EQ(cut.data.answers, whole.data.answers);
    EXPECT_EQ(cut.data.sentence_begin, whole.data.sentence_begin);
    EXPECT_EQ(ids_by_position(cut.data), ids_by_position(whole.data));
  }
}

// Enough rows that their feature strings pass between the reading and the
// interning thread several times.
std::string many_rows(size_t rows) {
  // The fixed seed keeps the rows the same from run to run. Each has two feature columns and a
  // label, about two thirds of them B, and roughly one row in twelve is followed by an empty line
  // that ends its sentence.
  std::mt19937 random(17);
  std::string text;
  for (size_t r = 0; r < rows; ++r) {
    text += "w" + std::to_string(random() % 5000) + " c" + std::to_string(random() % 7) +
            (random() % 3 ? " B\n" : " I\n");
    if (random() % 12 == 0) text += "\n";
  }
  return text;
}

TEST(TrainingData, ASecondThreadGivesTheSameDataAndErrors) {
  // Windows reaching from two rows back to two rows ahead make features depend on whole sentences,
  // and the two bigram lines put both kinds of id through the second thread.
  const std::string kTemplate =
      "U00:%x[0,0]\nU01:%x[-1,0]/%x[0,0]\nU02:%x[0,0]/%x[1,0]\nU03:%x[-2,0]/%x[0,1]/%x[2,0]\n"
      "B\nB01:%x[0,1]\n";
  const std::string rows = many_rows(40000);
  for (int min_freq : {1, 3}) {
    SCOPED_TRACE(min_freq);
    Built one = build(kTemplate, rows, min_freq);
    ASSERT_TRUE(one.ok) << one.error;
    // Differs from the first build in two ways at once, 64 KiB pieces and a second thread; neither
    // may show in the data.
    Built two = build(kTemplate, rows, min_freq, 65536, false, 2);
    ASSERT_TRUE(two.ok) << two.error;
    EXPECT_EQ(two.data.max_id, one.data.max_id);
    EXPECT_EQ(two.data.answers, one.data.answers);
    EXPECT_EQ(two.data.sentence_begin, one.data.sentence_begin);
    EXPECT_EQ(ids_by_position(two.data), ids_by_position(one.data));
    ASSERT_EQ(two.data.features.size(), one.data.features.size());
    for (size_t i = 0; i < one.data.features.size(); ++i) {
      ASSERT_EQ(two.data.features[i].text, one.data.features[i].text);
      ASSERT_EQ(two.data.features[i].base_id, one.data.features[i].base_id);
      // Weight ids are compared as well as base ids: the frequency numbering must not depend on
      // how the threads interleave.
      ASSERT_EQ(two.data.features[i].weight_id, one.data.features[i].weight_id);
    }
  }
  // A bad row far in still names its own line, and an empty last line.
  const size_t lines = static_cast<size_t>(std::count(rows.begin(), rows.end(), '\n'));
  struct Case {
    std::string text;
    std::string message;
  };
  // Good rows have 3 columns, so "x y z B" with 4 is refused. The second text needs its explicit
  // length of 7, or the string would stop at the NUL byte, and it goes on with good rows, so the
  // error arises while input is still arriving.
  const Case kCases[] = {
      {rows + "x y z B\n", "train:" + std::to_string(lines + 1) + ": row has 4 columns"},
      {rows + std::string("x\0 y B\n", 7) + rows,
       "train:" + std::to_string(lines + 1) + ": row contains a NUL byte"},
  };
  for (const Case& c : kCases) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE(threads);
      Built built = build(kTemplate, c.text, 1, 4096, false, threads);
      EXPECT_FALSE(built.ok);
      // rfind() with position 0 tests for a prefix: the message must begin with the expected text
      // and may go on after it.
      EXPECT_EQ(built.error.rfind(c.message, 0), 0u) << built.error;
    }
  }
}

TEST(TrainingData, IdsFollowFirstAppearanceOrTheCutOff) {
  const std::string kTemplate = "U00:%x[0,0]\nB\n";
  const std::string kRows = "a B\nb I\n\nb B\n";
  Built all = build(kTemplate, kRows, 1);
  ASSERT_TRUE(all.ok) << all.error;
  // Sentence 1: U00:a = 0, U00:b = 2, then its bigram B = 4 (four slots).
  EXPECT_EQ(all.data.max_id, 8u);
  // With two labels a unigram feature takes 2 slots and a bigram feature 2 * 2 = 4, so a, b and B
  // start at 0, 2 and 4 and end at 8. The third position opens a sentence and so has no bigram.
  EXPECT_EQ(ids_by_position(all.data), (std::vector<std::string>{"0|", "2|4 ", "2|"}));
  EXPECT_EQ(all.data.answers, (std::vector<uint32_t>{0, 1, 0}));

  // Only U00:b occurs twice; it is renumbered from 0 and the others vanish.
  Built cut = build(kTemplate, kRows, 2);
  ASSERT_TRUE(cut.ok) << cut.error;
  EXPECT_EQ(cut.data.max_id, 2u);
  // Positions stay even when they lose all their features, as the first does here. The bigram goes
  // too: it occurs only at the second position, once.
  EXPECT_EQ(ids_by_position(cut.data), (std::vector<std::string>{"|", "0|", "0|"}));
  ASSERT_EQ(cut.data.features.size(), 1u);
  EXPECT_EQ(cut.data.features[0].text, "U00:b");
}

// The feature strings of every position in order, each position ended by
// "|" after its unigrams and "." after its bigrams.
std::vector<std::string_view> features_in_order(const TrainingData& data) {
  // Weight ids lie below max_id, which makes it a sufficient size. A feature fills only the entry
  // of its first weight; the entries of its other weights stay empty.
  std::vector<std::string_view> text_of(data.max_id);  // by weight id
  for (const TrainingFeature& f : data.features) text_of[f.weight_id] = f.text;
  std::vector<std::string_view> out;
  for (size_t s = 0; s < data.num_sentences(); ++s) {
    const uint32_t* u = data.unigram_ids(s);
    const uint32_t* b = data.bigram_ids(s);
    for (size_t p = data.sentence_begin[s]; p < data.sentence_begin[s + 1]; ++p) {
      for (uint16_t k = 0; k < data.unigram_count[p]; ++k) out.push_back(text_of[*u++]);
      out.push_back("|");
      for (uint16_t k = 0; k < data.bigram_count[p]; ++k) out.push_back(text_of[*b++]);
      out.push_back(".");
    }
  }
  return out;
}

// A cut-off drops features from ids spread over several of the store's
// blocks (a million ids each); every position keeps exactly its surviving
// features, in their order.
TEST(TrainingData, ACutOffKeepsEachPositionsSurvivorsAcrossIdBlocks) {
  std::string kTemplate;
  // Fourteen unigram lines, U10 to U23, cover row offsets -3 to 3 in columns 0 and 1. For t = 9
  // the line is "U19:%x[-1,1]".
  for (int t = 0; t < 14; ++t) {
    kTemplate += "U" + std::to_string(10 + t) + ":%x[" + std::to_string(t % 7 - 3) + "," +
                 std::to_string(t / 7) + "]\n";
  }
  kTemplate += "U30:%x[-1,0]/%x[0,0]\nB\n";
  std::string rows;
  std::mt19937 random(7);
  // 20000 sentences of 4 rows give 80000 positions. With 15 unigrams each, and a bigram at 3 of
  // every 4, that is 1200000 + 60000 ids, more than one block of a million holds.
  for (int s = 0; s < 20000; ++s) {
    for (int r = 0; r < 4; ++r) {
      rows += "w" + std::to_string(random() % 3000) + " c" + std::to_string(random() % 40) +
              (r == 0 ? " B\n" : " I\n");
    }
    rows += "\n";
  }
  Built all = build(kTemplate, rows, 1);
  Built cut = build(kTemplate, rows, 10);
  ASSERT_TRUE(all.ok) << all.error;
  ASSERT_TRUE(cut.ok) << cut.error;
  // Makes sure the cut-off removes over half of the distinct features, so that there are real gaps
  // to close in the id lists.
  ASSERT_LT(cut.data.features.size(), all.data.features.size() / 2);
  std::unordered_set<std::string_view> kept;
  for (const TrainingFeature& f : cut.data.features) kept.insert(f.text);
  // The position markers have to pass the filter below like surviving features, or the expected
  // list would lose its position boundaries. They cannot be mistaken for features, which all start
  // with U or B here.
  kept.insert("|");
  kept.insert(".");
  std::vector<std::string_view> expected;
  for (std::string_view f : features_in_order(all.data)) {
    if (kept.count(f) != 0) expected.push_back(f);
  }
  // The count includes two markers per position, 160000 in all, so at least 888000 of the entries
  // are surviving feature ids.
  EXPECT_GT(expected.size(), size_t{1} << 20);
  EXPECT_TRUE(features_in_order(cut.data) == expected);
}

// keep_only narrows the features to the given strings (those the rows never
// show are ignored), on top of the cut-off, numbered in byte order.
TEST(TrainingData, KeepOnlyTheGivenFeatures) {
  const std::string kTemplate = "U00:%x[0,0]\nB\n";
  const std::string kRows = "a B\nb I\n\nb B\nc I\n";
  // Given out of byte order on purpose, with "U00:zz" matching no row; "U00:b" is left out
  // although the rows contain it twice.
  const std::vector<std::string_view> keep = {"U00:c", "U00:zz", "B", "U00:a"};
  Built some = build(kTemplate, kRows, 1, 0, false, 1, &keep);
  ASSERT_TRUE(some.ok) << some.error;
  // B owns slots 0-3, U00:a 4-5, U00:c 6-7.
  EXPECT_EQ(some.data.max_id, 8u);
  // U00:b leaves its two positions without a unigram. The second still has its bigram B at 0,
  // while the third, first of its sentence, is empty.
  EXPECT_EQ(ids_by_position(some.data), (std::vector<std::string>{"4|", "|0 ", "|", "6|0 "}));
  std::vector<std::string_view> names;
  for (const TrainingFeature& f : some.data.features) names.push_back(f.text);
  EXPECT_EQ(names, (std::vector<std::string_view>{"B", "U00:a", "U00:c"}));

  // With -f 2 only B of those occurs often enough.
  Built cut = build(kTemplate, kRows, 2, 0, false, 2, &keep);
  ASSERT_TRUE(cut.ok) << cut.error;
  // One bigram feature with two labels takes 4 slots. U00:b also occurs twice but is not on the
  // list, so a feature must pass both tests to stay.
  EXPECT_EQ(cut.data.max_id, 4u);
  ASSERT_EQ(cut.data.features.size(), 1u);
  EXPECT_EQ(cut.data.features[0].text, "B");

  const std::vector<std::string_view> none = {"U00:zz", "U01:a"};
  Built empty = build(kTemplate, kRows, 1, 0, false, 1, &none);
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.error, "train: none of the features to keep occurs");
  // B is the most frequent listed feature with 2 occurrences, so a cut-off of 3 removes them all,
  // and the message then names the cut-off too.
  Built empty_cut = build(kTemplate, kRows, 3, 0, false, 1, &keep);
  EXPECT_FALSE(empty_cut.ok);
  EXPECT_EQ(empty_cut.error, "train: none of the features to keep occurs 3 times or more (-f 3)");
}

TEST(TrainingData, SentencesAndTokens) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint64_t> sentence_begin;
    StringList labels;
  };
  // Several empty lines in a row end just one sentence, and a line starting with a space or tab
  // adds no position whatever follows on it. In the last case the byte 0xe3 sorts after "Z" (0x5a)
  // only when bytes compare as unsigned; as signed chars it would come first.
  const Case kCases[] = {
      {"blank lines end sentences", "a B\nb I\n\n\n\nc B\n\n", {0, 2, 3}, {"B", "I"}},
      {"a line starting with a space ends a sentence", "a B\n x y\nb I\n", {0, 1, 2}, {"B", "I"}},
      {"a line starting with a tab ends a sentence", "a B\n\tb I\nb I\n", {0, 1, 2}, {"B", "I"}},
      {"last line without a newline", "a B\nb I", {0, 2}, {"B", "I"}},
      {"spaces and tabs both separate, runs count once", "a \t B\nb\t\tI  \n", {0, 2}, {"B", "I"}},
      {"a carriage return stays part of the label", "a B\r\nb B\n", {0, 2}, {"B", "B\r"}},
      {"labels sorted by unsigned bytes", "a \xe3\x81\x82\nb Z\nc A\n", {0, 3},
       {"A", "Z", "\xe3\x81\x82"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Built built = build("U00:%x[0,0]\nB\n", c.text, 1);
    ASSERT_TRUE(built.ok) << built.error;
    EXPECT_EQ(built.data.sentence_begin, c.sentence_begin);
    EXPECT_EQ(built.data.labels, c.labels);
  }
}

TEST(TrainingData, BadInputIsReportedWithFileAndLine) {
  struct Case {
    const char* name;
    std::string template_text;
    std::string text;
    int min_freq;
    std::string message;
  };
  const Case kCases[] = {
      {"row with fewer columns", "U00:%x[0,0]\n", "a x B\nb y I\n\nc I\n", 1,
       "train:4: row has 2 columns, but the first row (line 1) has 3"},
      {"row with more columns", "U00:%x[0,0]\n", "a B\nb c I\n", 1,
       "train:2: row has 3 columns, but the first row (line 1) has 2"},
      {"first row without features", "U00:bias\n", "\n\nB\n", 1,
       "train:3: a training row needs at least two columns"},
      {"template names the answer column", "U00:%x[0,1]\n", "a B\n", 1,
       "tmpl:1: template \"U00:%x[0,1]\" names column 1, but train has only 1 feature "
       "column (line 1 has 2 columns; the last is the answer)"},
      {"template names a missing column", "# c\n\nU00:%x[0,0]\nB01:%x[-1,0]/%x[1,2]\n",
       "a b B\n", 1,
       "tmpl:4: template \"B01:%x[-1,0]/%x[1,2]\" names column 2, but train has only 2 "
       "feature columns"},
      {"empty input", "U00:%x[0,0]\n", "", 1, "train: no training rows"},
      {"only sentence ends", "U00:%x[0,0]\n", "\n\n \n\t\n", 1, "train: no training rows"},
      {"NUL byte", "U00:%x[0,0]\n", std::string("a B\nb\0c I\n", 10), 1,
       "train:2: row contains a NUL byte"},
      {"cut-off leaves nothing", "U00:%x[0,0]\n", "a B\nb I\n", 5,
       "train: no feature occurs 5 times or more"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Built built = build(c.template_text, c.text, c.min_freq);
    EXPECT_FALSE(built.ok);
    EXPECT_NE(built.error.find(c.message), std::string::npos) << built.error;
  }
}

TEST(TrainingData, AFailureStopsTheBuilder) {
  FeatureTemplates templates;
  std::string error;
  ASSERT_TRUE(templates.parse("U00:%x[0,0]\n", &error));
  TrainingDataBuilder builder(templates, "U00:%x[0,0]\n", "tmpl", "train");
  EXPECT_FALSE(builder.add_text("a B\nb c I\n", &error));
  const std::string first = error;
  // The row is fine on its own and is refused only because of the earlier failure; the message
  // must stay that of the first error.
  EXPECT_FALSE(builder.add_text("d B\n", &error));
  EXPECT_EQ(error, first);
  TrainingData data;
  // One good row was read before the failure, so finish() fails because of the stored error and
  // not for want of rows.
  EXPECT_FALSE(builder.finish(1, &data, &error));
  EXPECT_EQ(error, first);
}

// Rows with a NUL byte, as lumeth-train makes them for a line lumeth tags:
// the features holding it stay out (no model could store them), the others
// and every position stay in. A label with a NUL byte is still refused.
TEST(TrainingDataTest, KeptRowsWithNulDropOnlyTheirNulFeatures) {
  const std::string kTemplate = "U00:%x[0,0]\nU01:%x[-1,0]\n";
  Built built = build(kTemplate, std::string("a B\nb\0c I\nd B\n", 14), 1, 0, true);
  ASSERT_TRUE(built.ok) << built.error;
  EXPECT_EQ(built.data.num_positions(), 3u);
  std::vector<std::string> keys;
  for (const TrainingFeature& f : built.data.features) keys.emplace_back(f.text);
  std::sort(keys.begin(), keys.end());
  // Both features built from "b\0c" are missing: U00 at its own row and U01 at the row after it.
  // The row itself still counts as a position and still supplies U01:a from its predecessor.
  EXPECT_EQ(keys, (std::vector<std::string>{"U00:a", "U00:d", "U01:_B-1", "U01:a"}));

  built = build(kTemplate, std::string("a B\nb I\0\n", 10), 1, 0, true);
  EXPECT_FALSE(built.ok);
  EXPECT_NE(built.error.find("train:2: label contains a NUL byte"), std::string::npos)
      << built.error;
}

}  // namespace
}  // namespace lumeth
