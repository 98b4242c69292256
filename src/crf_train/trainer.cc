/*
 * Runs a training job from template text and rows of data to model files on disk. Options and
 * templates are checked and the output files opened first, so that such faults show before the
 * long work; then the rows are gathered into training data, the chosen optimiser computes the
 * weights, and the result is written and committed. The optimisers number the weights in their own
 * way, so the trained values are copied into the model's numbering before the optional pruning.
 * Errors come back as false with a message, while progress goes to the log if there is one.
 */
#include "crf_train/trainer.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "crf/feature_template.h"
#include "crf_train/model_writer.h"

namespace lumeth {
namespace {

// Folds only the ASCII letters, so the result doesn't depend on the locale; other bytes must match
// exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string fixed5(double value) {
  // A very large value is cut to 63 characters rather than written past the buffer.
  char text[64];
  std::snprintf(text, sizeof(text), "%.5f", value);
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void log_done(std::ostream* log, std::chrono::steady_clock::time_point start) {
  if (!log) return;
  char text[64];
  std::snprintf(text, sizeof(text), "Done!%.2f s\n\n", seconds_since(start));
  *log << text << std::flush;
}

}  // namespace

// Plain "CRF" means the L2 variant. On an unknown name `algorithm` is left untouched, so a default
// set by the caller survives.
bool parse_algorithm(std::string_view name, Algorithm* algorithm) {
  if (equals_ignoring_case(name, "CRF") || equals_ignoring_case(name, "CRF-L2")) {
    *algorithm = Algorithm::kCrfL2;
  } else if (equals_ignoring_case(name, "CRF-L1")) {
    *algorithm = Algorithm::kCrfL1;
  } else if (equals_ignoring_case(name, "MIRA")) {
    *algorithm = Algorithm::kMira;
  } else {
    return false;
  }
  return true;
}

// These names are for display: they have an underscore where parse_algorithm expects a hyphen, so
// "CRF_L2" can't be parsed back.
const char* algorithm_name(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kCrfL2: return "CRF_L2";
    case Algorithm::kCrfL1: return "CRF_L1";
    case Algorithm::kMira: return "MIRA";
  }
  return "?";
}

// Reports only the first fault found. A comparison with NaN is false, so !(x > 0) catches it where
// x <= 0 would let it through.
bool check_train_options(const TrainOptions& o, std::string* error) {
  // Written so that NaN fails too.
  if (!(o.cost > 0) || o.cost == std::numeric_limits<double>::infinity()) {
    *error = "C must be a positive number";
  } else if (!(o.eta > 0) || o.eta == std::numeric_limits<double>::infinity()) {
    *error = "eta must be a positive number";
  } else if (o.min_freq < 0) {
    *error = "freq must be >= 0";
  } else if (o.max_iterations < 1) {
    *error = "maxiter must be >= 1";
  } else if (o.threads < 0) {
    *error = "thread must be >= 0";
  } else if (o.shrinking_size < 1) {
    *error = "shrinking-size must be >= 1";
  } else {
    return true;
  }
  return false;
}

