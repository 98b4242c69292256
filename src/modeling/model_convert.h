// Deriving a model for another text encoding: every string of the model
// converted, the feature index rebuilt, the weights kept.
#pragma once
#include <cstddef>
#include <string>

#include "common/encoding.h"
#include "crf/model.h"

namespace lumeth {

struct ConvertReport {
  size_t features = 0;       // features of the converted model
  size_t unconvertible = 0;  // left out: no form in the target encoding
  size_t collisions = 0;     // left out: same converted string as an earlier one
};

// Fills `out` with `in` whose labels, templates and feature strings are
// converted from `from` to `to` (lumeth::transcode). A feature string that
// does not convert can never match text in `to` and is left out; one that
// converts to the string of an earlier feature (in base id order) is left
// out too. The kept features get compact base ids in their old order and
// carry their weights unchanged. Fails, with a message, when a label or a
// template does not convert or the result does not pass check_model().
bool convert_model(const Model& in, Encoding from, Encoding to, Model* out,
                   ConvertReport* report, std::string* error);

}  // namespace lumeth
