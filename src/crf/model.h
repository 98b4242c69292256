// The in-memory CRF model: everything a binary or text model file holds,
// filled by the model readers and by the trainer, read by the writers and
// the tagger.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth {

// The model format number the files carry; versions 100 to 199 are read.
constexpr uint32_t kModelVersion = 100;

// One entry of the feature dictionary: a feature string and the first of
// the weight slots it owns.
struct ModelFeature {
  std::string key;
  uint32_t base_id = 0;
};

struct Model {
  uint32_t version = kModelVersion;
  // Stored in files (always 1 from training); the tagger's own -c replaces
  // it at tagging time.
  double cost_factor = 1.0;
  // Feature columns a row must have to be tagged.
  uint32_t xsize = 0;
  // Label strings in label-index order (byte order when trained).
  std::vector<std::string> labels;
  // Unigram template lines in file order, then bigram template lines.
  std::vector<std::string> templates;
  // Feature string -> base id, in any order; the writers sort it. A
  // unigram feature ("U...") owns labels.size() slots from its base id, any
  // other feature labels.size() squared slots.
  std::vector<ModelFeature> features;
  // All weights, index 0 .. max_id() - 1.
  std::vector<double> weights;

  size_t max_id() const { return weights.size(); }
};

// Number of weight slots the feature `key` owns with `label_count` labels.
inline size_t feature_span(std::string_view key, size_t label_count) {
  bool unigram = !key.empty() && key[0] == 'U';
  return unigram ? label_count : label_count * label_count;
}

// Sorts `features` by the bytes of their keys (unsigned, shorter first when
// one is a prefix of the other): the order both file formats keep.
void sort_features(std::vector<ModelFeature>* features);

// Checks what a tagger and the writers rely on: at least one label, no
// empty label or label with a NUL or line break, templates that parse and
// use no column at or beyond xsize, and every feature's slots inside the
// weights (no key empty or with a NUL). Returns false with a message
// otherwise.
bool check_model(const Model& model, std::string* error);

}  // namespace lumeth
