/*
 * Labels sentences with a linear-chain model and writes them out as text. A TaggingModel holds the
 * labels, float32 weights and feature lookup, made from a Model or restored from cache bytes, and
 * is shared as const between taggers. For each sentence, tag() checks the rows, fills the lattice
 * with score(), runs the Viterbi and, if needed, the forward-backward pass, and then writes the
 * rows. The tag_text() calls cut a text into sentences and pass them to tag() one by one. The
 * lattice, the finder and the other buffers belong to the tagger and are overwritten by each
 * sentence, so one tagger cannot serve two calls at once.
 */
#include "crf/sentence_tagger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/tagged_row.h"
#include "crf/grow_buffer.h"
#include "crf/model_reader.h"

namespace lumeth {
namespace {

// Digits come out lowest first and are pushed in reverse: 305 is stored as 5, 0, 3. The do loop
// gives "0" for zero, and 24 places hold the 20 digits of the largest 64-bit value.
void append_unsigned(uint64_t value, std::string* out) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out->push_back(digits[--n]);
}

}  // namespace

namespace {
// "00" .. "99", for writing two digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536"
    "37383940414243444546474849505152535455565758596061626364656667686970717273"
    "74757677787980818283848586878889909192939495969798"
    "99";
// Copies `text` to `out` and returns its end; labels and characters are
// short, and a library call costs more than the copy.
char* copy_short(std::string_view text, char* out) {
  if (text.size() > 8) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  for (char c : text) *out++ = c;
  return out;
}

}  // namespace

// Writes `value` as "%f" would and returns the end of the number. The caller provides the room:
// kFixed6FastRoom for values in [0, 1000), kFixed6SlowRoom for others. The printf path also leaves
// a NUL after the number, which is not counted; callers write over it or drop it.
char* write_fixed6(double value, char* out) {
  // The fast path covers probabilities; anything else, and values too close
  // to a rounding boundary for the product below to decide, go to printf.
  if (value >= 0.0 && value < 1000.0) {
    const double scaled = value * 1e6;
    // Below 1e9, truncation is floor and cheaper than its call.
    const double whole = static_cast<double>(static_cast<int64_t>(scaled));
    const double fraction = scaled - whole;
    // For values below 1e9 the product's rounding error is under 1e-7, far inside this margin of
    // 1e-4, so outside the margin the fraction shows for certain which way to round. A value such
    // as 0.0000005 scales to about 0.5 and is left to printf.
    if (std::fabs(fraction - 0.5) > 1e-4) {
      const uint64_t units =
          static_cast<uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
      // Rounding up can carry into a fourth digit: 999.9999999 scales to 999999999.9, becomes
      // 1000000000 units and is written as 1000.000000.
      uint32_t integer = static_cast<uint32_t>(units / 1000000);  // <= 1000
      uint32_t decimals = static_cast<uint32_t>(units % 1000000);
      if (integer >= 1000) *out++ = static_cast<char>('0' + integer / 1000);
      if (integer >= 100) *out++ = static_cast<char>('0' + integer / 100 % 10);
      if (integer >= 10) *out++ = static_cast<char>('0' + integer / 10 % 10);
      *out++ = static_cast<char>('0' + integer % 10);
      *out++ = '.';
      // Pairs are filled from the right, so leading zeros appear by themselves: 12345 units give
      // "45", then "23", then "01", that is .012345.
      for (int i = 2; i >= 0; --i) {
        const char* pair = kDigitPairs + 2 * (decimals % 100);
        out[2 * i] = pair[0];
        out[2 * i + 1] = pair[1];
        decimals /= 100;
      }
      return out + 6;
    }
  }
  // Negative values, infinities and values from 1000 up come here, and so does NaN, which fails
  // both comparisons above.
  const int n = std::snprintf(out, kFixed6SlowRoom, "%f", value);
  return n > 0 ? out + n : out;
}

void append_fixed6(double value, std::string* out) {
  char buffer[kFixed6SlowRoom];
  out->append(buffer, static_cast<size_t>(write_fixed6(value, buffer) - buffer));
}

