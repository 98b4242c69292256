#include "crf_train/crf_objective.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace lumeth {
namespace {

double log_sum_exp(double a, double b) {
  if (a == -std::numeric_limits<double>::infinity()) return b;
  if (b == -std::numeric_limits<double>::infinity()) return a;
  return a > b ? a + std::log1p(std::exp(b - a)) : b + std::log1p(std::exp(a - b));
}

// Forward-backward with per-position scaling: fast, and exact unless the
// scores within one position span more than the double range. Returns
// false in that case, and the caller falls back to the log domain.
bool scaled_marginals(size_t n, size_t y_count, TrainingLattice* lat, double* log_z) {
  const size_t yy = y_count * y_count;
  double* phi = lat->phi.data();
  double* psi = lat->psi.data();
  double* alpha = lat->alpha.data();
  double* beta = lat->beta.data();
  double* scale = lat->scale.data();
  double shift = 0;
  for (size_t i = 0; i < n; ++i) {
    const double* node = lat->node.data() + i * y_count;
    double m = *std::max_element(node, node + y_count);
    for (size_t y = 0; y < y_count; ++y) phi[i * y_count + y] = std::exp(node[y] - m);
    shift += m;
    if (i == 0) continue;
    const double* edge = lat->edge.data() + i * yy;
    double me = *std::max_element(edge, edge + yy);
    for (size_t k = 0; k < yy; ++k) psi[i * yy + k] = std::exp(edge[k] - me);
    shift += me;
  }
  if (!std::isfinite(shift)) return false;

  double log_scale = 0;
  for (size_t i = 0; i < n; ++i) {
    double* a = alpha + i * y_count;
    const double* f = phi + i * y_count;
    if (i == 0) {
      for (size_t y = 0; y < y_count; ++y) a[y] = f[y];
    } else {
      const double* prev = alpha + (i - 1) * y_count;
      const double* t = psi + i * yy;
      for (size_t y = 0; y < y_count; ++y) {
        double sum = 0;
        for (size_t p = 0; p < y_count; ++p) sum += prev[p] * t[p * y_count + y];
        a[y] = sum * f[y];
      }
    }
    double c = 0;
    for (size_t y = 0; y < y_count; ++y) c += a[y];
    if (!(c > std::numeric_limits<double>::min()) || !std::isfinite(c)) return false;
    for (size_t y = 0; y < y_count; ++y) a[y] /= c;
    scale[i] = c;
    log_scale += std::log(c);
  }
  for (size_t y = 0; y < y_count; ++y) beta[(n - 1) * y_count + y] = 1;
  for (size_t i = n - 1; i-- > 0;) {
    double* b = beta + i * y_count;
    const double* next_b = beta + (i + 1) * y_count;
    const double* f = phi + (i + 1) * y_count;
    const double* t = psi + (i + 1) * yy;
    const double c = scale[i + 1];
    for (size_t p = 0; p < y_count; ++p) {
      double sum = 0;
      for (size_t y = 0; y < y_count; ++y) sum += t[p * y_count + y] * f[y] * next_b[y];
      b[p] = sum / c;
    }
  }
  *log_z = shift + log_scale;
  return true;
}

// The same marginals in the log domain: slower, but never overflows.
// Leaves alpha and beta as log values.
void log_marginals(size_t n, size_t y_count, TrainingLattice* lat, double* log_z) {
  const size_t yy = y_count * y_count;
  const double* node = lat->node.data();
  const double* edge = lat->edge.data();
  double* alpha = lat->alpha.data();
  double* beta = lat->beta.data();
  const double kNegInf = -std::numeric_limits<double>::infinity();
  for (size_t y = 0; y < y_count; ++y) alpha[y] = node[y];
  for (size_t i = 1; i < n; ++i) {
    for (size_t y = 0; y < y_count; ++y) {
      double sum = kNegInf;
      for (size_t p = 0; p < y_count; ++p) {
        sum = log_sum_exp(sum, alpha[(i - 1) * y_count + p] + edge[i * yy + p * y_count + y]);
      }
      alpha[i * y_count + y] = sum + node[i * y_count + y];
    }
  }
  for (size_t y = 0; y < y_count; ++y) beta[(n - 1) * y_count + y] = 0;
  for (size_t i = n - 1; i-- > 0;) {
    for (size_t p = 0; p < y_count; ++p) {
      double sum = kNegInf;
      for (size_t y = 0; y < y_count; ++y) {
        sum = log_sum_exp(sum, edge[(i + 1) * yy + p * y_count + y] +
                                   node[(i + 1) * y_count + y] +
                                   beta[(i + 1) * y_count + y]);
      }
      beta[i * y_count + p] = sum;
    }
  }
  double z = kNegInf;
  for (size_t y = 0; y < y_count; ++y) z = log_sum_exp(z, alpha[(n - 1) * y_count + y]);
  *log_z = z;
}

}  // namespace

