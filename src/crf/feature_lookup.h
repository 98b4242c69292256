// Finding the features of a whole sentence: for every template, the
// weights of its feature at each position, without building feature strings
// where the model allows it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crf/cache_io.h"
#include "crf/feature_index.h"
#include "crf/feature_template.h"
#include "crf/model.h"
#include "crf/table_storage.h"

namespace lumeth {

// How the features of each template of a model are found; built once per
// model, then only read (by any number of FeatureFinders on any threads).
//
// A feature string is a template's literal text with the tokens of its
// macros in between, so the model's strings are split back into those
// tokens once, at load. Each token column then gets a vocabulary, looked up
// once per row: a template with one macro finds its feature by the token's
// id in a dense table, one with more macros by the tuple of its ids in a
// hash table. A template whose strings split too many ways (a separator
// that tokens also hold, or none at all) or that has more than
// TokenTuple::kMaxTokens macros keeps looking up whole strings.
//
// Templates whose macros read the same columns at the same distances from
// each other (say %x[-1,0]/%x[0,0] and %x[0,0]/%x[1,0]) share a shape: the
// tuple anchored at each row is looked up once, and its slot holds a cell
// for each of them. Where a feature's weights fit in a cell (unigram
// features of models with one or two labels) the cell holds the weights
// themselves, else the base id; either way a feature costs the tagger one
// random memory access, not two.
class FeatureLookup {
 public:
  // Prepares the lookups of `model` (which must pass check_model), whose
  // weights rounded to float32 are `weights`. Without `split` every
  // template looks up whole strings, the plain way that the others are
  // checked against. Fails with a message on a fault such as a duplicate
  // feature string.
  bool build(const Model& model, const std::vector<float>& weights,
             bool split, std::string* error);

  const FeatureTemplates& templates() const { return templates_; }

  // Writes the prepared lookups for the lookup cache.
  void save(CacheWriter* out) const;
  // Replaces the contents with what save() wrote, reading the large tables
  // in place (`in`'s bytes must outlive this). `labels`, `weights` and
  // `xsize` are the model's. Fails unless the plans agree with the
  // templates and every lookup stays inside the tables and the weights, so
  // that no damaged cache makes the tagger read out of bounds.
  // The checks that need every slot of a table are left to `checks`, which
  // must pass before a lookup is made.
  bool restore(CacheReader* in, size_t labels, size_t weights, size_t xsize,
               RegionChecks* checks, std::string* error);

  static constexpr uint32_t kUnknownToken = 0xFFFFFFFFu;
  // The base id of a feature the model does not know.
  static constexpr uint32_t kNoFeature = 0xFFFFFFFFu;
  // Templates a shape holds at most: the cells of a 64-byte slot.
  static constexpr size_t kShapeCells = TupleTable<10>::kCells;

  struct Plan {
    enum class Mode : uint8_t { kConstant, kDense, kTuple, kText };
    Mode mode = Mode::kText;
    // Whether cells hold the weights (else the base id's bits).
    bool inline_weights = false;
    uint32_t places = 0;  // kDense, kTuple: number of macros
    int32_t rows[TokenTuple::kMaxTokens] = {};     // macro row offsets
    uint32_t columns[TokenTuple::kMaxTokens] = {};  // indexes into columns()
    uint32_t cell = 0;   // kDense: in a table row; kTuple: in its shape's slot
    uint32_t shape = 0;  // kTuple: index into shapes()
    uint32_t base_id = kNoFeature;  // kConstant: the feature, if known
  };
  // A token column that kDense plans or shapes read.
  struct Column {
    uint32_t column = 0;  // of the rows
    FeatureIndex vocabulary;
    // Ids of the strings standing for rows beyond the sentence, by the
    // distance past its edge (1 .. kMaxRowOffset); kUnknownToken if absent.
    uint32_t before_ids[FeatureTemplates::kMaxRowOffset + 1] = {};
    uint32_t after_ids[FeatureTemplates::kMaxRowOffset + 1] = {};
    // The kDense plans reading this column own `singles` cells of two
    // floats per token, at dense[(id * singles + cell) * 2]. A last row of
    // empty cells serves unknown tokens.
    uint32_t singles = 0;
    TableStorage<float> dense;
    bool hashed = false;  // a shape reads it
  };
  struct Shape {
    TemplateKind kind = TemplateKind::kUnigram;
    uint32_t places = 0;
    int32_t rows[TokenTuple::kMaxTokens] = {};  // from the first macro's row
    uint32_t columns[TokenTuple::kMaxTokens] = {};  // indexes into columns()
    uint32_t number = 0;  // in its tuples
    uint64_t seed = 0;    // TupleHash::seed(number)
    // Plan indexes (of `kind`); template templates[c] owns cell c.
    std::vector<uint32_t> templates;
    // One template: 32-byte slots; more: 64-byte ones.
    TupleTable<2> narrow;
    TupleTable<10> wide;
  };