std::shared_ptr<const TaggingModel> TaggingModel::build(const Model& model,
                                                        std::string* error,
                                                        bool split_features) {
  // build_checked() does not repeat this check, so it may be called directly only with a model
  // that has passed check_model().
  if (!check_model(model, error)) return nullptr;
  return build_checked(model, error, split_features);
}

std::shared_ptr<const TaggingModel> TaggingModel::build_checked(
    const Model& model, std::string* error, bool split_features) {
  auto result = std::make_shared<TaggingModel>();
  result->xsize_ = model.xsize;
  result->labels_ = model.labels;
  std::vector<float> weights(model.weights.size());
  for (size_t i = 0; i < model.weights.size(); ++i) {
    // Narrowing here gives a text model the same float32 weights that its binary form holds, so
    // both lead to the same sums.
    weights[i] = static_cast<float>(model.weights[i]);
  }
  if (!result->lookup_.build(model, weights, split_features, error)) {
    return nullptr;
  }
  // Must follow the lookup's build, which still reads `weights`; after the move the vector's
  // content can no longer be relied on.
  result->weights_.adopt(std::move(weights));
  // Every step-th feature, so that the sample spans the whole dictionary
  // whatever its order.
  constexpr size_t kSampleStrings = 256;
  // Looks at no more than 1024 features, four times the sample, since many keys may be plain ASCII
  // and are passed over. With 10000 features the step is 10000 / 1024 + 1 = 10, so 1000 are looked
  // at; below 1024 features the step is 1.
  const size_t step = model.features.size() / (kSampleStrings * 4) + 1;
  for (size_t i = 0; i < model.features.size() &&
                     result->text_sample_.size() < kSampleStrings;
       i += step) {
    const std::string& key = model.features[i].key;
    for (char c : key) {
      // The cast matters where char is signed: there a byte such as 0xE3 is negative and would not
      // compare as 0x80 or more. The break keeps a key from being added twice.
      if (static_cast<unsigned char>(c) >= 0x80) {
        result->text_sample_.push_back(key);
        break;
      }
    }
  }
  // Unigram lines first, whatever order the model listed them in.
  for (const std::string& line : result->templates().lines()) {
    result->template_text_ += line;
    result->template_text_ += '\n';
  }
  return result;
}

std::shared_ptr<const TaggingModel> TaggingModel::load(const std::string& path,
                                                       std::string* error) {
  return load(path, LookupCacheSettings{default_lookup_cache_directory()},
              error);
}

// restore() reads these fields back in exactly this order, so the two must change together. The
// weights go out as raw floats in the machine's own byte order. The template text is left out
// because restore() builds it again from the lookup.
void TaggingModel::save(CacheWriter* out) const {
  out->number(xsize_);
  out->number(labels_.size());
  for (const std::string& label : labels_) out->bytes(label);
  out->number(text_sample_.size());
  for (const std::string& text : text_sample_) out->bytes(text);
  out->bytes({reinterpret_cast<const char*>(weights_.data()),
              weights_.size() * sizeof(float)});
  lookup_.save(out);
}

std::shared_ptr<TaggingModel> TaggingModel::restore(
    CacheReader* in, std::shared_ptr<const void> keep, RegionChecks* checks,
    std::string* error) {
  auto result = std::make_shared<TaggingModel>();
  // Held as long as the model lives, because weights_ is given a pointer into the reader's bytes
  // below and not a vector of its own.
  result->mapping_ = std::move(keep);
  result->xsize_ = in->number(0xFFFFFFFFu);
  // Sums are made over labels squared: keep that far from overflowing.
  const size_t labels = in->number(0xFFFF);
  for (size_t y = 0; y < labels && !in->failed(); ++y) {
    const std::string_view label = in->bytes();
    // The explicit length 2 is needed: without it the string would end at its leading NUL and the
    // search would look for nothing. A label with a newline would also break the output's lines.
    if (label.empty() ||
        label.find_first_of(std::string_view("\0\n", 2)) != std::string_view::npos) {
      in->fail();
    }
    result->labels_.emplace_back(label);
  }
  const size_t samples = in->number(1 << 16);
  for (size_t i = 0; i < samples && !in->failed(); ++i) {
    result->text_sample_.emplace_back(in->bytes());
  }
  const std::string_view weights = in->array<float>();
  // A failed read is remembered by the reader, so one test after the loops covers all the fields
  // above. The partly filled result is then dropped.
  if (in->failed() || labels == 0) {
    *error = "lookup cache is broken: bad labels or weights";
    return nullptr;
  }
  // Any float is a weight: the body's checksum covers them.
  result->weights_.view(reinterpret_cast<const float*>(weights.data()),
                        weights.size() / sizeof(float));
  if (!result->lookup_.restore(in, labels, result->weights_.size(),
                               result->xsize_, checks, error)) {
    return nullptr;
  }
  for (const std::string& line : result->templates().lines()) {
    result->template_text_ += line;
    result->template_text_ += '\n';
  }
  return result;
}

