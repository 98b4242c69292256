// L-BFGS (CRF-L2) and OWL-QN (CRF-L1) over the CRF objective, by liblbfgs.
#include <lbfgs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "crf_train/crf_objective.h"
#include "crf_train/trainer.h"

namespace lumeth {
namespace {

// Frees liblbfgs's aligned buffer.
struct LbfgsBuffer {
  explicit LbfgsBuffer(int n) : data(lbfgs_malloc(n)) {}
  ~LbfgsBuffer() { lbfgs_free(data); }
  LbfgsBuffer(const LbfgsBuffer&) = delete;
  LbfgsBuffer& operator=(const LbfgsBuffer&) = delete;
  lbfgsfloatval_t* data;
};

class CrfRun {
 public:
  CrfRun(const TrainingData& data, const TrainOptions& options, int threads)
      : data_(data), options_(options), objective_(data, threads) {}

  static lbfgsfloatval_t evaluate(void* instance, const lbfgsfloatval_t* x,
                                  lbfgsfloatval_t* g, const int n,
                                  const lbfgsfloatval_t /*step*/) {
    return static_cast<CrfRun*>(instance)->evaluate(x, g, n);
  }

  static int progress(void* instance, const lbfgsfloatval_t*, const lbfgsfloatval_t*,
                      const lbfgsfloatval_t, const lbfgsfloatval_t,
                      const lbfgsfloatval_t, const lbfgsfloatval_t, int, int, int) {
    CrfRun* run = static_cast<CrfRun*>(instance);
    ++run->iterations_;
    return run->stop_ ? 1 : 0;
  }

  int iterations() const { return iterations_; }
  bool stopped() const { return stop_; }

 private:
  lbfgsfloatval_t evaluate(const lbfgsfloatval_t* x, lbfgsfloatval_t* g, int n) {
    TagErrors errors;
    const bool l1 = options_.algorithm == Algorithm::kCrfL1;
    const double inverse_c = 1.0 / options_.cost;
    // With L2 the objective adds the penalty and its gradient itself.
    double loss = objective_.evaluate(x, g, &errors, l1 ? 0.0 : inverse_c);
    double penalty = 0;
    size_t active = static_cast<size_t>(n);
    if (l1) {
      // OWL-QN adds the |w| / C term and its subgradient itself.
      active = 0;
      for (int k = 0; k < n; ++k) {
        penalty += std::fabs(x[k]);
        active += x[k] != 0;
      }
      penalty *= inverse_c;
    }
    const double objective = l1 ? loss + penalty : loss;
    double diff = 1;
    if (evaluations_ > 0) {
      diff = previous_ != 0 ? std::fabs(previous_ - objective) / std::fabs(previous_)
                            : (objective == previous_ ? 0 : 1);
    }
    previous_ = objective;
    small_changes_ = diff < options_.eta ? small_changes_ + 1 : 0;
    if (options_.log) {
      char line[256];
      std::snprintf(line, sizeof(line),
                    "iter=%llu terr=%.5f serr=%.5f act=%zu obj=%.5f diff=%.5f\n",
                    static_cast<unsigned long long>(evaluations_),
                    static_cast<double>(errors.wrong_labels) /
                        static_cast<double>(std::max<size_t>(1, data_.num_positions())),
                    static_cast<double>(errors.wrong_sentences) /
                        static_cast<double>(std::max<size_t>(1, data_.num_sentences())),
                    active, objective, diff);
      *options_.log << line << std::flush;
    }
    ++evaluations_;
    // liblbfgs cannot be stopped from here; progress() stops it once the
    // current line search has found its point.
    if (small_changes_ >= 3 ||
        evaluations_ >= static_cast<uint64_t>(options_.max_iterations)) {
      stop_ = true;
    }
    return loss;
  }

