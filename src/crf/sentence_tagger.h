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

#include "common/row_layout.h"
#include "crf/cache_io.h"
#include "crf/feature_lookup.h"
#include "crf/feature_template.h"
#include "crf/lattice.h"
#include "crf/lookup_cache.h"
#include "crf/model.h"
#include "crf/table_storage.h"

namespace lumeth {

// A model ready for tagging. Immutable once built, so any number of
// SentenceTaggers on any threads may share one.
class TaggingModel {
 public:
  // Prepares `model` (which must pass check_model). Returns null with a
  // message on a fault such as a duplicate feature string. Without
  // `split_features` every template looks its features up by their whole
  // strings, the plain way the faster one is checked against.
  static std::shared_ptr<const TaggingModel> build(const Model& model,
                                                   std::string* error,
                                                   bool split_features = true);
  // Reads the model file `path` (binary or text) and prepares it, through
  // the lookup cache in default_lookup_cache_directory().
  static std::shared_ptr<const TaggingModel> load(const std::string& path,
                                                  std::string* error);
  // The same with the cache in `cache.directory` (none when empty);
  // `source`, when given, tells whether the cache served.
  static std::shared_ptr<const TaggingModel> load(
      const std::string& path, const LookupCacheSettings& cache,
      std::string* error, LookupSource* source = nullptr);

  // The model as the lookup cache keeps it.
  void save(CacheWriter* out) const;
  // Reads what save() wrote; `in`'s bytes must outlive the result, which
  // holds `keep` for that. Null, with a message, when they are damaged.
  // The result may be used only once `checks` have passed.
  static std::shared_ptr<TaggingModel> restore(
      CacheReader* in, std::shared_ptr<const void> keep, RegionChecks* checks,
      std::string* error);

  size_t xsize() const { return xsize_; }
  size_t label_count() const { return labels_.size(); }
  const std::string& label(size_t index) const { return labels_[index]; }
  const FeatureTemplates& templates() const { return lookup_.templates(); }
  // The template lines, unigram then bigram, each followed by "\n".
  const std::string& template_text() const { return template_text_; }
  const FeatureLookup& lookup() const { return lookup_; }
  // Weights rounded to float32, as tagging sums them.
  const TableStorage<float>& weights() const { return weights_; }
  // Some of the feature strings that hold bytes beyond ASCII, taken across
  // the whole dictionary: enough to tell the text encoding the model was
  // made for.
  const std::vector<std::string>& text_sample() const { return text_sample_; }

 private:
  static std::shared_ptr<const TaggingModel> build_checked(
      const Model& model, std::string* error, bool split_features);

  // The mapped cache that lookup_ reads in place, if any.
  std::shared_ptr<const void> mapping_;
  size_t xsize_ = 0;
  std::vector<std::string> labels_;
  std::string template_text_;
  FeatureLookup lookup_;
  // Read in place from a mapped cache: a short run touches only the pages
  // its features need.
  TableStorage<float> weights_;
  std::vector<std::string> text_sample_;
};

// What the N best labellings of one sentence may hold, with their text.
constexpr size_t kNbestMemoryLimit = size_t{256} << 20;

// Beyond this, scores lose the precision the printed probabilities need
// and soon overflow.
constexpr double kMaxCostFactor = 1e6;

// What each tagged row holds besides its label field.
enum class TaggedColumns {
  // Every token of the row, then the label field(s).
  kAll,
  // The first token, a TAB, and what the kAll row holds as its column
  // kLabelColumn (see common/tagged_row.h): the chosen label's field for a
  // row of exactly kLabelColumn tokens, that token for a longer row, nothing
  // for a shorter one. A reader that takes only a row's first column and
  // that column (the word list) reads the same bytes from either form, and
  // the other tokens are not written at all.
  kFirstAndLabel,
};

struct TaggerSettings {
  // 0: labels only; 1: "# prob" line and each label's marginal; 2 and
  // above: also every label's marginal on each row.
  int verbose = 0;
  // 0: the best path only; N: the N best paths, each as its own block.
  // Listing them may take up to kNbestMemoryLimit bytes for one sentence.
  size_t nbest = 0;
  // Scales every score; must be > 0 and at most kMaxCostFactor.
  double cost_factor = 1.0;
  TaggedColumns columns = TaggedColumns::kAll;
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
  // columns or the N best labellings need more than kNbestMemoryLimit
  // bytes; the message names the row (counted from 1, plus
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
  // The same for a text whose rows' tokens `layout` gives (see
  // common/row_layout.h), taken from it instead of cut from the text; the
  // same result. A layout that is not valid, or does not cover the text
  // exactly, leaves the text to be cut as tag_text does.
  bool tag_text(std::string_view text, const RowLayout& layout, std::string* out,
                std::string* error);
  // After tag_text (either): where each line of its result ends, as the
  // offset just past its "\n", so that callers need not look for them.
  const std::vector<size_t>& line_ends() const { return line_ends_; }

 private:
  void score(const SentenceRows& rows);
  void write_rows(const SentenceRows& rows, const std::vector<uint32_t>& path,
                  std::string* out);
  // write_rows for TaggedColumns::kFirstAndLabel.
  void write_first_and_label(const SentenceRows& rows, const std::vector<uint32_t>& path,
                             std::string* out);
  // Runs `work` (one of the two below) into an emptied `out`, noting where
  // its lines end; forgets them when it fails.
  template <typename Work>
  bool recorded(std::string* out, const Work& work) {
    out->clear();
    rows_.clear();
    line_ends_.clear();
    recording_ = out;
    const bool ok = work();
    recording_ = nullptr;
    if (!ok) line_ends_.clear();
    return ok;
  }
  // tag_text's work, from the cut or the layout.
  bool cut_and_tag(std::string_view text, std::string* out, std::string* error);
  bool take_and_tag(std::string_view text, const RowLayout& layout,
                    std::string* out, std::string* error);
  // What tag_text appends for a text without any row.
  void append_no_rows(std::string* out);
  // Ends a line of `out`, noting where while tag_text writes to it.
  void end_line(std::string* out) {
    out->push_back('\n');
    if (out == recording_) line_ends_.push_back(out->size());
  }

  std::shared_ptr<const TaggingModel> model_;
  TaggerSettings settings_;
  Lattice lattice_;
  SentenceRows rows_;
  FeatureFinder finder_;
  std::vector<float> sums_;
  std::vector<double> probabilities_;  // of one row
  std::vector<uint32_t> nbest_path_;
  // What tag_text writes to, and where its lines end.
  std::string* recording_ = nullptr;
  std::vector<size_t> line_ends_;
};

// Appends `value` as printf's "%f" writes it: fixed, six decimals, rounded.
void append_fixed6(double value, std::string* out);
// The same at `out`, returning the end of what it wrote. `out` needs room
// for kFixed6FastRoom bytes when 0 <= value < 1000, else kFixed6SlowRoom.
constexpr size_t kFixed6FastRoom = 16;
constexpr size_t kFixed6SlowRoom = 400;
char* write_fixed6(double value, char* out);

}  // namespace lumeth