SentenceTagger::SentenceTagger(std::shared_ptr<const TaggingModel> model,
                               const TaggerSettings& settings)
    : model_(std::move(model)), settings_(settings) {}

namespace {

// Writes to `out` (`span` doubles a position) the sums of the weights of
// the features of `templates` templates at n positions, scaled by `cost`:
// template t's weights at position i are at weights[t * stride + i]. Sums
// run in float32, feature by feature in template order, as the model's
// weights were meant to be added; the cost factor applies after.
template <size_t kSpan>
void sum_weights_fixed(const float* const* weights, size_t templates,
                       size_t n, size_t stride, double cost, double* out) {
  // With n = 5 and stride 5, template 2 at position 3 reads weights[13]. The pointers are followed
  // without a null test, so each must lead to kSpan readable floats. With no templates the output
  // is plain zeros.
  for (size_t i = 0; i < n; ++i, out += kSpan) {
    float sum[kSpan] = {};
    for (size_t t = 0; t < templates; ++t) {
      const float* w = weights[t * stride + i];
      for (size_t y = 0; y < kSpan; ++y) sum[y] += w[y];
    }
    for (size_t y = 0; y < kSpan; ++y) {
      out[y] = cost * static_cast<double>(sum[y]);
    }
  }
}

#if defined(__SSE2__)
// Two labels: the sums of four positions at once, two to a register. Each
// lane adds the same float32 values in the same order as the plain loop, so
// every bit agrees; the four chains of additions overlap instead of waiting
// on one another.
void sum_weights_two(const float* const* weights, size_t templates, size_t n,
                     size_t stride, double cost, double* out) {
  // Loads the two floats of one position into the lower half of a register; this load has no
  // alignment requirement.
  auto pair = [](const float* w) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w));
  };
  const __m128d scale = _mm_set1_pd(cost);
  auto store = [&](__m128 sum, double* to) {
    _mm_storeu_pd(to, _mm_mul_pd(scale, _mm_cvtps_pd(sum)));
  };
  size_t i = 0;
  // With n = 7 one round covers positions 0 to 3, and the plain loop takes the remaining three. It
  // gets the same stride, because the stride counts from template to template and not the
  // positions left.
  for (; i + 4 <= n; i += 4, out += 8) {
    __m128 low = _mm_setzero_ps();
    __m128 high = _mm_setzero_ps();
    const float* const* w = weights + i;
    for (size_t t = 0; t < templates; ++t, w += stride) {
      // After this, `low` holds both labels of position i and then both of i + 1; `high` does the
      // same for i + 2 and i + 3.
      low = _mm_add_ps(low, _mm_castsi128_ps(_mm_unpacklo_epi64(pair(w[0]), pair(w[1]))));
      high = _mm_add_ps(high, _mm_castsi128_ps(_mm_unpacklo_epi64(pair(w[2]), pair(w[3]))));
    }
    store(low, out);
    // The conversion to double takes only the lower two floats, so the upper pair is moved down
    // first.
    store(_mm_movehl_ps(low, low), out + 2);
    store(high, out + 4);
    store(_mm_movehl_ps(high, high), out + 6);
  }
  if (i < n) sum_weights_fixed<2>(weights + i, templates, n - i, stride, cost, out);
}
#endif