bool train_model(const TrainingData& data, const TrainOptions& options, Model* model,
                 std::string* error) {
  if (!check_train_options(options, error)) return false;
  int threads = options.threads;
  // hardware_concurrency() may return 0 when the count is unknown, hence the lower limit of 1.
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (options.algorithm == Algorithm::kMira) {
    // The note appears only when several threads were asked for by number; with 0 the single
    // thread is chosen silently.
    if (threads > 1 && options.threads > 1 && options.log) {
      *options.log << "MIRA runs on one thread; -p " << options.threads << " is ignored\n";
    }
    threads = 1;
  }
  if (options.log) {
    std::ostream& log = *options.log;
    log << "Number of sentences: " << data.num_sentences() << "\n"
        << "Number of features:  " << data.max_id << "\n"
        << "Number of thread(s): " << threads << "\n"
        << "Freq:                " << options.min_freq << "\n"
        << "eta:                 " << fixed5(options.eta) << "\n"
        << "C:                   " << fixed5(options.cost) << "\n"
        << "shrinking size:      " << options.shrinking_size << "\n"
        << std::flush;
  }
  // The optimisers get a copy of the options in which the thread count is already resolved, so
  // they never see the 0 that stands for automatic.
  TrainOptions run = options;
  run.threads = threads;
  std::vector<double> weights;
  bool ok = options.algorithm == Algorithm::kMira
                ? train_mira_weights(data, run, &weights, error)
                : train_crf_weights(data, run, &weights, error);
  if (!ok) return false;

  model->version = kModelVersion;
  model->cost_factor = 1.0;
  model->xsize = static_cast<uint32_t>(data.xsize);
  model->labels = data.labels;
  model->templates = data.templates;
  model->features.clear();
  model->features.reserve(data.features.size());
  // The model gets as many weights as were trained, only arranged differently; the loop below
  // fills them block by block.
  model->weights.assign(weights.size(), 0.0);
  const size_t y = data.num_labels();
  for (const TrainingFeature& f : data.features) {
    model->features.push_back(ModelFeature{std::string(f.text), f.base_id});
    // Moves a feature's whole block from its training position, weight_id, to its place in the
    // model, base_id. The order inside a block stays the same, as it is given by the label or the
    // label pair.
    const size_t width = feature_span(f.text, y);
    std::copy(weights.begin() + f.weight_id, weights.begin() + f.weight_id + width,
              model->weights.begin() + f.base_id);
  }
  // Pruning has to come after the copy, because it works on base ids and changes them.
  if (options.prune_zero) {
    const size_t before = model->features.size();
    prune_zero_features(model);
    if (options.log) {
      *options.log << "Features kept (not all zero): " << model->features.size() << " of "
                   << before << ", " << model->max_id() << " weights\n"
                   << std::flush;
    }
  }
  return true;
}

// Drops each feature whose weights are all zero and closes the gaps in the weight array. With two
// labels, if unigram blocks at 0, 2 and 4 lose the middle one, the block at 4 moves to 2.
void prune_zero_features(Model* model) {
  const size_t y = model->labels.size();
  std::vector<ModelFeature> kept;
  for (ModelFeature& f : model->features) {
    const auto first = model->weights.begin() + f.base_id;
    const auto last = first + static_cast<std::ptrdiff_t>(feature_span(f.key, y));
    // One nonzero weight keeps the entire block, since a feature has a single base id for all of
    // its labels. Negative zero counts as zero here.
    if (std::any_of(first, last, [](double w) { return w != 0.0; })) {
      // Moving the key out leaves an empty shell in model->features, which is replaced as a whole
      // at the end.
      kept.push_back(std::move(f));
    }
  }
  // New base ids in the order of the old ones, so the weights keep their
  // relative layout.
  std::sort(kept.begin(), kept.end(), [](const ModelFeature& a, const ModelFeature& b) {
    return a.base_id < b.base_id;
  });
  std::vector<double> weights;
  for (ModelFeature& f : kept) {
    // The old base id must be read before the next line overwrites it. The old weights stay
    // untouched until each kept block has been copied.
    const auto first = model->weights.begin() + f.base_id;
    f.base_id = static_cast<uint32_t>(weights.size());
    weights.insert(weights.end(), first,
                   first + static_cast<std::ptrdiff_t>(feature_span(f.key, y)));
  }
  model->features = std::move(kept);
  model->weights = std::move(weights);
}

// Yields the text once and then reports the end by returning false without an error message. It
// holds only a view, so the text must stay alive until the first call. The flag belongs to the
// function object, so a copy made before that call yields the text again.
TextSource text_source(std::string_view text) {
  bool given = false;
  return [text, given](std::string* piece, std::string*) mutable {
    if (given) return false;
    given = true;
    piece->assign(text);
    return true;
  };
}

