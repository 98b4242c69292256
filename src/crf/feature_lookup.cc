// Over 500 lines: split_features turns every template of a model into the
// plan and tables its finder reads, in one pass over the feature strings;
// the finders below read exactly those plans, so the two stay together.
#include "crf/feature_lookup.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "crf/grow_buffer.h"

namespace lumeth {
namespace {

// Strings -> ids in order of first sight, for gathering vocabularies at
// load: open addressing over views (into the model's feature strings), so
// that adding a string allocates nothing but the table's growth.
class Interner {
 public:
  // Also marks an empty slot, so the id of a string has to stay below it.
  static constexpr uint32_t kAbsent = 0xFFFFFFFFu;

  // Returns the id a text already has, or gives it the next one: "a", "b", "a" yield 0, 1, 0. Only
  // the view is kept, so the characters must outlive the interner.
  uint32_t intern(std::string_view text) {
    // Growing before the probe keeps the table at most half full, so the loop below meets an empty
    // slot: 64 slots take 32 strings, and the next call doubles them. It also makes the first
    // table, before which shift_ is not usable.
    if ((words_.size() + 1) * 2 > slots_.size()) grow();
    const uint64_t hash = FeatureIndex::hash_bytes(text);
    for (size_t i = hash >> shift_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == kAbsent) {
        slot = {hash, static_cast<uint32_t>(words_.size())};
        words_.push_back(text);
        return slot.id;
      }
      if (slot.hash == hash && words_[slot.id] == text) return slot.id;
    }
  }
  // Adds nothing. The test for an empty table has to come first, because shift_ is then still 64,
  // and shifting a 64-bit value by 64 is undefined.
  uint32_t find(std::string_view text) const {
    if (slots_.empty()) return kAbsent;
    const uint64_t hash = FeatureIndex::hash_bytes(text);
    for (size_t i = hash >> shift_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.id == kAbsent) return kAbsent;
      if (slot.hash == hash && words_[slot.id] == text) return slot.id;
    }
  }
  // The strings by id.
  const std::vector<std::string_view>& words() const { return words_; }