void sum_weights(const float* const* weights, size_t templates, size_t n,
                 size_t stride, size_t span, double cost,
                 std::vector<float>* sums, double* out) {
  // Two labels need span 2 for nodes and 4 for edges, so both have a fixed version. Three labels
  // need 3 and 9 and take the general loop, the only one that uses the `sums` buffer.
  switch (span) {
    case 1:
      return sum_weights_fixed<1>(weights, templates, n, stride, cost, out);
    case 2:
#if defined(__SSE2__)
      return sum_weights_two(weights, templates, n, stride, cost, out);
#else
      return sum_weights_fixed<2>(weights, templates, n, stride, cost, out);
#endif
    case 4:
      return sum_weights_fixed<4>(weights, templates, n, stride, cost, out);
    default:
      break;
  }
  sums->resize(span);
  float* sum = sums->data();
  for (size_t i = 0; i < n; ++i, out += span) {
    std::fill(sum, sum + span, 0.0f);
    for (size_t t = 0; t < templates; ++t) {
      const float* w = weights[t * stride + i];
      for (size_t y = 0; y < span; ++y) sum[y] += w[y];
    }
    for (size_t y = 0; y < span; ++y) {
      out[y] = cost * static_cast<double>(sum[y]);
    }
  }
}

}  // namespace

void SentenceTagger::score(const SentenceRows& rows) {
  const TaggingModel& model = *model_;
  const size_t n = rows.size();
  const size_t y_count = model.label_count();
  const double cost = settings_.cost_factor;
  const size_t unigrams = model.templates().unigram_count();
  const size_t bigrams = model.templates().bigram_count();
  // A single row has no transition, so edges are left out even if the model has bigram templates.
  // The lattice and the finder must get the same answer.
  const bool has_edges = bigrams > 0 && n > 1;
  lattice_.reset(n, y_count, has_edges);
  // Fills the weight pointers that both sums below read. The sums are then written straight into
  // the lattice, which relies on its nodes, and likewise its edges, lying one position after
  // another without gaps.
  finder_.find(model.lookup(), rows, has_edges, model.weights().data());
  sum_weights(finder_.weights(TemplateKind::kUnigram, 0), unigrams, n, n,
              y_count, cost, &sums_, &lattice_.node(0, 0));
  if (has_edges) {
    // Position 0 has no transition into it; its place stays unused.
    sum_weights(finder_.weights(TemplateKind::kBigram, 0) + 1, bigrams, n - 1,
                n, y_count * y_count, cost, &sums_, &lattice_.edge(1, 0, 0));
  }
}