bool train(const TrainOptions& options, std::string_view template_text,
           const TextSource& rows, const std::string& model_path,
           const std::string& text_model_path, std::string* error) {
  // train_model checks the options again for callers that start there; checking here as well stops
  // a bad option before any file is opened.
  if (!check_train_options(options, error)) return false;
  FeatureTemplates templates;
  std::string message;
  if (!templates.parse(template_text, &message)) {
    *error = options.template_name + ": " + message;
    return false;
  }
  if (templates.unigram_count() + templates.bigram_count() == 0) {
    *error = options.template_name + ": no feature template (lines starting with U or B)";
    return false;
  }
  if (options.log) {
    for (size_t line : templates.ignored_lines()) {
      *options.log << options.template_name << ":" << line
                   << ": line ignored: a template starts with U or B\n";
    }
  }

  std::vector<std::string_view> kept_features;
  // Restricts training to the features of an existing model. Its template lines must be the same
  // and in the same order, as the feature strings to be kept were made from them.
  if (options.features_of) {
    const Model& source = *options.features_of;
    if (source.templates != templates.lines()) {
      *error = options.features_of_name + ": the model's feature templates differ from " +
               options.template_name + "'s";
      return false;
    }
    kept_features.reserve(source.features.size());
    // These are views into the source model's keys, so that model has to outlive the builder.
    for (const ModelFeature& f : source.features) kept_features.push_back(f.key);
  }

  // Find out about an unwritable output before the long part.
  AtomicFile binary_file;
  // Opened now but committed only at the very end, so a failure in between doesn't replace
  // existing models.
  AtomicFile text_file;
  if (!binary_file.open(model_path, error)) return false;
  if (!text_model_path.empty() && !text_file.open(text_model_path, error)) return false;

  auto start = std::chrono::steady_clock::now();
  if (options.log) *options.log << "reading training data: " << std::flush;
  TrainingData data;
  {
    // The builder lives in its own block so that its memory is released before the trim below.
    TrainingDataBuilder builder(templates, template_text, options.template_name,
                                options.rows_name);
    if (options.keep_rows_with_nul) builder.keep_rows_with_nul();
    // Reading takes a second thread when training may use one.
    int threads = options.threads;
    if (threads == 0) threads = static_cast<int>(std::thread::hardware_concurrency());
    builder.set_threads(threads);
    if (options.features_of) builder.keep_only(std::move(kept_features));
    std::string piece;
    std::string read_error;
    // The source returns false both at its end and on failure; only a non-empty read_error tells
    // the two apart, which is why it is looked at after the loop.
    while (rows(&piece, &read_error)) {
      if (!builder.add_text(piece, error)) {
        // Ends the "reading training data" line, so that whatever is printed next starts on a line
        // of its own.
        if (options.log) *options.log << "\n" << std::flush;
        return false;
      }
    }
    if (!read_error.empty()) {
      if (options.log) *options.log << "\n" << std::flush;
      *error = read_error;
      return false;
    }
    // The frequency limit can be applied only now, when all rows have been counted.
    if (!builder.finish(options.min_freq, &data, error)) {
      if (options.log) *options.log << "\n" << std::flush;
      return false;
    }
  }
  // Reading freed far more than training will use again (the dictionary,
  // the batches), partly in the interning thread's own arena, which glibc
  // keeps: hand it back before the optimiser's arrays add to the peak.
  malloc_trim(0);
  if (options.log) *options.log << "\n";
  log_done(options.log, start);
  if (options.features_of) {
    // The labels are known only once the data has been read, so this check can't stand next to the
    // one for the templates. The order of the labels matters too.
    if (options.features_of->labels != data.labels) {
      *error = options.features_of_name + ": the model's labels differ from those of " +
               options.rows_name;
      return false;
    }
    if (options.log) {
      *options.log << "Features kept from " << options.features_of_name << ": "
                   << data.features.size() << " of " << options.features_of->features.size()
                   << "\n";
    }
  }

  // The clock starts afresh: the second "Done!" covers training and writing, without the reading.
  start = std::chrono::steady_clock::now();
  Model model;
  if (!train_model(data, options, &model, error)) return false;
  // The model has its own copies of the feature strings, so the data can be freed before the
  // writers build their key list and trie.
  data = TrainingData();  // the model holds what is needed from here on

  auto sink = [](AtomicFile* file) {
    return [file](std::string_view bytes, std::string* message) {
      return file->write(bytes, message);
    };
  };
  // Both models are written in full before either file is committed.
  if (!write_binary_model(model, sink(&binary_file), error)) return false;
  if (!text_model_path.empty() && !write_text_model(model, sink(&text_file), error)) {
    return false;
  }
  if (!binary_file.commit(error)) return false;
  if (!text_model_path.empty() && !text_file.commit(error)) return false;
  if (options.log) *options.log << "\n";
  log_done(options.log, start);
  return true;
}

}  // namespace lumeth
