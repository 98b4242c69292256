// Tagging rows with a loaded model: the read-only model prepared for
// lookups, and the per-thread tagger that labels sentences and writes the
// tagged text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crf/feature_index.h"
#include "crf/feature_template.h"
#include "crf/lattice.h"
#include "crf/model.h"

namespace lumeth {

// A model ready for tagging. Immutable once built, so any number of
// SentenceTaggers on any threads may share one.
class TaggingModel {
 public:
  // Prepares `model` (which must pass check_model). Returns null with a
  // message on a fault such as a duplicate feature string.
  static std::shared_ptr<const TaggingModel> build(const Model& model,
                                                   std::string* error);
  // Reads the model file `path` (binary or text) and prepares it.
  static std::shared_ptr<const TaggingModel> load(const std::string& path,
                                                  std::string* error);

  size_t xsize() const { return xsize_; }
  size_t label_count() const { return labels_.size(); }
  const std::string& label(size_t index) const { return labels_[index]; }
  const FeatureTemplates& templates() const { return templates_; }
  // The template lines, unigram then bigram, each followed by "\n".
  const std::string& template_text() const { return template_text_; }
  const FeatureIndex& index() const { return index_; }
  // Weights rounded to float32, as tagging sums them.
  const std::vector<float>& weights() const { return weights_; }
  // For templates without a macro, the id of their one feature string (-1
  // when unknown); kNotConstant for the others.
  static constexpr int64_t kNotConstant = -2;
  int64_t constant_id(TemplateKind kind, size_t index) const {
    return constant_ids_[kind == TemplateKind::kUnigram ? 0 : 1][index];
  }

 private:
  size_t xsize_ = 0;
  std::vector<std::string> labels_;
  FeatureTemplates templates_;
  std::string template_text_;
  FeatureIndex index_;
  std::vector<float> weights_;
  std::vector<int64_t> constant_ids_[2];
};

struct TaggerSettings {
  // 0: labels only; 1: "# prob" line and each label's marginal; 2 and
  // above: also every label's marginal on each row.
  int verbose = 0;
  // 0: the best path only; N: the N best paths, each as its own block.
  size_t nbest = 0;
  // Scales every score; must be > 0.
  double cost_factor = 1.0;
};

// Labels sentences with a shared model. One object per thread: it keeps
// reusable buffers, so repeated calls allocate nothing once warmed up.
class SentenceTagger {
 public:
  SentenceTagger(std::shared_ptr<const TaggingModel> model,
                 const TaggerSettings& settings);

  const TaggingModel& model() const { return *model_; }
  const std::shared_ptr<const TaggingModel>& shared_model() const {
    return model_;
  }
  const TaggerSettings& settings() const { return settings_; }
  void set_settings(const TaggerSettings& settings) { settings_ = settings; }

  // Appends the tagged text of the sentence `rows` (at least one row) to
  // `out`. Fails, appending nothing, when a row has fewer than xsize
  // columns; the message names the row (counted from 1, plus
  // `first_line` - 1 when given the row's line number).
  bool tag(const SentenceRows& rows, std::string* out, std::string* error,
           size_t first_line = 1);

  // Replaces `out` with the tagged text of every sentence of `text`, in
  // order. Sentences end at an empty line or one that starts with a space
  // or a tab; empty sentences give nothing, but a text without any row
  // gives the result of an empty sentence ("\n", or "# 1.000000\n\n" from
  // verbose level 1 on). Fails, with `out` empty, when any row has too few
  // columns; the message names its line.
  bool tag_text(std::string_view text, std::string* out, std::string* error);

 private:
  void score(const SentenceRows& rows);
  // Expands the features of `kind` at `position`, appending their ids (or
  // kLookUp with the key and its hash) to ids_, key_ends_ and hashes_.
  void expand_position(TemplateKind kind, const SentenceRows& rows,
                       size_t position);
  void write_rows(const SentenceRows& rows, const std::vector<uint32_t>& path,
                  std::string* out) const;

  std::shared_ptr<const TaggingModel> model_;
  TaggerSettings settings_;
  Lattice lattice_;
  SentenceRows rows_;
  std::string keys_;  // the feature strings of one sentence
  std::vector<size_t> key_ends_;
  std::vector<uint64_t> hashes_;
  std::vector<int64_t> ids_;
  std::vector<float> sums_;
  std::vector<uint32_t> nbest_path_;
};

// Appends `value` as printf's "%f" writes it: fixed, six decimals, rounded.
void append_fixed6(double value, std::string* out);

}  // namespace lumeth
