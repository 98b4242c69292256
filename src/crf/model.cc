/*
 * Puts features in key order and tests whether a filled Model is consistent enough to use. The
 * check moves from labels to templates to features, because a feature's span depends on the label
 * count. It stops at the first broken rule, leaving a message in `error`, and never changes the
 * model.
 */
#include "crf/model.h"

#include <algorithm>

#include "crf/feature_template.h"

namespace lumeth {

// Features with equal keys may end up in either order, as std::sort is not stable.
void sort_features(std::vector<ModelFeature>* features) {
  // std::string compares as char_traits<char>, which compares unsigned bytes.
  std::sort(features->begin(), features->end(),
            [](const ModelFeature& a, const ModelFeature& b) {
              return a.key < b.key;
            });
}

bool check_model(const Model& model, std::string* error) {
  if (model.labels.empty()) {
    *error = "model has no labels";
    return false;
  }
  for (const std::string& label : model.labels) {
    if (label.empty() ||
        label.find_first_of(std::string_view("\0\n", 2)) != std::string::npos) {
      *error = "model has an empty or malformed label";
      return false;
    }
  }
  std::string joined;
  for (const std::string& line : model.templates) {
    if (line.empty() || (line[0] != 'U' && line[0] != 'B') ||
        line.find('\n') != std::string::npos) {
      *error = "model has a malformed template \"" + line + "\"";
      return false;
    }
    // All lines are parsed as one text, so the line-break test above keeps one entry from becoming
    // two templates.
    joined += line;
    joined += '\n';
  }
  FeatureTemplates templates;
  std::string message;
  if (!templates.parse(joined, &message)) {
    *error = "model has a bad " + message;
    return false;
  }
  // Negative values are ruled out first, as the cast would turn -1 into 4294967295.
  if (templates.max_column() >= 0 &&
      static_cast<uint32_t>(templates.max_column()) >= model.xsize) {
    *error = "model template uses column " +
             std::to_string(templates.max_column()) + " but xsize is " +
             std::to_string(model.xsize);
    return false;
  }
  const size_t y = model.labels.size();
  for (const ModelFeature& feature : model.features) {
    if (feature.key.empty() || feature.key.find('\0') != std::string::npos) {
      *error = "model has an empty feature string or one with a NUL byte";
      return false;
    }
    size_t span = feature_span(feature.key, y);
    // The subtraction cannot wrap once the first test has passed. With 10 weights and 2 labels, a
    // bigram feature spans 4 slots: base id 6 fits, 7 does not.
    if (feature.base_id > model.max_id() ||
        span > model.max_id() - feature.base_id) {
      *error = "feature \"" + feature.key + "\" (id " +
               std::to_string(feature.base_id) +
               ") lies beyond the weights (maxid " +
               std::to_string(model.max_id()) + ")";
      return false;
    }
  }
  return true;
}

}  // namespace lumeth