  const TrainingData& data_;
  const TrainOptions& options_;
  CrfObjective objective_;
  uint64_t evaluations_ = 0;
  double previous_ = 0;
  int small_changes_ = 0;
  int iterations_ = 0;
  bool stop_ = false;
};

bool is_line_search_trouble(int status) {
  switch (status) {
    case LBFGSERR_ROUNDING_ERROR:
    case LBFGSERR_MINIMUMSTEP:
    case LBFGSERR_MAXIMUMSTEP:
    case LBFGSERR_MAXIMUMLINESEARCH:
    case LBFGSERR_WIDTHTOOSMALL:
    case LBFGSERR_INCREASEGRADIENT:
    case LBFGSERR_OUTOFINTERVAL:
    case LBFGSERR_INCORRECT_TMINMAX:
    case LBFGSERR_INVALIDPARAMETERS:
      return true;
    default:
      return false;
  }
}

const char* status_text(int status) {
  switch (status) {
    case LBFGSERR_ROUNDING_ERROR: return "rounding errors prevent further progress";
    case LBFGSERR_MINIMUMSTEP: return "the line search step became too small";
    case LBFGSERR_MAXIMUMSTEP: return "the line search step became too large";
    case LBFGSERR_MAXIMUMLINESEARCH: return "the line search reached its maximum number of trials";
    case LBFGSERR_WIDTHTOOSMALL: return "the line search interval became too small";
    case LBFGSERR_INCREASEGRADIENT: return "the search direction does not descend";
    case LBFGSERR_OUTOFINTERVAL: return "the line search step left its interval";
    case LBFGSERR_INCORRECT_TMINMAX: return "the line search interval is inconsistent";
    case LBFGSERR_INVALIDPARAMETERS: return "the line search met invalid values";
    case LBFGSERR_OUTOFMEMORY: return "out of memory";
    default: return "unexpected optimiser status";
  }
}

}  // namespace

bool train_crf_weights(const TrainingData& data, const TrainOptions& options,
                       std::vector<double>* weights, std::string* error) {
  if (!check_train_options(options, error)) return false;
  if (data.max_id == 0 || data.max_id > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    *error = "training data has no usable feature count";
    return false;
  }
  int threads = options.threads;
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int n = static_cast<int>(data.max_id);

  LbfgsBuffer x(n);
  if (x.data == nullptr) {
    *error = "out of memory for " + std::to_string(n) + " weights";
    return false;
  }
  std::fill(x.data, x.data + n, 0.0);

  lbfgs_parameter_t param;
  lbfgs_parameter_init(&param);
  // Eight corrections instead of the customary five: fewer evaluations to
  // the same stop at the same held-out accuracy, for 2 * 3 * max_id more
  // doubles. On 10,817 lines of the corpus, 5 / 10 / 20 corrections took
  // 193 / 156 / 119 evaluations, but from ten on the history outweighs the
  // training data in memory.
  param.m = 8;
  // Gradient-norm convergence is a success; the usual stop is the
  // objective-change rule applied in CrfRun.
  param.epsilon = 1e-7;
  param.max_iterations = 0;
  param.ftol = 1e-4;
  param.gtol = 0.9;
  param.xtol = 1e-16;
  param.min_step = 1e-20;
  param.max_step = 1e20;
  if (options.algorithm == Algorithm::kCrfL1) {
    // liblbfgs runs OWL-QN only with its backtracking line search.
    param.linesearch = LBFGS_LINESEARCH_BACKTRACKING;
    param.max_linesearch = 40;
    param.orthantwise_c = 1.0 / options.cost;
    param.orthantwise_start = 0;
    param.orthantwise_end = n;
  } else {
    param.linesearch = LBFGS_LINESEARCH_MORETHUENTE;
    param.max_linesearch = 20;
  }

  CrfRun run(data, options, threads);
  lbfgsfloatval_t fx = 0;
  int status = lbfgs(n, x.data, &fx, &CrfRun::evaluate, &CrfRun::progress, &run, &param);
  const bool finished = status == LBFGS_SUCCESS || status == LBFGS_STOP ||
                        status == LBFGS_ALREADY_MINIMIZED || run.stopped();
  if (!finished) {
    // After a failed line search liblbfgs returns the last accepted point;
    // once any step was taken that point is a usable model.
    if (is_line_search_trouble(status) && run.iterations() > 0) {
      if (options.log) {
        *options.log << "optimisation ended early: " << status_text(status)
                     << "; keeping the last accepted weights\n";
      }
    } else {
      *error = std::string(algorithm_name(options.algorithm)) +
               " optimisation failed: " + status_text(status) + " (liblbfgs status " +
               std::to_string(status) + ")";
      return false;
    }
  }
  weights->assign(x.data, x.data + n);
  return true;
}

}  // namespace lumeth