namespace {

// The hot loops take the label count as a template argument for the common
// small counts, so the compiler unrolls them; kY = 0 reads it at run time.
template <size_t kY>
void score_impl(const TrainingData& data, size_t s, const double* weights, TrainingLattice* lat) {
  const size_t y_count = kY != 0 ? kY : data.num_labels();
  const size_t yy = y_count * y_count;
  const size_t first = data.sentence_begin[s];
  const size_t n = data.sentence_begin[s + 1] - first;
  lat->node.assign(n * y_count, 0.0);
  lat->edge.assign(n * yy, 0.0);
  const uint32_t* unigram_ids = data.unigram_ids.data();
  const uint32_t* bigram_ids = data.bigram_ids.data();
  for (size_t i = 0; i < n; ++i) {
    const size_t pos = first + i;
    double* node = lat->node.data() + i * y_count;
    const uint64_t u_end = data.unigram_begin[pos + 1];
    for (uint64_t k = data.unigram_begin[pos]; k < u_end; ++k) {
      const double* w = weights + unigram_ids[k];
      for (size_t y = 0; y < y_count; ++y) node[y] += w[y];
    }
    double* edge = lat->edge.data() + i * yy;
    const uint64_t b_end = data.bigram_begin[pos + 1];
    for (uint64_t k = data.bigram_begin[pos]; k < b_end; ++k) {
      const double* w = weights + bigram_ids[k];
      for (size_t j = 0; j < yy; ++j) edge[j] += w[j];
    }
  }
}

template <size_t kY>
double loss_impl(const TrainingData& data, size_t s, const double* weights,
                 double* gradient, TrainingLattice* lat, TagErrors* errors) {
  const size_t y_count = kY != 0 ? kY : data.num_labels();
  const size_t yy = y_count * y_count;
  const size_t first = data.sentence_begin[s];
  const size_t n = data.sentence_begin[s + 1] - first;
  if (n == 0) return 0;
  score_impl<kY>(data, s, weights, lat);

  lat->phi.resize(n * y_count);
  lat->psi.resize(n * yy);
  lat->alpha.resize(n * y_count);
  lat->beta.resize(n * y_count);
  lat->scale.resize(n);
  double log_z = 0;
  const bool scaled = scaled_marginals(n, y_count, lat, &log_z);
  if (!scaled) log_marginals(n, y_count, lat, &log_z);

  // Expected minus observed counts, position by position, and the score of
  // the answer.
  const uint32_t* unigram_ids = data.unigram_ids.data();
  const uint32_t* bigram_ids = data.bigram_ids.data();
  const uint32_t* answers = data.answers.data() + first;
  std::vector<double>& marginal = lat->best;  // scratch until viterbi()
  marginal.resize(std::max(y_count, yy));
  double* m = marginal.data();
  double answer_score = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t pos = first + i;
    const uint32_t answer = answers[i];
    const double* a = lat->alpha.data() + i * y_count;
    const double* b = lat->beta.data() + i * y_count;
    for (size_t y = 0; y < y_count; ++y) {
      m[y] = scaled ? a[y] * b[y] : std::exp(a[y] + b[y] - log_z);
    }
    m[answer] -= 1;
    answer_score += lat->node[i * y_count + answer];
    const uint64_t u_end = data.unigram_begin[pos + 1];
    for (uint64_t k = data.unigram_begin[pos]; k < u_end; ++k) {
      double* g = gradient + unigram_ids[k];
      for (size_t y = 0; y < y_count; ++y) g[y] += m[y];
    }
    if (i == 0) continue;
    const size_t observed = answers[i - 1] * y_count + answer;
    answer_score += lat->edge[i * yy + observed];
    const uint64_t b_end = data.bigram_begin[pos + 1];
    if (data.bigram_begin[pos] == b_end) continue;
    const double* prev = lat->alpha.data() + (i - 1) * y_count;
    if (scaled) {
      const double* t = lat->psi.data() + i * yy;
      const double* f = lat->phi.data() + i * y_count;
      const double inverse = 1.0 / lat->scale[i];
      for (size_t p = 0; p < y_count; ++p) {
        for (size_t y = 0; y < y_count; ++y) {
          m[p * y_count + y] = prev[p] * t[p * y_count + y] * f[y] * b[y] * inverse;
        }
      }
    } else {
      const double* e = lat->edge.data() + i * yy;
      const double* f = lat->node.data() + i * y_count;
      for (size_t p = 0; p < y_count; ++p) {
        for (size_t y = 0; y < y_count; ++y) {
          m[p * y_count + y] = std::exp(prev[p] + e[p * y_count + y] + f[y] + b[y] - log_z);
        }
      }
    }
    m[observed] -= 1;
    for (uint64_t k = data.bigram_begin[pos]; k < b_end; ++k) {
      double* g = gradient + bigram_ids[k];
      for (size_t j = 0; j < yy; ++j) g[j] += m[j];
    }
  }