// Appends one line for each row: its columns, each followed by a TAB, then the label. From verbose
// 1 on, the label carries its marginal; from 2 on, every label follows with its own, as in x TAB
// B/0.900000 TAB B/0.900000 TAB I/0.100000. The marginals need a finished forward-backward pass.
void SentenceTagger::write_rows(const SentenceRows& rows,
                                const std::vector<uint32_t>& path,
                                std::string* out) {
  if (settings_.columns == TaggedColumns::kFirstAndLabel) {
    write_first_and_label(rows, path, out);
    return;
  }
  const TaggingModel& model = *model_;
  const size_t n = rows.size();
  const size_t y_count = model.label_count();
  const int verbose = settings_.verbose;
  // Each marginal once, even where it is written twice.
  bool fast = true;
  grow(&probabilities_, n * y_count);
  for (size_t i = 0; i < n && verbose >= 1; ++i) {
    double* probability = &probabilities_[i * y_count];
    for (size_t y = 0; y < y_count; ++y) {
      // At verbose 1 only the path's label is computed; the other places keep stale values and
      // must not be read.
      if (verbose < 2 && y != path[i]) continue;
      probability[y] = lattice_.marginal(i, y);
      // One value outside the range, NaN included, makes every number in the sentence get the
      // larger room.
      fast &= probability[y] >= 0.0 && probability[y] < 1000.0;
    }
  }
  // Room for the whole sentence at once, so that writing needs no checks.
  size_t label_bytes = 0;
  for (size_t y = 0; y < y_count; ++y) label_bytes += model.label(y).size();
  const size_t number_room = fast ? kFixed6FastRoom : kFixed6SlowRoom;
  // The length of all labels together is a simple upper bound for the one label that is written
  // here.
  size_t row_room = label_bytes + 2 + number_room + 1;
  if (verbose >= 2) row_room += label_bytes + y_count * (2 + number_room);
  const size_t at = out->size();
  out->resize(at + rows.token_bytes() + rows.token_count() + n * row_room);
  char* p = &(*out)[at];
  // Taken after the resize, which may move the string's storage. Line ends are kept as offsets
  // from it and so stay good if the string moves later.
  const char* const base = out->data();
  std::vector<size_t>* line_ends = out == recording_ ? &line_ends_ : nullptr;

  for (size_t i = 0; i < n; ++i) {
    // Columns that lie in the text one TAB apart go out in one copy.
    const size_t columns = rows.columns(i);
    size_t text_bytes = 0;
    bool joined = columns > 0;
    const char* end = nullptr;
    for (size_t c = 0; c < columns; ++c) {
      const std::string_view token = rows.token(i, c);
      // The address is compared first, so the byte at `end` is read only when the next token
      // starts right behind it. For "x TAB y" the tokens have 2 bytes and the single copy takes 2
      // + 2 - 1 = 3.
      if (c > 0) joined &= token.data() == end + 1 && *end == '\t';
      end = token.data() + token.size();
      text_bytes += token.size();
    }
    if (joined) {
      const size_t size = text_bytes + columns - 1;
      std::memcpy(p, rows.token(i, 0).data(), size);
      p += size;
      *p++ = '\t';
    } else {
      for (size_t c = 0; c < columns; ++c) {
        const std::string_view token = rows.token(i, c);
        std::memcpy(p, token.data(), token.size());
        p += token.size();
        *p++ = '\t';
      }
    }
    const uint32_t best = path[i];
    p = copy_short(model.label(best), p);
    const double* probability = &probabilities_[i * y_count];
    const char* best_number = p + 1;
    if (verbose >= 1) {
      *p++ = '/';
      p = write_fixed6(probability[best], p);
    }
    const size_t best_size = static_cast<size_t>(p - best_number);
    if (verbose >= 2) {
      for (size_t y = 0; y < y_count; ++y) {
        *p++ = '\t';
        p = copy_short(model.label(y), p);
        *p++ = '/';
        // The copy goes through a local array because source and target can overlap: the fixed
        // size may reach past a short number into the place being written. Bytes copied beyond
        // best_size are overwritten next or cut off at the end. A number longer than the fast room
        // is formatted again.
        if (y == best && best_size <= kFixed6FastRoom) {
          // The best label's number is written already. A fixed-size copy
          // is cheap, and the room reserved for each number covers it.
          char copy[kFixed6FastRoom];
          std::memcpy(copy, best_number, sizeof(copy));
          std::memcpy(p, copy, sizeof(copy));
          p += best_size;
        } else {
          p = write_fixed6(probability[y], p);
        }
      }
    }
    *p++ = '\n';
    if (line_ends != nullptr) line_ends->push_back(static_cast<size_t>(p - base));
  }
  // The room was an upper bound; this cuts off what was not used.
  out->resize(static_cast<size_t>(p - out->data()));
}

