// Over 500 lines: the general forward-backward and the two-label fast path
// stay together, as the fast path falls back to the general code when its
// numbers leave the double range and both must give the same sums.
#include "crf_train/crf_objective.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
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

// Where the hot loops read a feature's weights and add its gradient, given
// the feature's weight id and width (labels, or labels squared).
// Apart: the optimiser's two arrays, at the same index.
struct ApartLayout {
  const double* weights;
  double* gradient;
  const double* weight(uint32_t id) const { return weights + id; }
  double* grad(uint32_t id, size_t) const { return gradient + id; }
  void prefetch(uint32_t) const {}
};

// Packed: a feature's weights and then its gradient side by side from
// twice its weight id, so the backward pass adds into the cache line the
// forward pass just read (the gathers and scatters are most of the time,
// and most of them miss the cache).
struct PackedLayout {
  double* base;
  const double* weight(uint32_t id) const { return base + 2 * static_cast<size_t>(id); }
  double* grad(uint32_t id, size_t width) const {
    return base + 2 * static_cast<size_t>(id) + width;
  }
  void prefetch(uint32_t id) const { __builtin_prefetch(base + 2 * static_cast<size_t>(id), 1); }
};

// How many ids ahead the two-label passes fetch a feature's cache line.
constexpr ptrdiff_t kAhead = 48;

// The hot loops take the label count as a template argument for the common
// small counts, so the compiler unrolls them; kY = 0 reads it at run time.
template <size_t kY, typename Layout>
void score_impl(const TrainingData& data, size_t s, const Layout& layout, TrainingLattice* lat) {
  const size_t y_count = kY != 0 ? kY : data.num_labels();
  const size_t yy = y_count * y_count;
  const size_t first = data.sentence_begin[s];
  const size_t n = data.sentence_begin[s + 1] - first;
  lat->node.assign(n * y_count, 0.0);
  lat->edge.assign(n * yy, 0.0);
  const uint32_t* unigram_ids = data.unigram_ids(s);
  const uint32_t* bigram_ids = data.bigram_ids(s);
  for (size_t i = 0; i < n; ++i) {
    const size_t pos = first + i;
    double* node = lat->node.data() + i * y_count;
    for (const uint32_t* end = unigram_ids + data.unigram_count[pos]; unigram_ids < end;
         ++unigram_ids) {
      const double* w = layout.weight(*unigram_ids);
      for (size_t y = 0; y < y_count; ++y) node[y] += w[y];
    }
    double* edge = lat->edge.data() + i * yy;
    for (const uint32_t* end = bigram_ids + data.bigram_count[pos]; bigram_ids < end;
         ++bigram_ids) {
      const double* w = layout.weight(*bigram_ids);
      for (size_t j = 0; j < yy; ++j) edge[j] += w[j];
    }
  }
}