 private:
  struct Slot {
    uint64_t hash;
    uint32_t id;
  };
  // Doubles the table and puts every string back under its old id. The assign wipes the stored
  // hashes, so they are computed again from words_; those strings are distinct, so finding a free
  // slot needs no comparison.
  void grow() {
    const size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
    slots_.assign(capacity, Slot{0, kAbsent});
    mask_ = capacity - 1;
    shift_ = 64 - __builtin_ctzll(capacity);
    for (uint32_t id = 0; id < words_.size(); ++id) {
      const uint64_t hash = FeatureIndex::hash_bytes(words_[id]);
      size_t i = hash >> shift_;
      while (slots_[i].id != kAbsent) i = (i + 1) & mask_;
      slots_[i] = {hash, id};
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> words_;
  size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace

namespace {

// The bits of a base id, kept where weights could be.
float id_bits(uint32_t id) {
  float bits;
  std::memcpy(&bits, &id, sizeof(bits));
  return bits;
}

// Undoes id_bits. Copying the bytes keeps all 32 bits, where a numeric conversion to float would
// round many ids above 2^24.
uint32_t id_of_bits(float bits) {
  uint32_t id;
  std::memcpy(&id, &bits, sizeof(id));
  return id;
}

}  // namespace

// Drops all earlier state, parses the templates and gives each one a plan. Without `split` the
// string index serves the templates that have macros; with it, split_features moves what it can to
// token tables, and the string index is built afterwards only for plans still in text mode.
bool FeatureLookup::build(const Model& model, const std::vector<float>& weights,
                          bool split, std::string* error) {
  *this = FeatureLookup();
  std::string text;
  for (const std::string& line : model.templates) {
    text += line;
    text += '\n';
  }
  if (!templates_.parse(text, error)) return false;
  source_ = std::move(text);
  // Split lookups build the string index only if a template needs it, so
  // that it never sits beside the tables being built.
  if (!split && !strings_.build(model.features, error)) return false;
  // Used for constant templates only. When splitting, the string index does not exist yet, so this
  // scans the features one by one.
  auto find_string = [&](std::string_view key) -> uint32_t {
    if (!split) {
      const int64_t id = strings_.find(key);
      return id < 0 ? kNoFeature : static_cast<uint32_t>(id);
    }
    for (const ModelFeature& feature : model.features) {
      if (feature.key == key) return feature.base_id;
    }
    return kNoFeature;
  };
  const size_t labels = model.labels.size();
  // One block stands in for the weights of any unknown feature, so it must be as long as the
  // largest span, a bigram's labels * labels: 3 labels need 9 zeros.
  zeros_.assign(std::max<size_t>(labels * labels, 2), 0.0f);
  for (TemplateKind kind : {TemplateKind::kUnigram, TemplateKind::kBigram}) {
    std::vector<Plan>& plans = plans_[kind == TemplateKind::kUnigram ? 0 : 1];
    const size_t span = kind == TemplateKind::kUnigram ? labels : labels * labels;
    for (size_t t = 0; t < templates_.count(kind); ++t) {
      Plan plan;
      // A table cell holds two floats, so weights fit in it only for spans of one or two. With 2
      // labels a unigram feature (span 2) is stored inline, while a bigram one (span 4) keeps its
      // base id.
      plan.inline_weights = span <= 2;
      if (templates_.is_constant(kind, t)) {
        plan.mode = Plan::Mode::kConstant;
        plan.base_id = find_string(templates_.line(kind, t));
      }
      plans.push_back(plan);
    }
  }
  if (split && !split_features(model, weights, error)) return false;
  bool strings_needed = false;
  for (const std::vector<Plan>& plans : plans_) {
    for (const Plan& plan : plans) {
      strings_needed |= plan.mode == Plan::Mode::kText;
    }
  }
  if (split && strings_needed && !strings_.build(model.features, error)) {
    return false;
  }
  return true;
}

// Works in stages: collect the templates that can be split, cut every feature string into token
// ids, choose a table for each template, then build vocabularies and fill the tables. The stages
// cannot be swapped, since the size of a dense table depends on the finished vocabulary and on how
// many templates share the column, and a tuple's hash depends on its shape's number.
bool FeatureLookup::split_features(const Model& model,
                                   const std::vector<float>& weights,
                                   std::string* error) {
  struct Candidate {
    TemplateKind kind;
    size_t index;
    // Points into plans_, whose vectors must not grow while the candidates exist.
    Plan* plan;
    size_t places;
    uint32_t words[TokenTuple::kMaxTokens];  // vocabularies, by place
    // The tuples of the template's features (template number not set yet).
    std::vector<TupleEntry> entries;
    // Set once splitting went over the budget; the plan then keeps the mode it came with and is
    // skipped in the later stages.
    bool dropped = false;
  };
  std::vector<Candidate> candidates;
  // The token columns the candidates read, each with its vocabulary.
  std::vector<uint32_t> row_columns;
  // Runs parallel to row_columns. Templates that read the same column share an interner, so a
  // token has one id in all of them.
  std::vector<Interner> words;
  // Candidates by the literal their feature strings start with (one table
  // per length of such literals), so that each feature string is split
  // only by the templates it can come from.
  struct Prefixes {
    // For example, "U01:" and "U02:" share the table of length 4, so a feature string is hashed
    // once per distinct length, not once per template.
    size_t length;
    Interner texts;
    std::vector<std::vector<size_t>> candidates;  // by the text's id
  };
  std::vector<Prefixes> prefixes;
  for (TemplateKind kind : {TemplateKind::kUnigram, TemplateKind::kBigram}) {
    std::vector<Plan>& plans = plans_[kind == TemplateKind::kUnigram ? 0 : 1];
    for (size_t t = 0; t < plans.size(); ++t) {
      const size_t places = templates_.macro_count(kind, t);
      // Constant templates are already resolved, and more than kMaxTokens macros do not fit into a
      // TokenTuple.
      if (plans[t].mode == Plan::Mode::kConstant ||
          places > TokenTuple::kMaxTokens) {
        continue;
      }
      Candidate candidate{kind, t, &plans[t], places, {}, {}, false};
      for (size_t j = 0; j < places; ++j) {
        plans[t].rows[j] = templates_.macro_row(kind, t, j);
        const uint32_t column =
            static_cast<uint32_t>(templates_.macro_column(kind, t, j));
        auto at = std::find(row_columns.begin(), row_columns.end(), column);
        // Taken before the push_back, which may invalidate `at`. For a new column the position
        // equals the old size, which is the index the push gives it.
        candidate.words[j] = static_cast<uint32_t>(at - row_columns.begin());
        if (at == row_columns.end()) {
          row_columns.push_back(column);
          words.emplace_back();
        }
      }
      const std::string_view prefix = templates_.leading_text(kind, t);
      auto same_length = std::find_if(
          prefixes.begin(), prefixes.end(),
          [&](const Prefixes& p) { return p.length == prefix.size(); });
      if (same_length == prefixes.end()) {
        prefixes.push_back({prefix.size(), Interner(), {}});
        // The push_back may have moved the elements, so the iterator is taken afresh.
        same_length = prefixes.end() - 1;
      }
      const uint32_t id = same_length->texts.intern(prefix);
      // Ids are handed out in sequence, so an id equal to the number of lists means the text is
      // new and needs a list.
      if (id == same_length->candidates.size()) {
        same_length->candidates.emplace_back();
      }
      // The candidate is pushed on the next line, so the current size is the index it will get.
      same_length->candidates[id].push_back(candidates.size());
      candidates.push_back(std::move(candidate));
    }
  }
  if (candidates.empty()) return true;

  // A separator that tokens also hold lets one string split several ways;
  // past this many splits in all, a template keeps the string path.
  const size_t budget = 2 * model.features.size() + 4096;
  // Entries held by the candidates not dropped. All templates draw on one budget: 10,000 features
  // allow 24,096 entries together.
  size_t total = 0;
  std::vector<std::string_view> tokens;
  for (const ModelFeature& feature : model.features) {
    const std::string_view key = feature.key;
    for (const Prefixes& p : prefixes) {
      if (key.size() < p.length) continue;
      // A length of 0 gives the empty text, which matches every key, so those templates try each
      // feature string.
      const uint32_t id = p.texts.find(key.substr(0, p.length));
      if (id == Interner::kAbsent) continue;
      for (size_t c : p.candidates[id]) {
        Candidate& candidate = candidates[c];
        if (candidate.dropped) continue;
        tokens.clear();
        size_t found = 0;
        if (!templates_.split_feature(candidate.kind, candidate.index, key,
                                      budget - total, &tokens, &found)) {
          // Returns the template's share to the budget for the others. Assigning a new vector
          // frees the memory, which clear() would keep.
          total -= candidate.entries.size();
          candidate.entries = std::vector<TupleEntry>();
          candidate.dropped = true;
          continue;
        }
        total += found;
        const size_t places = candidate.places;
        for (size_t f = 0; f < found; ++f) {
          // Unused places must be 0, because tuples are compared as whole words.
          uint32_t ids[TokenTuple::kMaxTokens] = {};
          for (size_t j = 0; j < places; ++j) {
            // The splits lie one after another in `tokens`: with 2 places, the second split is at
            // indices 2 and 3.
            ids[j] = words[candidate.words[j]].intern(tokens[f * places + j]);
          }
          TupleEntry entry;
          entry.key = TokenTuple(0, ids);
          entry.hash = 0;
          entry.cell = 0;
          if (candidate.plan->inline_weights) {
            // A span of one or two weights; check_model keeps it inside.
            entry.payload[0] = weights[feature.base_id];
            // With a span of one, the last feature has no weight after its own: for 5 weights and
            // base id 4, the test 5 > 5 fails and the second float is 0.
            entry.payload[1] = weights.size() > feature.base_id + 1
                                   ? weights[feature.base_id + 1]
                                   : 0.0f;
          } else {
            entry.payload[0] = id_bits(feature.base_id);
            entry.payload[1] = 0.0f;
          }
          candidate.entries.push_back(entry);
        }
      }
    }
  }

  // One-macro templates of a column share a dense table, when it is not
  // much larger than the features it holds; the others go by shape.
  std::vector<size_t> singles(row_columns.size(), 0);
  std::vector<size_t> single_features(row_columns.size(), 0);
  for (Candidate& candidate : candidates) {
    if (candidate.dropped) continue;
    // Becoming a constant without a feature makes the finder point every position at the zeros,
    // with no table.
    if (candidate.entries.empty()) {
      // No feature string of the template is known: nothing to look up.
      candidate.plan->mode = Plan::Mode::kConstant;
      candidate.plan->base_id = kNoFeature;
      continue;
    }
    // Provisional: a template with one macro may still turn to a dense table below, once the
    // totals for its column are known.
    candidate.plan->mode = Plan::Mode::kTuple;
    candidate.plan->places = static_cast<uint32_t>(candidate.places);
    if (candidate.places == 1) {
      ++singles[candidate.words[0]];
      single_features[candidate.words[0]] += candidate.entries.size();
    }
  }
  std::vector<bool> dense(row_columns.size(), false);
  for (size_t w = 0; w < row_columns.size(); ++w) {
    // One row per token plus one for unknown tokens, with a cell for each template on the column.
    // For 50,000 tokens and 2 templates that is 100,002 cells; with 20,000 features the limit is
    // 84,096, so these templates go to shapes instead.
    const size_t cells = (words[w].words().size() + 1) * singles[w];
    // The limit of 2^30 cells, two floats each, also keeps the float offsets that find_tokens
    // stores within 32 bits.
    dense[w] = singles[w] > 0 && cells <= 4 * single_features[w] + 4096 &&
               cells < (size_t{1} << 30);
  }

  // Only the columns that plans read are looked up per row.
  std::vector<uint32_t> column_of(row_columns.size(), kNoFeature);
  // Adds the column on first use. A later call may move columns_, so plans keep the index and not
  // the reference.
  auto column = [&](uint32_t w) -> Column& {
    if (column_of[w] == kNoFeature) {
      column_of[w] = static_cast<uint32_t>(columns_.size());
      columns_.emplace_back();
      columns_.back().column = row_columns[w];
    }
    return columns_[column_of[w]];
  };
  for (Candidate& candidate : candidates) {
    Plan& plan = *candidate.plan;
    if (candidate.dropped || plan.mode == Plan::Mode::kConstant) continue;
    for (size_t j = 0; j < candidate.places; ++j) {
      column(candidate.words[j]);
      plan.columns[j] = column_of[candidate.words[j]];
    }
    if (candidate.places == 1 && dense[candidate.words[0]]) {
      plan.mode = Plan::Mode::kDense;
      // Takes the next free cell in the column's rows. The count is final only after this loop,
      // which is why the dense arrays are sized later.
      plan.cell = columns_[plan.columns[0]].singles++;
      continue;
    }
    // The shape: the same kind, columns and distances between the macros.
    auto same = [&](const Shape& shape) {
      // A full shape does not match, so a further template of the same layout starts a new one.
      // Since the span depends only on the kind, all templates of a shape agree on inline_weights.
      if (shape.kind != candidate.kind || shape.places != plan.places ||
          shape.templates.size() >= kShapeCells) {
        return false;
      }
      // Rows are compared relative to the first macro: templates reading rows -2, -1 and rows 0, 1
      // of the same columns both become 0, 1 and share a table, each with its own cell.
      for (size_t j = 0; j < plan.places; ++j) {
        if (shape.columns[j] != plan.columns[j] ||
            shape.rows[j] != plan.rows[j] - plan.rows[0]) {
          return false;
        }
      }
      return true;
    };
    auto shape = std::find_if(shapes_.begin(), shapes_.end(), same);
    if (shape == shapes_.end()) {
      Shape made;
      made.kind = candidate.kind;
      made.places = plan.places;
      for (size_t j = 0; j < plan.places; ++j) {
        made.rows[j] = plan.rows[j] - plan.rows[0];
        made.columns[j] = plan.columns[j];
        // Tells find_tokens to compute token hashes for this column; without it find_shape would
        // read stale ones.
        columns_[plan.columns[j]].hashed = true;
      }
      made.number = static_cast<uint32_t>(shapes_.size());
      made.seed = TupleHash::seed(made.number);
      shapes_.push_back(std::move(made));
      shape = shapes_.end() - 1;
    }
    // Stored as an index, because shapes_ may still grow and move.
    plan.shape = static_cast<uint32_t>(shape - shapes_.begin());
    plan.cell = static_cast<uint32_t>(shape->templates.size());
    shape->templates.push_back(static_cast<uint32_t>(candidate.index));
  }

  for (size_t w = 0; w < row_columns.size(); ++w) {
    if (column_of[w] == kNoFeature) continue;
    Column& read = columns_[column_of[w]];
    const std::vector<std::string_view>& list = words[w].words();
    // The interner's ids go in as base ids, so a token looked up in a sentence gets the same
    // number that the tuples were built with.
    std::vector<ModelFeature> vocabulary(list.size());
    for (uint32_t id = 0; id < list.size(); ++id) {
      vocabulary[id] = {std::string(list[id]), id};
    }
    if (!read.vocabulary.build(vocabulary, error)) return false;
    // These texts stand for rows outside the sentence, "_B-1" for the one just before the first.
    // They are looked up and not interned, so the vocabulary built above stays complete.
    for (int k = 1; k <= FeatureTemplates::kMaxRowOffset; ++k) {
      read.before_ids[k] = words[w].find("_B-" + std::to_string(k));
      read.after_ids[k] = words[w].find("_B+" + std::to_string(k));
    }
    // The extra row at the end is for unknown tokens. With 3 tokens and 2 templates there are 4
    // rows of 4 floats, 16 in all.
    if (read.singles > 0) {
      read.dense.assign((list.size() + 1) * read.singles * 2, 0.0f);
    }
  }

  // Cells of plans that keep base ids start out empty.
  const float no_feature[2] = {id_bits(kNoFeature), 0.0f};
  // Gathered per shape first, because a table's build replaces its contents and so needs the
  // entries of all its templates at once.
  std::vector<std::vector<TupleEntry>> shape_entries(shapes_.size());
  for (Candidate& candidate : candidates) {
    const Plan& plan = *candidate.plan;
    if (candidate.dropped || plan.mode == Plan::Mode::kConstant) continue;
    if (plan.mode == Plan::Mode::kDense) {
      Column& read = columns_[plan.columns[0]];
      float* cells = read.dense.mutable_data() + 2 * plan.cell;
      const size_t row_size = 2 * read.singles;
      if (!plan.inline_weights) {
        // Marks this template's cell in every row, the unknown token's included. Left at zero
        // bits, a cell would read as base id 0. Inline weights need no mark, as zeros already mean
        // no weight.
        for (size_t at = 0; at < read.dense.size(); at += row_size) {
          cells[at] = no_feature[0];
        }
      }
      std::vector<bool> filled(read.dense.size() / row_size, false);
      for (const TupleEntry& entry : candidate.entries) {
        // Two entries with one token would overwrite each other's cell.
        if (filled[entry.key.token(0)]) {
          *error = "a feature string appears twice";
          return false;
        }
        filled[entry.key.token(0)] = true;
        float* cell = cells + entry.key.token(0) * row_size;
        cell[0] = entry.payload[0];
        cell[1] = entry.payload[1];
      }
    } else {
      const Shape& shape = shapes_[plan.shape];
      std::vector<TupleEntry>& list = shape_entries[plan.shape];
      for (TupleEntry entry : candidate.entries) {
        entry.key.set_number(shape.number);
        // find_shape must build the hash in just this way, from the seed and then place by place,
        // or its lookups miss.
        entry.hash = shape.seed;
        for (size_t j = 0; j < shape.places; ++j) {
          entry.hash = TupleHash::add_token(
              entry.hash, TupleHash::token_hash(entry.key.token(j)),
              static_cast<int>(j));
        }
        entry.cell = plan.cell;
        list.push_back(entry);
      }
    }
    candidate.entries = std::vector<TupleEntry>();
  }
  for (size_t k = 0; k < shapes_.size(); ++k) {
    Shape& shape = shapes_[k];
    float empty[TupleTable<10>::kCells * 2];
    for (size_t c = 0; c < shape.templates.size(); ++c) {
      const bool inline_weights =
          plans(shape.kind)[shape.templates[c]].inline_weights;
      // Fills the cell of a template that lacks a tuple which another template of the shape has.
      empty[2 * c] = inline_weights ? 0.0f : no_feature[0];
      empty[2 * c + 1] = 0.0f;
    }
    // A new slot copies the whole array, so the cells no template owns need a value too.
    for (size_t c = shape.templates.size(); c < TupleTable<10>::kCells; ++c) {
      empty[2 * c] = empty[2 * c + 1] = 0.0f;
    }
    // A single template fits the 32-byte slots and several take the 64-byte ones.
    // FeatureFinder::find chooses the table by the same count, so the two tests must agree.
    const bool built = shape.templates.size() == 1
                           ? shape.narrow.build(shape_entries[k], empty, error)
                           : shape.wide.build(shape_entries[k], empty, error);
    if (!built) return false;
    shape_entries[k] = std::vector<TupleEntry>();
  }
  return true;
}

// Produces one weight pointer per template and position. The pointers lead into `weights`, into
// the lookup's zeros or into its tables, so both must outlive the results. find_tokens has to run
// first, as the dense and shape lookups read the arrays it fills.
void FeatureFinder::find(const FeatureLookup& lookup, const SentenceRows& rows,
                         bool bigrams, const float* weights) {
  using Mode = FeatureLookup::Plan::Mode;
  const std::vector<FeatureLookup::Plan>& unigrams =
      lookup.plans(TemplateKind::kUnigram);
  const std::vector<FeatureLookup::Plan>& bigram_plans =
      lookup.plans(TemplateKind::kBigram);
  const size_t bigram_count = bigrams ? bigram_plans.size() : 0;
  length_ = rows.size();
  unigrams_ = unigrams.size();
  find_tokens(lookup, rows);
  grow(&weights_, (unigrams_ + bigram_count) * length_);
  // Tuples may be anchored up to kEdgeRows before or after the sentence, hence the room at both
  // ends.
  grow(&hashes_, length_ + 2 * kEdgeRows);
  grow(&payloads_, length_ + 2 * kEdgeRows);
  // Template by template (shape by shape), each over the whole sentence: a
  // plan is read once, and the lookups overlap.
  for (size_t t = 0; t < unigrams_; ++t) {
    // Tuple plans are served through their shapes in the last loop.
    if (unigrams[t].mode == Mode::kTuple) continue;
    find_template(lookup, TemplateKind::kUnigram, t, rows, 0, weights);
  }
  for (size_t t = 0; t < bigram_count; ++t) {
    if (bigram_plans[t].mode == Mode::kTuple) continue;
    find_template(lookup, TemplateKind::kBigram, t, rows, 1, weights);
  }
  for (const FeatureLookup::Shape& shape : lookup.shapes()) {
    if (shape.kind == TemplateKind::kBigram && !bigrams) continue;
    const bool wide = shape.templates.size() > 1;
    // Makes the number of places a template argument, so the loops over places in find_shape have
    // a bound fixed at compile time.
    switch (shape.places) {
#define LUMETH_FIND_SHAPE(places)                                         \
  case places:                                                            \
    if (wide) {                                                           \
      find_shape<places>(lookup, shape, shape.wide, weights);             \
    } else {                                                              \
      find_shape<places>(lookup, shape, shape.narrow, weights);           \
    }                                                                     \
    break;
      LUMETH_FIND_SHAPE(1)
      LUMETH_FIND_SHAPE(2)
      LUMETH_FIND_SHAPE(3)
      LUMETH_FIND_SHAPE(4)
      LUMETH_FIND_SHAPE(5)
#undef LUMETH_FIND_SHAPE
    }
  }
}

// Vocabularies up to this many tokens (some 128 KB of slots) stay in the
// cache between sentences.
constexpr size_t kCachedVocabulary = 2048;

// Turns the tokens of each column into vocabulary ids. Each column owns stride_ entries, in which
// sentence row i is at kEdgeRows + i, so that a macro reaching past either end reads an edge id
// without a bounds test. Dense row offsets and token hashes are then derived from the ids.
void FeatureFinder::find_tokens(const FeatureLookup& lookup,
                                const SentenceRows& rows) {
  const std::vector<FeatureLookup::Column>& columns = lookup.columns();
  const size_t n = rows.size();
  stride_ = n + 2 * kEdgeRows;
  grow(&token_ids_, columns.size() * stride_);
  grow(&token_hashes_, columns.size() * stride_);
  grow(&dense_rows_, columns.size() * stride_);
  grow(&hashes_, stride_);
  for (size_t c = 0; c < columns.size(); ++c) {
    const FeatureLookup::Column& column = columns[c];
    uint32_t* ids = token_ids_.data() + c * stride_ + kEdgeRows;
    for (size_t k = 1; k <= kEdgeRows; ++k) {
      *(ids - k) = column.before_ids[k];
      // For n = 3 and k = 1 this is ids[3], the row just after the last.
      ids[n - 1 + k] = column.after_ids[k];
    }
    // A token the rows say repeats the row before's takes its id. In a
    // vocabulary too large for the cache every other token is hashed and
    // prefetched first, so that the misses overlap instead of following
    // one another.
    const uint8_t repeat_bit =
        column.column < 8 ? static_cast<uint8_t>(1u << column.column) : 0;
    uint64_t* hashes = hashes_.data();
    const bool prefetch = column.vocabulary.size() > kCachedVocabulary;
    for (size_t i = 0; i < n && prefetch; ++i) {
      if ((rows.repeats(i) & repeat_bit) != 0) continue;
      hashes[i] = FeatureIndex::hash_bytes(rows.token(i, column.column));
      column.vocabulary.prefetch(hashes[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      if ((rows.repeats(i) & repeat_bit) != 0) {
        // Relies on row 0 not being marked as a repeat, since ids[-1] is the edge id.
        ids[i] = ids[i - 1];
        continue;
      }
      const std::string_view token = rows.token(i, column.column);
      const int64_t id = prefetch ? column.vocabulary.find(token, hashes[i])
                                  : column.vocabulary.find(token);
      ids[i] = id < 0 ? FeatureLookup::kUnknownToken : static_cast<uint32_t>(id);
    }
    // Back to the start of the stride, so that the loops below cover the edge rows too.
    ids -= kEdgeRows;
    if (column.singles > 0) {
      uint32_t* dense_rows = dense_rows_.data() + c * stride_;
      const uint32_t row_size = 2 * column.singles;
      // The last dense row belongs to unknown tokens. Offsets are stored already multiplied: with
      // 4 rows of 4 floats, token 2 gives 8 and an unknown token 12.
      const uint32_t unknown =
          static_cast<uint32_t>(column.dense.size() / row_size - 1);
      for (size_t p = 0; p < stride_; ++p) {
        const uint32_t id = ids[p];
        dense_rows[p] =
            (id == FeatureLookup::kUnknownToken ? unknown : id) * row_size;
      }
    }
    if (column.hashed) {
      uint64_t* hashes = token_hashes_.data() + c * stride_;
      for (size_t p = 0; p < stride_; ++p) {
        // Unknown tokens are hashed as well; find_shape skips the table lookup for their tuples.
        hashes[p] = TupleHash::token_hash(ids[p]);
      }
    }
  }
}

// Looks up each anchored tuple once and lets every template of the shape read its own cell from
// the payload found. kPlaces must equal shape.places, and `table` must be the one the shape was
// built into.
template <int kPlaces, typename Table>
void FeatureFinder::find_shape(const FeatureLookup& lookup,
                               const FeatureLookup::Shape& shape,
                               const Table& table, const float* weights) {
  const float* zeros = lookup.zeros();
  const std::vector<FeatureLookup::Plan>& plans = lookup.plans(shape.kind);
  const long n = static_cast<long>(length_);
  const long begin = shape.kind == TemplateKind::kBigram ? 1 : 0;
  // The template of cell c reads at position i the tuple anchored at row
  // i + (its first macro's row): the anchors from `low` to `high` cover
  // every template.
  long low = n;
  long high = -1 - static_cast<long>(kEdgeRows);
  // For 5 rows and unigram templates whose first macros read rows -2 and 0, low is -2 and high is
  // 4: 7 lookups serve 10 results.
  for (uint32_t t : shape.templates) {
    low = std::min(low, begin + plans[t].rows[0]);
    high = std::max(high, n - 1 + plans[t].rows[0]);
  }
  if (low > high) return;
  const uint32_t* token[kPlaces];
  const uint64_t* token_hash[kPlaces];
  for (int j = 0; j < kPlaces; ++j) {
    // Set so that token[j][a] is the token of macro j for the tuple anchored at row low + a.
    const ptrdiff_t at =
        static_cast<ptrdiff_t>(shape.columns[j] * stride_ + kEdgeRows) +
        shape.rows[j] + low;
    token[j] = token_ids_.data() + at;
    token_hash[j] = token_hashes_.data() + at;
  }
  const size_t anchors = static_cast<size_t>(high - low + 1);
  // Every hash and prefetch first, so that the table's cache misses
  // overlap instead of following one another.
  uint64_t* hashes = hashes_.data();
  for (size_t a = 0; a < anchors; ++a) {
    uint64_t hash = shape.seed;
    for (int j = 0; j < kPlaces; ++j) {
      hash = TupleHash::add_token(hash, token_hash[j][a], j);
    }
    hashes[a] = hash;
    table.prefetch(hash);
  }
  // Cells holding weights (all of a shape's, or none) read an unknown
  // tuple's weights as zeros, without a test per position.
  static const float kNoWeights[FeatureLookup::kShapeCells * 2] = {};
  const bool inline_weights = plans[shape.templates[0]].inline_weights;
  const float* missing = inline_weights ? kNoWeights : nullptr;
  const float** payloads = payloads_.data();
  for (size_t a = 0; a < anchors; ++a) {
    bool known = true;
    uint32_t id[TokenTuple::kMaxTokens] = {};
    for (int j = 0; j < kPlaces; ++j) {
      id[j] = token[j][a];
      known &= id[j] != FeatureLookup::kUnknownToken;
    }
    // A token outside the vocabulary occurs in no stored tuple, so the probe can be left out.
    const float* found =
        known ? table.find(TokenTuple(shape.number, id), hashes[a]) : nullptr;
    payloads[a] = found != nullptr ? found : missing;
  }
  for (size_t c = 0; c < shape.templates.size(); ++c) {
    const uint32_t t = shape.templates[c];
    const FeatureLookup::Plan& plan = plans[t];
    const float** out_t = out(shape.kind, t);
    for (long i = 0; i < begin && i < n; ++i) out_t[i] = zeros;
    // Shifts the payloads so that at[i] belongs to position i: with low = -2 and a first macro on
    // row 0, position 0 reads payloads[2].
    const float** at = payloads + (plan.rows[0] - low);
    if (inline_weights) {
      // Adding the cell's offset also works for a missing tuple, as kNoWeights has two zeros for
      // every cell.
      for (long i = begin; i < n; ++i) out_t[i] = at[i] + 2 * c;
      continue;
    }
    for (long i = begin; i < n; ++i) {
      const uint32_t id =
          at[i] == nullptr ? FeatureLookup::kNoFeature : id_of_bits(at[i][2 * c]);
      if (id == FeatureLookup::kNoFeature) {
        out_t[i] = zeros;
      } else {
        out_t[i] = weights + id;
        __builtin_prefetch(out_t[i]);
      }
    }
  }
}

// Serves one template outside the shapes: a constant has the same answer everywhere, a dense plan
// reads its column's table, and any other plan expands the feature string and searches the string
// index. Positions before `begin` get zeros.
void FeatureFinder::find_template(const FeatureLookup& lookup,
                                  TemplateKind kind, size_t index,
                                  const SentenceRows& rows, size_t begin,
                                  const float* weights) {
  using Mode = FeatureLookup::Plan::Mode;
  const FeatureLookup::Plan& plan = lookup.plans(kind)[index];
  const float* zeros = lookup.zeros();
  const size_t n = length_;
  const float** out_t = out(kind, index);
  for (size_t i = 0; i < begin && i < n; ++i) out_t[i] = zeros;
  if (plan.mode == Mode::kConstant) {
    const float* found = plan.base_id == FeatureLookup::kNoFeature
                             ? zeros
                             : weights + plan.base_id;
    for (size_t i = begin; i < n; ++i) out_t[i] = found;
    return;
  }
  if (plan.mode == Mode::kDense) {
    const FeatureLookup::Column& column = lookup.columns()[plan.columns[0]];
    // Adding a row offset to this gives the template's cell: with 2 templates on the column, cell
    // 1 and token 2, the float is 2 + 8 = 10.
    const float* cells = column.dense.data() + 2 * plan.cell;
    const uint32_t* rows_at =
        dense_rows_.data() +
        (static_cast<ptrdiff_t>(plan.columns[0] * stride_ + kEdgeRows) +
         plan.rows[0]);
    if (plan.inline_weights) {
      for (size_t i = begin; i < n; ++i) out_t[i] = cells + rows_at[i];
      return;
    }
    for (size_t i = begin; i < n; ++i) {
      const uint32_t id = id_of_bits(cells[rows_at[i]]);
      out_t[i] = id == FeatureLookup::kNoFeature ? zeros : weights + id;
    }
    return;
  }
  const FeatureIndex& strings = lookup.strings();
  for (size_t i = begin; i < n; ++i) {
    size_t length = 0;
    // Set first, so that a string the model does not know leaves a pointer to zeros.
    out_t[i] = zeros;
    // Cannot fail once the rows have the columns the templates read.
    if (lookup.templates().expand_at(kind, index, rows, i, 0, &key_,
                                     &length)) {
      const int64_t id = strings.find(std::string_view(key_.data(), length));
      if (id >= 0) out_t[i] = weights + id;
    }
  }
}

}  // namespace lumeth
