/*
 * Labels and templates are converted first, and one string that fails there ends the conversion; a
 * feature string that fails or repeats just drops that feature. Each kept feature's block of
 * weights is copied to the end of a new, gapless array. The result is built in a local model and
 * moved out after the final check, so a failure leaves `out` as it was, though `report` may hold
 * partial counts.
 */
#include "modeling/model_convert.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "common/transcode.h"

namespace lumeth {

bool convert_model(const Model& in, Encoding from, Encoding to, Model* out,
                   ConvertReport* report, std::string* error) {
  *report = ConvertReport();
  Model model;
  model.version = in.version;
  model.cost_factor = in.cost_factor;
  model.xsize = in.xsize;
  for (const std::string& label : in.labels) {
    std::string converted;
    if (!transcode(label, from, to, &converted)) {
      *error = "the label " + label + " has no form in the target encoding";
      return false;
    }
    model.labels.push_back(std::move(converted));
  }
  for (const std::string& line : in.templates) {
    std::string converted;
    if (!transcode(line, from, to, &converted)) {
      *error = "the template " + line + " has no form in the target encoding";
      return false;
    }
    model.templates.push_back(std::move(converted));
  }

  // Sorting pointers leaves the input untouched; this order decides which of two colliding
  // features is kept.
  std::vector<const ModelFeature*> order;
  order.reserve(in.features.size());
  for (const ModelFeature& feature : in.features) order.push_back(&feature);
  std::sort(order.begin(), order.end(), [](const ModelFeature* a, const ModelFeature* b) {
    return a->base_id < b->base_id;
  });

  const size_t labels = in.labels.size();
  std::unordered_set<std::string> seen;
  seen.reserve(order.size());
  model.features.reserve(order.size());
  model.weights.reserve(in.weights.size());
  std::string converted;
  for (const ModelFeature* feature : order) {
    converted.clear();
    if (!transcode(feature->key, from, to, &converted)) {
      ++report->unconvertible;
      continue;
    }
    if (!seen.insert(converted).second) {
      ++report->collisions;
      continue;
    }
    const size_t span = feature_span(feature->key, labels);
    // A block may end exactly at the array's end: with 12 weights, base id 10 and span 2 pass,
    // while 11 would not.
    if (feature->base_id + span > in.weights.size()) {
      *error = "the feature " + feature->key + " owns weights beyond the model's end";
      return false;
    }
    ModelFeature kept;
    // Taken before the block is appended, so it is the index of the block's first weight.
    kept.base_id = static_cast<uint32_t>(model.weights.size());
    kept.key = converted;
    model.features.push_back(std::move(kept));
    model.weights.insert(model.weights.end(), in.weights.begin() + feature->base_id,
                         in.weights.begin() + feature->base_id + span);
  }
  report->features = model.features.size();
  if (!check_model(model, error)) return false;
  *out = std::move(model);
  return true;
}

}  // namespace lumeth