template <size_t kY, typename Layout>
double loss_impl(const TrainingData& data, size_t s, const Layout& layout, TrainingLattice* lat,
                 TagErrors* errors) {
  const size_t y_count = kY != 0 ? kY : data.num_labels();
  const size_t yy = y_count * y_count;
  const size_t first = data.sentence_begin[s];
  const size_t n = data.sentence_begin[s + 1] - first;
  if (n == 0) return 0;
  score_impl<kY>(data, s, layout, lat);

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
  const uint32_t* unigram_ids = data.unigram_ids(s);
  const uint32_t* bigram_ids = data.bigram_ids(s);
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
    for (const uint32_t* end = unigram_ids + data.unigram_count[pos]; unigram_ids < end;
         ++unigram_ids) {
      double* g = layout.grad(*unigram_ids, y_count);
      for (size_t y = 0; y < y_count; ++y) g[y] += m[y];
    }
    if (i == 0) continue;
    const size_t observed = answers[i - 1] * y_count + answer;
    answer_score += lat->edge[i * yy + observed];
    const uint16_t bigrams = data.bigram_count[pos];
    if (bigrams == 0) continue;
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
    for (const uint32_t* end = bigram_ids + bigrams; bigram_ids < end; ++bigram_ids) {
      double* g = layout.grad(*bigram_ids, yy);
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

// Two labels, the usual case (a word begins here or not): one pass
// forward gathers the scores, runs the scaled forward recursion and Viterbi
// together; one pass backward runs the backward recursion and adds the
// gradient. One exp per position for the node factors, and the edge factors
// are recomputed only where the edge scores change (with a plain "B"
// template they never do). Returns false, having touched neither
// `gradient` nor `errors`, when the scaled recursion would leave the double
// range; the caller then takes the general path.
template <typename Layout>
bool fast_loss2(const TrainingData& data, size_t s, const Layout& layout, TrainingLattice* lat,
                TagErrors* errors, double* loss) {
  const size_t first = data.sentence_begin[s];
  const size_t n = data.sentence_begin[s + 1] - first;
  lat->node.resize(n * 2);
  lat->psi.resize(n * 4);
  lat->phi.resize(n * 2);
  lat->alpha.resize(n * 2);
  lat->scale.resize(n);
  lat->back.resize(n);
  lat->path.resize(n);
  double* node = lat->node.data();
  double* psi = lat->psi.data();
  double* phi = lat->phi.data();
  double* alpha = lat->alpha.data();
  double* scale = lat->scale.data();
  uint32_t* back = lat->back.data();
  const uint32_t* unigram_ids = data.unigram_ids(s);
  const uint32_t* bigram_ids = data.bigram_ids(s);
  const uint16_t* unigram_count = data.unigram_count.data() + first;
  const uint16_t* bigram_count = data.bigram_count.data() + first;
  const uint32_t* answers = data.answers.data() + first;
  size_t unigram_total = 0;
  for (size_t i = 0; i < n; ++i) unigram_total += unigram_count[i];
  const uint32_t* unigram_begin = unigram_ids;
  const uint32_t* unigram_end = unigram_ids + unigram_total;

  double shift = 0;          // sum of the node and edge scores taken out
  double product = 1;        // product of scale factors not yet in log_scale
  double log_scale = 0;
  double answer_score = 0;
  double edge[4] = {0, 0, 0, 0};
  double edge_max = 0;
  bool edge_known = false;   // psi of the previous position holds exp(edge)
  double best0 = 0, best1 = 0;
  for (size_t i = 0; i < n; ++i) {
    double n0 = 0, n1 = 0;
    for (const uint32_t* end = unigram_ids + unigram_count[i]; unigram_ids < end; ++unigram_ids) {
      if (unigram_end - unigram_ids > kAhead) layout.prefetch(unigram_ids[kAhead]);
      const double* w = layout.weight(*unigram_ids);
      n0 += w[0];
      n1 += w[1];
    }
    node[2 * i] = n0;
    node[2 * i + 1] = n1;
    const uint32_t answer = answers[i];
    answer_score += answer == 0 ? n0 : n1;
    // Node factors relative to the larger score: never above 1.
    double f0, f1;
    if (n1 > n0) {
      f0 = std::exp(n0 - n1);
      f1 = 1;
      shift += n1;
    } else {
      f0 = 1;
      f1 = std::exp(n1 - n0);
      shift += n0;
    }
    phi[2 * i] = f0;
    phi[2 * i + 1] = f1;
    double a0, a1;
    if (i == 0) {
      a0 = f0;
      a1 = f1;
      best0 = n0;
      best1 = n1;
      back[0] = 0;
    } else {
      double e[4] = {0, 0, 0, 0};
      for (const uint32_t* end = bigram_ids + bigram_count[i]; bigram_ids < end; ++bigram_ids) {
        const double* w = layout.weight(*bigram_ids);
        e[0] += w[0];
        e[1] += w[1];
        e[2] += w[2];
        e[3] += w[3];
      }
      double* t = psi + 4 * i;
      if (edge_known && e[0] == edge[0] && e[1] == edge[1] && e[2] == edge[2] &&
          e[3] == edge[3]) {
        t[0] = t[-4];
        t[1] = t[-3];
        t[2] = t[-2];
        t[3] = t[-1];
      } else {
        edge_max = std::max(std::max(e[0], e[1]), std::max(e[2], e[3]));
        for (int k = 0; k < 4; ++k) {
          edge[k] = e[k];
          t[k] = std::exp(e[k] - edge_max);
        }
        edge_known = true;
      }
      shift += edge_max;
      answer_score += e[answers[i - 1] * 2 + answer];
      const double* prev = alpha + 2 * (i - 1);
      a0 = (prev[0] * t[0] + prev[1] * t[2]) * f0;
      a1 = (prev[0] * t[1] + prev[1] * t[3]) * f1;
      // Viterbi on the raw scores; a tie keeps the smaller label.
      const double v00 = best0 + e[0], v10 = best1 + e[2];
      const double v01 = best0 + e[1], v11 = best1 + e[3];
      const uint32_t from0 = v10 > v00 ? 1 : 0;
      const uint32_t from1 = v11 > v01 ? 1 : 0;
      best0 = (from0 ? v10 : v00) + n0;
      best1 = (from1 ? v11 : v01) + n1;
      back[i] = from0 | (from1 << 1);
    }
    const double c = a0 + a1;
    if (!(c > std::numeric_limits<double>::min()) || !(c < 1e300)) return false;
    const double inverse = 1.0 / c;
    alpha[2 * i] = a0 * inverse;
    alpha[2 * i + 1] = a1 * inverse;
    scale[i] = c;
    product *= c;
    if (!(product > 1e-250 && product < 1e250)) {
      log_scale += std::log(product);
      product = 1;
    }
  }
  if (!std::isfinite(shift) || !std::isfinite(answer_score)) return false;
  const double log_z = shift + log_scale + std::log(product);

  // The next sentence's first features, for the forward pass after this.
  if (s + 1 < data.num_sentences()) {
    const uint32_t* next = data.unigram_ids(s + 1);
    const size_t next_n = data.sentence_begin[s + 2] - data.sentence_begin[s + 1];
    size_t next_total = 0;
    for (size_t i = 0; i < next_n && next_total < static_cast<size_t>(kAhead); ++i) {
      next_total += data.unigram_count[first + n + i];
    }
    for (size_t k = 0; k < next_total && k < static_cast<size_t>(kAhead); ++k) {
      layout.prefetch(next[k]);
    }
  }

  // Backward, adding expected minus observed counts as it goes; the id
  // pointers walk back from the end of the sentence's ids.
  double b0 = 1, b1 = 1;  // beta of position i
  for (size_t i = n; i-- > 0;) {
    const uint32_t answer = answers[i];
    const double* a = alpha + 2 * i;
    double m0 = a[0] * b0;
    double m1 = a[1] * b1;
    if (answer == 0) {
      m0 -= 1;
    } else {
      m1 -= 1;
    }
    for (const uint32_t* begin = unigram_ids - unigram_count[i]; unigram_ids > begin;) {
      if (unigram_ids - unigram_begin > kAhead) layout.prefetch(unigram_ids[-kAhead - 1]);
      double* g = layout.grad(*--unigram_ids, 2);
      g[0] += m0;
      g[1] += m1;
    }
    if (i == 0) break;
    const double* t = psi + 4 * i;
    const double inverse = 1.0 / scale[i];
    const double fb0 = phi[2 * i] * b0 * inverse;
    const double fb1 = phi[2 * i + 1] * b1 * inverse;
    if (bigram_count[i] != 0) {
      const double* prev = alpha + 2 * (i - 1);
      double e[4] = {prev[0] * t[0] * fb0, prev[0] * t[1] * fb1,
                     prev[1] * t[2] * fb0, prev[1] * t[3] * fb1};
      e[answers[i - 1] * 2 + answer] -= 1;
      for (const uint32_t* begin = bigram_ids - bigram_count[i]; bigram_ids > begin;) {
        double* g = layout.grad(*--bigram_ids, 4);
        g[0] += e[0];
        g[1] += e[1];
        g[2] += e[2];
        g[3] += e[3];
      }
    }
    const double nb0 = t[0] * fb0 + t[1] * fb1;
    const double nb1 = t[2] * fb0 + t[3] * fb1;
    b0 = nb0;
    b1 = nb1;
  }

  uint32_t y = best1 > best0 ? 1 : 0;
  uint64_t wrong = 0;
  for (size_t i = n; i-- > 0;) {
    lat->path[i] = y;
    wrong += y != answers[i];
    if (i > 0) y = (back[i] >> y) & 1;
  }
  errors->wrong_labels += wrong;
  errors->wrong_sentences += wrong != 0;
  *loss = log_z - answer_score;
  return true;
}

}  // namespace

void score_sentence(const TrainingData& data, size_t s, const double* weights,
                    TrainingLattice* lat) {
  const ApartLayout layout{weights, nullptr};
  switch (data.num_labels()) {
    case 2: return score_impl<2>(data, s, layout, lat);
    case 3: return score_impl<3>(data, s, layout, lat);
    case 4: return score_impl<4>(data, s, layout, lat);
    default: return score_impl<0>(data, s, layout, lat);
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

namespace {

template <typename Layout>
double layout_loss(const TrainingData& data, size_t s, const Layout& layout,
                   TrainingLattice* lat, TagErrors* errors) {
  switch (data.num_labels()) {
    case 2: {
      double loss = 0;
      if (data.sentence_begin[s + 1] == data.sentence_begin[s]) return 0;
      if (fast_loss2(data, s, layout, lat, errors, &loss)) return loss;
      return loss_impl<2>(data, s, layout, lat, errors);
    }
    case 3: return loss_impl<3>(data, s, layout, lat, errors);
    case 4: return loss_impl<4>(data, s, layout, lat, errors);
    default: return loss_impl<0>(data, s, layout, lat, errors);
  }
}

}  // namespace

double sentence_loss(const TrainingData& data, size_t s, const double* weights,
                     double* gradient, TrainingLattice* lat, TagErrors* errors) {
  return layout_loss(data, s, ApartLayout{weights, gradient}, lat, errors);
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
  // Features in weight-id order; their weight ids are contiguous.
  const size_t labels = data.num_labels();
  spans_.reserve(data.features.size());
  for (const TrainingFeature& f : data.features) {
    const bool unigram = !f.text.empty() && f.text[0] == 'U';
    const size_t width = unigram ? labels : labels * labels;
    spans_.push_back(Span{f.weight_id, static_cast<uint32_t>(width)});
  }
  std::sort(spans_.begin(), spans_.end(),
            [](const Span& a, const Span& b) { return a.first < b.first; });
  // Cache-line aligned, so that no two-label feature straddles two lines.
  const size_t bytes = (2 * data.max_id * sizeof(double) + 63) / 64 * 64;
  for (Block& block : blocks_) {
    block.packed.reset(static_cast<double*>(std::aligned_alloc(64, bytes)));
    if (!block.packed) throw std::bad_alloc();
  }
}

void CrfObjective::run_block(size_t b, const double* weights) {
  Block& block = blocks_[b];
  double* packed = block.packed.get();
  for (const Span& span : spans_) {
    double* to = packed + 2 * static_cast<size_t>(span.first);
    std::copy(weights + span.first, weights + span.first + span.width, to);
    std::fill(to + span.width, to + 2 * span.width, 0.0);
  }
  block.loss = 0;
  block.errors = TagErrors{};
  const PackedLayout layout{packed};
  for (size_t s = block.first_sentence; s < block.end_sentence; ++s) {
    block.loss += layout_loss(data_, s, layout, &block.lattice, &block.errors);
  }
}

double CrfObjective::evaluate(const double* weights, double* gradient, TagErrors* errors,
                              double inverse_c) {
  const size_t count = blocks_.size();
  // Each thread sums the blocks' gradients (in block order, so the order
  // per index stays fixed) and adds the penalty over one slice of the
  // indices.
  const uint64_t n = data_.max_id;
  std::vector<double> penalties(count, 0.0);
  auto reduce = [this, weights, gradient, n, count, inverse_c, &penalties](size_t part) {
    const uint64_t from = n * part / count;
    const uint64_t to = n * (part + 1) / count;
    // The first feature whose span reaches past `from`.
    auto span = std::upper_bound(spans_.begin(), spans_.end(), from,
                                 [](uint64_t k, const Span& s) { return k < s.first; });
    if (span != spans_.begin()) --span;
    for (; span != spans_.end() && span->first < to; ++span) {
      const uint64_t lo = std::max<uint64_t>(from, span->first);
      const uint64_t hi = std::min<uint64_t>(to, span->first + uint64_t{span->width});
      // The gradient of weight k sits at k + first + width in a packed block.
      const uint64_t shift = span->first + uint64_t{span->width};
      for (uint64_t k = lo; k < hi; ++k) {
        double sum = blocks_[0].packed[k + shift];
        for (size_t b = 1; b < count; ++b) sum += blocks_[b].packed[k + shift];
        gradient[k] = sum;
      }
    }
    if (inverse_c > 0) {
      double sum = 0;
      for (uint64_t k = from; k < to; ++k) {
        sum += weights[k] * weights[k];
        gradient[k] += weights[k] * inverse_c;
      }
      penalties[part] = sum * inverse_c / 2;
    }
  };
  if (count == 1) {
    run_block(0, weights);
    reduce(0);
  } else {
    std::vector<std::thread> workers;
    for (size_t b = 1; b < count; ++b) {
      workers.emplace_back([this, b, weights] { run_block(b, weights); });
    }
    run_block(0, weights);
    for (std::thread& t : workers) t.join();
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
  for (double p : penalties) loss += p;
  return loss;
}

}  // namespace lumeth
