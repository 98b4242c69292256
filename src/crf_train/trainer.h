// Training CRF models: options, the optimisers (L-BFGS for CRF-L2, OWL-QN
// for CRF-L1, MIRA) and the whole run from template and rows to model files.
#pragma once
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "crf/model.h"
#include "crf_train/training_data.h"

namespace lumeth {

enum class Algorithm { kCrfL2, kCrfL1, kMira };

// Reads "CRF" and "CRF-L2" (kCrfL2), "CRF-L1" and "MIRA", in any case.
bool parse_algorithm(std::string_view name, Algorithm* algorithm);

// "CRF_L2", "CRF_L1" or "MIRA".
const char* algorithm_name(Algorithm algorithm);

struct TrainOptions {
  Algorithm algorithm = Algorithm::kCrfL2;
  // Features seen fewer times are dropped (0 and 1 keep all).
  int min_freq = 1;
  // C: larger values regularise less (CRF) or allow larger steps (MIRA).
  double cost = 1.0;
  // Stop once the objective changed by less than this share three
  // evaluations in a row.
  double eta = 0.0001;
  // The most objective evaluations (CRF) or passes (MIRA).
  int max_iterations = 100000;
  // Threads for the CRF gradient; 0 means one per CPU. MIRA uses one.
  int threads = 0;
  // MIRA: a sentence right this many passes in a row is no longer visited.
  int shrinking_size = 20;
  // Progress lines go here when set.
  std::ostream* log = nullptr;
  // Rows may hold NUL bytes (see TrainingDataBuilder::keep_rows_with_nul).
  bool keep_rows_with_nul = false;
  // Leave out of the model every feature whose weights are all exactly
  // zero (CRF-L1 zeroes most). Such a feature adds nothing to any score, so
  // the model tags alike and is smaller: its size follows the feature
  // strings. The kept features' weights are renumbered without gaps.
  bool prune_zero = false;
  // When set, only the features this model holds are trained (say those a
  // CRF-L1 run kept), on top of the cut-off; its templates and labels must
  // be the run's. Read by train(); must outlive it.
  const Model* features_of = nullptr;
  std::string features_of_name = "feature model";
  // Names of the inputs in messages.
  std::string template_name = "template";
  std::string rows_name = "training data";
};

// Checks the ranges of the options: C > 0, eta > 0, min_freq >= 0,
// max_iterations >= 1, threads >= 0, shrinking_size >= 1.
bool check_train_options(const TrainOptions& options, std::string* error);

// Trains weights on `data` with the options' algorithm and fills `model`
// (labels, templates, xsize, features, weights), without the all-zero
// features when options.prune_zero is set. Writes progress to options.log. Fails on bad options or when the optimiser fails before
// reaching any point better than the start.
bool train_model(const TrainingData& data, const TrainOptions& options,
                 Model* model, std::string* error);

// Leaves out of `model` every feature whose weights are all exactly zero
// and renumbers the rest's weights without gaps, in their old order. The
// model scores every input as before. `model` must pass check_model().
void prune_zero_features(Model* model);

// Supplies training text: sets `piece` to the next piece (which may cut
// lines anywhere) and returns true; returns false at the end of the text,
// with `error` set when reading failed.
using TextSource = std::function<bool(std::string* piece, std::string* error)>;

// The whole run: parses `template_text`, reads the rows from `rows`, trains
// and writes the binary model to `model_path` and, when `text_model_path`
// is not empty, the text model there. The output files are checked for
// writability before reading starts and appear only when complete. Errors
// name the input and line they concern; an options.features_of model with
// other templates or labels than the run's is an error.
bool train(const TrainOptions& options, std::string_view template_text,
           const TextSource& rows, const std::string& model_path,
           const std::string& text_model_path, std::string* error);

// A TextSource over a whole string, in one piece.
TextSource text_source(std::string_view text);

// The optimisers alone: fill `weights` (data.max_id values, each feature's
// at its weight_id).
// train_crf_weights minimises the CRF objective with L-BFGS (kCrfL2) or
// OWL-QN (kCrfL1); train_mira_weights runs MIRA. Both write progress lines
// to options.log.
bool train_crf_weights(const TrainingData& data, const TrainOptions& options,
                       std::vector<double>* weights, std::string* error);
bool train_mira_weights(const TrainingData& data, const TrainOptions& options,
                        std::vector<double>* weights, std::string* error);

}  // namespace lumeth