  viterbi(data, s, lat);
  uint64_t wrong = 0;
  for (size_t i = 0; i < n; ++i) wrong += lat->path[i] != answers[i];
  errors->wrong_labels += wrong;
  errors->wrong_sentences += wrong != 0;
  return log_z - answer_score;
}

}  // namespace

void score_sentence(const TrainingData& data, size_t s, const double* weights,
                    TrainingLattice* lat) {
  switch (data.num_labels()) {
    case 2: return score_impl<2>(data, s, weights, lat);
    case 3: return score_impl<3>(data, s, weights, lat);
    case 4: return score_impl<4>(data, s, weights, lat);
    default: return score_impl<0>(data, s, weights, lat);
  }
}

double viterbi(const TrainingData& data, size_t s, TrainingLattice* lat) {
  const size_t y_count = data.num_labels();
  const size_t yy = y_count * y_count;
  const size_t n = data.sentence_begin[s + 1] - data.sentence_begin[s];
  lat->best.resize(n * y_count);
  lat->back.resize(n * y_count);
  lat->path.resize(n);
  const double* node = lat->node.data();
  const double* edge = lat->edge.data();
  double* best = lat->best.data();
  for (size_t y = 0; y < y_count; ++y) best[y] = node[y];
  for (size_t i = 1; i < n; ++i) {
    for (size_t y = 0; y < y_count; ++y) {
      double top = -std::numeric_limits<double>::infinity();
      uint32_t arg = 0;
      for (size_t p = 0; p < y_count; ++p) {
        double v = best[(i - 1) * y_count + p] + edge[i * yy + p * y_count + y] +
                   node[i * y_count + y];
        if (v > top) {
          top = v;
          arg = static_cast<uint32_t>(p);
        }
      }
      best[i * y_count + y] = top;
      lat->back[i * y_count + y] = arg;
    }
  }
  uint32_t y_best = 0;
  for (size_t y = 1; y < y_count; ++y) {
    if (best[(n - 1) * y_count + y] > best[(n - 1) * y_count + y_best]) {
      y_best = static_cast<uint32_t>(y);
    }
  }
  const double score = best[(n - 1) * y_count + y_best];
  for (size_t i = n; i-- > 0;) {
    lat->path[i] = y_best;
    if (i > 0) y_best = lat->back[i * y_count + y_best];
  }
  return score;
}