// Writes a shortened row: the first column, a TAB, and whatever the full row would have in field
// kLabelColumn. That is the label when the row has exactly that many columns, an input token when
// it has more, and nothing when it has fewer.
void SentenceTagger::write_first_and_label(const SentenceRows& rows,
                                           const std::vector<uint32_t>& path,
                                           std::string* out) {
  const TaggingModel& model = *model_;
  const size_t n = rows.size();
  const bool numbers = settings_.verbose >= 1;
  bool fast = true;
  grow(&probabilities_, n);
  for (size_t i = 0; i < n && numbers; ++i) {
    // Only the path's label is printed in this form, so one marginal per row is enough.
    probabilities_[i] = lattice_.marginal(i, path[i]);
    fast &= probabilities_[i] >= 0.0 && probabilities_[i] < 1000.0;
  }
  size_t longest_label = 0;
  for (size_t y = 0; y < model.label_count(); ++y) {
    longest_label = std::max(longest_label, model.label(y).size());
  }
  const size_t field_room =
      longest_label + (numbers ? 1 + (fast ? kFixed6FastRoom : kFixed6SlowRoom) : 0);
  size_t room = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t columns = rows.columns(i);
    room += (columns > 0 ? rows.token(i, 0).size() : 0) + 2 +
            (columns > kLabelColumn ? rows.token(i, kLabelColumn).size() : field_room);
  }
  const size_t at = out->size();
  out->resize(at + room);
  char* p = &(*out)[at];
  const char* const base = out->data();
  std::vector<size_t>* line_ends = out == recording_ ? &line_ends_ : nullptr;

  for (size_t i = 0; i < n; ++i) {
    const size_t columns = rows.columns(i);
    if (columns > 0) p = copy_short(rows.token(i, 0), p);
    *p++ = '\t';
    if (columns == kLabelColumn) {
      p = copy_short(model.label(path[i]), p);
      if (numbers) {
        *p++ = '/';
        p = write_fixed6(probabilities_[i], p);
      }
    } else if (columns > kLabelColumn) {
      // Where the full row has this token, not the label field.
      p = copy_short(rows.token(i, kLabelColumn), p);
    }
    *p++ = '\n';
    if (line_ends != nullptr) line_ends->push_back(static_cast<size_t>(p - base));
  }
  out->resize(static_cast<size_t>(p - out->data()));
}

bool SentenceTagger::tag(const SentenceRows& rows, std::string* out,
                         std::string* error, size_t first_line) {
  const size_t xsize = model_->xsize();
  // All rows are checked before any output or scoring, so this error leaves `out` as it was.
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows.columns(r) < xsize) {
      *error = "line " + std::to_string(first_line + r) + ": row has " +
               std::to_string(rows.columns(r)) + " column" +
               (rows.columns(r) == 1 ? "" : "s") + ", the model needs " +
               std::to_string(xsize);
      return false;
    }
  }
  if (rows.empty()) return true;
  score(rows);
  lattice_.viterbi();
  // An n-best listing needs the normaliser log_z for its probabilities, even at verbose 0.
  const bool probabilities = settings_.verbose >= 1 || settings_.nbest >= 1;
  if (probabilities) lattice_.forward_backward();
  // Weights near the float range, scaled, can overflow the sums: no label
  // or probability of such a sentence would mean anything.
  if (!std::isfinite(lattice_.best_score()) ||
      (probabilities && !std::isfinite(lattice_.log_z()))) {
    *error = "line " + std::to_string(first_line) +
             ": the sentence's scores overflow (the model's weights times the "
             "cost factor are too large)";
    return false;
  }
  if (settings_.nbest == 0) {
    if (settings_.verbose >= 1) {
      out->append("# ");
      // The path's probability. The logs are subtracted before exp, since each score alone could
      // be too large for it: a difference of 0 prints 1.000000, and one of -0.693147 prints
      // 0.500000.
      append_fixed6(std::exp(lattice_.best_score() - lattice_.log_z()), out);
      end_line(out);
    }
    write_rows(rows, lattice_.best_path(), out);
    end_line(out);
    return true;
  }
  // A sentence may have more labellings than memory holds; the listing
  // stops with an error at a fixed bound rather than at an allocation.
  const size_t start = out->size();
  lattice_.start_nbest();
  double path_score = 0.0;
  for (size_t k = 0; k < settings_.nbest; ++k) {
    // Twice the search's bytes: its vectors double as they grow.
    if (2 * lattice_.nbest_bytes() + (out->size() - start) > kNbestMemoryLimit) {
      // Takes back the labellings already written for this sentence, and below also their recorded
      // line ends, so that text and offsets still match. Earlier sentences in `out` stay.
      out->resize(start);
      if (out == recording_) {
        while (!line_ends_.empty() && line_ends_.back() > start) line_ends_.pop_back();
      }
      *error = "line " + std::to_string(first_line) + ": the " +
               std::to_string(settings_.nbest) +
               " best labellings of the sentence need more than " +
               std::to_string(kNbestMemoryLimit >> 20) + " MB; ask for fewer";
      return false;
    }
    // Running out of paths is no error: two rows with two labels have only four labellings, so a
    // request for ten lists four.
    if (!lattice_.next_path(&nbest_path_, &path_score)) break;
    out->append("# ");
    append_unsigned(k, out);
    out->push_back(' ');
    append_fixed6(std::exp(path_score - lattice_.log_z()), out);
    end_line(out);
    write_rows(rows, nbest_path_, out);
    end_line(out);
  }
  return true;
}