  const std::vector<Plan>& plans(TemplateKind kind) const {
    return plans_[kind == TemplateKind::kUnigram ? 0 : 1];
  }
  const std::vector<Column>& columns() const { return columns_; }
  const std::vector<Shape>& shapes() const { return shapes_; }
  // Feature strings -> base ids; empty when no kText plan needs it.
  const FeatureIndex& strings() const { return strings_; }
  // Weights of 0 for features the model does not know, as many as the
  // longest span: adding +0.0f to a float32 sum that starts at +0.0f
  // leaves it as it was, bit for bit.
  const float* zeros() const { return zeros_.data(); }

 private:
  bool split_features(const Model& model, const std::vector<float>& weights,
                      std::string* error);

  std::string source_;  // the template lines parsed, for the cache
  FeatureTemplates templates_;
  std::vector<Plan> plans_[2];
  std::vector<Column> columns_;
  std::vector<Shape> shapes_;
  FeatureIndex strings_;
  std::vector<float> zeros_;
};

// Finds the features of sentences with a FeatureLookup. One per thread; its
// buffers are kept, so repeated calls allocate nothing once warmed up.
class FeatureFinder {
 public:
  // Finds the feature of every unigram template at every position of
  // `rows`, and, when `bigrams`, of every bigram template at every
  // position from 1 on (they belong to the transition into it). The rows
  // must have the columns the templates read. `weights` are the model's
  // weights as float32.
  void find(const FeatureLookup& lookup, const SentenceRows& rows,
            bool bigrams, const float* weights);

  // The weights of the feature of template `index` of `kind` at each
  // position (the sentence's length of them; zeros for unknown features).
  const float* const* weights(TemplateKind kind, size_t index) const {
    const size_t first = kind == TemplateKind::kUnigram ? 0 : unigrams_;
    return weights_.data() + (first + index) * length_;
  }

 private:
  // Each column's tokens are kept with kEdgeRows places before and after
  // the sentence, holding the edge strings' ids, so that a macro reads its
  // token without checking for the edges.
  static constexpr size_t kEdgeRows = FeatureTemplates::kMaxRowOffset;

  const float** out(TemplateKind kind, size_t index) {
    const size_t first = kind == TemplateKind::kUnigram ? 0 : unigrams_;
    return weights_.data() + (first + index) * length_;
  }
  void find_tokens(const FeatureLookup& lookup, const SentenceRows& rows);
  void find_template(const FeatureLookup& lookup, TemplateKind kind,
                     size_t index, const SentenceRows& rows, size_t begin,
                     const float* weights);
  template <int kPlaces, typename Table>
  void find_shape(const FeatureLookup& lookup,
                  const FeatureLookup::Shape& shape, const Table& table,
                  const float* weights);

  size_t length_ = 0;
  size_t unigrams_ = 0;
  size_t stride_ = 0;  // length_ + 2 * kEdgeRows
  std::vector<uint32_t> token_ids_;     // per column, stride_ each
  std::vector<uint64_t> token_hashes_;  // the same, for hashed columns
  std::vector<uint32_t> dense_rows_;    // the same, id * singles * 2
  std::vector<uint64_t> hashes_;        // of one shape's tuples
  std::vector<const float*> payloads_;  // the same tuples' slots
  std::string key_;                     // one kText feature string
  std::vector<const float*> weights_;   // template by template
};

}  // namespace lumeth