double sentence_loss(const TrainingData& data, size_t s, const double* weights,
                     double* gradient, TrainingLattice* lat, TagErrors* errors) {
  switch (data.num_labels()) {
    case 2: return loss_impl<2>(data, s, weights, gradient, lat, errors);
    case 3: return loss_impl<3>(data, s, weights, gradient, lat, errors);
    case 4: return loss_impl<4>(data, s, weights, gradient, lat, errors);
    default: return loss_impl<0>(data, s, weights, gradient, lat, errors);
  }
}

CrfObjective::CrfObjective(const TrainingData& data, int threads) : data_(data) {
  const size_t sentences = data.num_sentences();
  size_t count = static_cast<size_t>(std::max(1, threads));
  count = std::max<size_t>(1, std::min(count, sentences));
  blocks_.resize(count);
  // Contiguous blocks of about equal numbers of positions.
  const uint64_t total = data.num_positions();
  size_t s = 0;
  for (size_t b = 0; b < count; ++b) {
    blocks_[b].first_sentence = s;
    const uint64_t target = total * (b + 1) / count;
    while (s < sentences && (b + 1 == count || data.sentence_begin[s + 1] <= target)) ++s;
    if (s == blocks_[b].first_sentence && s < sentences && b + 1 < count) ++s;
    blocks_[b].end_sentence = s;
  }
  for (size_t b = 1; b < count; ++b) blocks_[b].gradient.resize(data.max_id);
}

void CrfObjective::run_block(size_t b, const double* weights, double* gradient) {
  Block& block = blocks_[b];
  double* g = b == 0 ? gradient : block.gradient.data();
  std::fill(g, g + data_.max_id, 0.0);
  block.loss = 0;
  block.errors = TagErrors{};
  for (size_t s = block.first_sentence; s < block.end_sentence; ++s) {
    block.loss += sentence_loss(data_, s, weights, g, &block.lattice, &block.errors);
  }
}

double CrfObjective::evaluate(const double* weights, double* gradient, TagErrors* errors) {
  const size_t count = blocks_.size();
  if (count == 1) {
    run_block(0, weights, gradient);
  } else {
    std::vector<std::thread> workers;
    for (size_t b = 1; b < count; ++b) {
      workers.emplace_back([this, b, weights, gradient] { run_block(b, weights, gradient); });
    }
    run_block(0, weights, gradient);
    for (std::thread& t : workers) t.join();
    // Add the other blocks' gradients in block order; each thread takes a
    // slice of the indices, so the order per index stays fixed.
    const uint64_t n = data_.max_id;
    auto reduce = [this, gradient, n, count](size_t part) {
      const uint64_t from = n * part / count;
      const uint64_t to = n * (part + 1) / count;
      for (size_t b = 1; b < count; ++b) {
        const double* src = blocks_[b].gradient.data();
        for (uint64_t k = from; k < to; ++k) gradient[k] += src[k];
      }
    };
    workers.clear();
    for (size_t part = 1; part < count; ++part) workers.emplace_back(reduce, part);
    reduce(0);
    for (std::thread& t : workers) t.join();
  }
  double loss = 0;
  *errors = TagErrors{};
  for (const Block& block : blocks_) {
    loss += block.loss;
    errors->wrong_labels += block.errors.wrong_labels;
    errors->wrong_sentences += block.errors.wrong_sentences;
  }
  return loss;
}

}  // namespace lumeth