bool SentenceTagger::tag_text(std::string_view text, std::string* out,
                              std::string* error) {
  return recorded(out, [&] { return cut_and_tag(text, out, error); });
}

bool SentenceTagger::cut_and_tag(std::string_view text, std::string* out,
                                 std::string* error) {
  bool tagged_any = false;
  size_t line_number = 0;
  size_t first_line = 1;
  size_t pos = 0;
  // The rows are cleared even if tagging failed, so the next call does not start with leftovers.
  auto flush = [&]() {
    if (rows_.empty()) return true;
    tagged_any = true;
    bool ok = tag(rows_, out, error, first_line);
    rows_.clear();
    return ok;
  };
  while (pos < text.size()) {
    ++line_number;
    const char first = text[pos];
    if (first == '\n' || first == ' ' || first == '\t') {
      if (!flush()) {
        out->clear();
        return false;
      }
      const size_t end = text.find('\n', pos);
      pos = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    if (rows_.empty()) first_line = line_number;
    pos = rows_.add_next_line(text, pos) + 1;
  }
  if (!flush()) {
    out->clear();
    return false;
  }
  if (!tagged_any) append_no_rows(out);
  return true;
}

// Text without rows still produces output: the header line that the settings call for, if there is
// one, and then the line end that closes a sentence.
void SentenceTagger::append_no_rows(std::string* out) {
  // No rows at all: the one empty labelling, with probability 1.
  if (settings_.nbest >= 1) {
    out->append("# 0 1.000000");
    end_line(out);
  } else if (settings_.verbose >= 1) {
    out->append("# 1.000000");
    end_line(out);
  }
  end_line(out);
}

bool SentenceTagger::tag_text(std::string_view text, const RowLayout& layout,
                              std::string* out, std::string* error) {
  if (!layout.valid) return tag_text(text, out, error);
  size_t covered = 0;
  for (const RowLayout::Line& line : layout.lines) covered += line.bytes();
  // take_and_tag() walks the text by the layout's line lengths without looking for its end, so the
  // lengths must add up to the text exactly. Otherwise the layout is ignored and the text is cut
  // afresh.
  if (covered != text.size()) return tag_text(text, out, error);
  return recorded(out, [&] { return take_and_tag(text, layout, out, error); });
}

bool SentenceTagger::take_and_tag(std::string_view text, const RowLayout& layout,
                                  std::string* out, std::string* error) {
  bool tagged_any = false;
  const char* at = text.data();
  const RowLayout::Line* lines = layout.lines.data();
  const size_t count = layout.lines.size();
  // Every line of the text is one of the layout's, so line numbers follow.
  size_t l = 0;
  while (l < count) {
    // An empty line is just its newline, so the text position and the line index both move by one.
    if (lines[l].first == 0) {  // an empty line
      ++at;
      ++l;
      continue;
    }
    size_t end = l + 1;
    while (end < count && lines[end].first != 0) ++end;
    rows_.clear();
    at = rows_.add_laid_out(at, lines + l, end - l);
    tagged_any = true;
    // l counts from 0, while messages count lines from 1.
    const bool ok = tag(rows_, out, error, l + 1);
    rows_.clear();
    if (!ok) {
      out->clear();
      return false;
    }
    l = end;
  }
  if (!tagged_any) append_no_rows(out);
  return true;
}

}  // namespace lumeth
