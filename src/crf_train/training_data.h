// The training set in the compact form the optimisers read: per position
// the answer label and the base ids of its unigram and bigram features.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/string_list.h"
#include "crf/feature_template.h"

namespace lumeth {

// One feature of the finished training set.
struct TrainingFeature {
  std::string_view text;  // points into TrainingData::feature_text
  uint32_t base_id;       // where the model file puts its weights
  uint32_t weight_id;     // where the trainer keeps them
};

// Feature ids kept in blocks of a few megabytes: the store grows without
// ever copying what it holds (a growing vector briefly holds its old and new
// buffers, which set the peak memory of a large training run).
class IdStore {
 public:
  // Appends `count` ids as one piece and returns its handle.
  uint64_t append(const uint32_t* ids, size_t count);
  uint32_t* at(uint64_t handle) { return blocks_[handle >> 32].data() + (handle & 0xffffffffu); }
  const uint32_t* at(uint64_t handle) const {
    return blocks_[handle >> 32].data() + (handle & 0xffffffffu);
  }
  // Frees the blocks before the one `handle` lies in; their handles must
  // not be used again.
  void release_before(uint64_t handle);

 private:
  std::vector<std::vector<uint32_t>> blocks_;
};

// Built by TrainingDataBuilder. Positions of all sentences are numbered
// one after the other; sentence s owns positions
// sentence_begin[s] .. sentence_begin[s + 1] - 1.
struct TrainingData {
  StringList labels;  // sorted by unsigned bytes; index = label id
  int xsize = 0;      // feature columns a tagger row needs
  uint64_t max_id = 0;

  std::vector<uint64_t> sentence_begin;  // sentences + 1 entries
  std::vector<uint32_t> answers;         // label id per position
  // Position p has unigram_count[p] unigram and bigram_count[p] bigram
  // features (no bigram at the first position of a sentence). Their weight
  // ids lie position after position from unigram_ids(s) and bigram_ids(s)
  // of the position's sentence s, so a pass over a sentence reads them in
  // order.
  std::vector<uint16_t> unigram_count;
  std::vector<uint16_t> bigram_count;
  std::vector<uint64_t> sentence_unigrams;  // IdStore handles, per sentence
  std::vector<uint64_t> sentence_bigrams;
  IdStore ids;
  // The trainer numbers weights by falling feature frequency, so that the
  // weights most positions read share cache lines; a feature's weights sit
  // at weight_id in training and at base_id in the model.

  // Every feature, sorted by its string's bytes.
  std::string feature_text;
  std::vector<TrainingFeature> features;

  // Template lines as the model stores them: unigram, then bigram lines.
  StringList templates;

  size_t num_labels() const { return labels.size(); }
  size_t num_sentences() const {
    return sentence_begin.empty() ? 0 : sentence_begin.size() - 1;
  }
  size_t num_positions() const { return answers.size(); }
  const uint32_t* unigram_ids(size_t s) const { return ids.at(sentence_unigrams[s]); }
  const uint32_t* bigram_ids(size_t s) const { return ids.at(sentence_bigrams[s]); }
};

// Turns training text (rows in the row-file layout: tokens cut at TAB and
// SPACE, the last token the answer label, sentences ended by an empty line
// or one starting with SPACE or TAB) into TrainingData. Each sentence is
// expanded into feature ids as soon as it is complete, so the text itself
// is never held beyond the current sentence.
class TrainingDataBuilder {
 public:
  // `templates` (parsed from `template_text`) must outlive the builder.
  // `template_name` and `rows_name` name the two inputs in error messages.
  TrainingDataBuilder(const FeatureTemplates& templates,
                      std::string_view template_text,
                      std::string_view template_name,
                      std::string_view rows_name);
  ~TrainingDataBuilder();
  TrainingDataBuilder(const TrainingDataBuilder&) = delete;
  TrainingDataBuilder& operator=(const TrainingDataBuilder&) = delete;

  // Feeds the next piece of text; pieces may cut lines anywhere. Returns
  // false with a message naming the input and line on a row whose column
  // count differs from the first row's, a first row of fewer than two
  // columns, or a template that names a column the rows do not have.
  // After a failure the builder accepts nothing more.
  bool add_text(std::string_view text, std::string* error);

  // Feeds one line without its "\n".
  bool add_line(std::string_view line, std::string* error);

  // Accepts rows with NUL bytes (otherwise an error): a feature string that
  // holds one stays out of the model, which cannot store it, just as the
  // tagger will not find it. Labels still may not hold one.
  void keep_rows_with_nul();

  // Keeps only the features whose strings are among `features` (as well as
  // seen often enough for the cut-off), numbered in byte order of their
  // strings as with a cut-off. The strings must outlive finish().
  void keep_only(std::vector<std::string_view> features);

  // With 2 or more, the feature strings are interned on a second thread
  // while the next rows are read (default 1: all on the caller's thread).
  // The result is the same either way.
  void set_threads(int threads);

  // Ends the input (a last line without "\n" counts) and fills `data`:
  // labels in byte order, feature ids in order of first appearance, or with
  // `min_freq` >= 2 only the features seen at least that often, numbered in
  // byte order of their strings. Fails on input without any row, when the
  // cut-off (or keep_only) leaves no feature, or when the ids would not fit
  // the model format.
  bool finish(int min_freq, TrainingData* data, std::string* error);

  size_t sentences() const;
  uint64_t rows() const;
  uint64_t lines() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumeth
