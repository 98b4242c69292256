#include "crf/sentence_tagger.h"

#include <cmath>
#include <cstdio>

#include "crf/model_reader.h"

namespace lumeth {
namespace {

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

void append_fixed6(double value, std::string* out) {
  // The fast path covers probabilities; anything else, and values too close
  // to a rounding boundary for the product below to decide, go to printf.
  if (value >= 0.0 && value < 1000.0) {
    const double scaled = value * 1e6;
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;
    if (std::fabs(fraction - 0.5) > 1e-4) {
      uint64_t units = static_cast<uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
      append_unsigned(units / 1000000, out);
      out->push_back('.');
      uint64_t decimals = units % 1000000;
      char digits[6];
      for (int i = 5; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + decimals % 10);
        decimals /= 10;
      }
      out->append(digits, 6);
      return;
    }
  }
  char buffer[400];
  int n = std::snprintf(buffer, sizeof(buffer), "%f", value);
  if (n > 0) out->append(buffer, static_cast<size_t>(n));
}

std::shared_ptr<const TaggingModel> TaggingModel::build(const Model& model,
                                                        std::string* error) {
  if (!check_model(model, error)) return nullptr;
  auto result = std::make_shared<TaggingModel>();
  result->xsize_ = model.xsize;
  result->labels_ = model.labels;
  std::string text;
  for (const std::string& line : model.templates) {
    text += line;
    text += '\n';
  }
  if (!result->templates_.parse(text, error)) return nullptr;
  // Unigram lines first, whatever order the model listed them in.
  for (const std::string& line : result->templates_.lines()) {
    result->template_text_ += line;
    result->template_text_ += '\n';
  }
  if (!result->index_.build(model.features, error)) return nullptr;
  for (TemplateKind kind : {TemplateKind::kUnigram, TemplateKind::kBigram}) {
    const FeatureTemplates& templates = result->templates_;
    std::vector<int64_t>& ids =
        result->constant_ids_[kind == TemplateKind::kUnigram ? 0 : 1];
    for (size_t t = 0; t < templates.count(kind); ++t) {
      ids.push_back(templates.is_constant(kind, t)
                        ? result->index_.find(templates.line(kind, t))
                        : kNotConstant);
    }
  }
  result->weights_.resize(model.weights.size());
  for (size_t i = 0; i < model.weights.size(); ++i) {
    result->weights_[i] = static_cast<float>(model.weights[i]);
  }
  return result;
}

std::shared_ptr<const TaggingModel> TaggingModel::load(const std::string& path,
                                                       std::string* error) {
  Model model;
  if (!read_model_file(path, &model, error)) return nullptr;
  std::string message;
  auto result = build(model, &message);
  if (!result) *error = path + ": " + message;
  return result;
}

SentenceTagger::SentenceTagger(std::shared_ptr<const TaggingModel> model,
                               const TaggerSettings& settings)
    : model_(std::move(model)), settings_(settings) {}

namespace {
constexpr int64_t kLookUp = -3;
}  // namespace

void SentenceTagger::expand_position(TemplateKind kind,
                                     const SentenceRows& rows,
                                     size_t position) {
  const TaggingModel& model = *model_;
  const FeatureTemplates& templates = model.templates();
  const FeatureIndex& index = model.index();
  size_t offset = key_ends_.empty() ? 0 : key_ends_.back();
  for (size_t t = 0; t < templates.count(kind); ++t) {
    int64_t id = model.constant_id(kind, t);
    uint64_t hash = 0;
    size_t length = 0;
    if (id == TaggingModel::kNotConstant) {
      if (templates.expand_at(kind, t, rows, position, offset, &keys_,
                              &length)) {
        hash = FeatureIndex::hash_bytes(
            std::string_view(keys_.data() + offset, length));
        index.prefetch(hash);
        id = kLookUp;
      } else {
        id = -1;  // cannot happen once rows passed the xsize check
      }
    }
    offset += length;
    ids_.push_back(id);
    hashes_.push_back(hash);
    key_ends_.push_back(offset);
  }
}

void SentenceTagger::score(const SentenceRows& rows) {
  const TaggingModel& model = *model_;
  const FeatureIndex& index = model.index();
  const float* weights = model.weights().data();
  const size_t n = rows.size();
  const size_t y_count = model.label_count();
  const double cost = settings_.cost_factor;
  const bool has_edges = model.templates().bigram_count() > 0 && n > 1;
  lattice_.reset(n, y_count, has_edges);
  sums_.resize(has_edges ? y_count * y_count : y_count);

  // Every feature string of the sentence is expanded and hashed, and its
  // slot prefetched, before the first lookup; then every lookup prefetches
  // its weights before the first sum. The table's cache misses so overlap
  // instead of following one another.
  ids_.clear();
  hashes_.clear();
  key_ends_.clear();
  for (size_t i = 0; i < n; ++i) {
    expand_position(TemplateKind::kUnigram, rows, i);
    if (has_edges && i > 0) expand_position(TemplateKind::kBigram, rows, i);
  }
  size_t begin = 0;
  for (size_t k = 0; k < ids_.size(); ++k) {
    if (ids_[k] == kLookUp) {
      std::string_view key(keys_.data() + begin, key_ends_[k] - begin);
      ids_[k] = index.find(key, hashes_[k]);
    }
    if (ids_[k] >= 0) __builtin_prefetch(weights + ids_[k]);
    begin = key_ends_[k];
  }

  // Sums run in float32, feature by feature in template order, as the
  // model's weights were meant to be added; the cost factor applies after.
  const size_t unigrams = model.templates().unigram_count();
  const size_t bigrams = model.templates().bigram_count();
  const int64_t* id = ids_.data();
  for (size_t i = 0; i < n; ++i) {
    std::fill(sums_.begin(), sums_.begin() + y_count, 0.0f);
    for (size_t t = 0; t < unigrams; ++t, ++id) {
      if (*id < 0) continue;
      const float* w = weights + *id;
      for (size_t y = 0; y < y_count; ++y) sums_[y] += w[y];
    }
    for (size_t y = 0; y < y_count; ++y) {
      lattice_.node(i, y) = cost * static_cast<double>(sums_[y]);
    }
    if (!has_edges || i == 0) continue;
    const size_t pairs = y_count * y_count;
    std::fill(sums_.begin(), sums_.begin() + pairs, 0.0f);
    for (size_t t = 0; t < bigrams; ++t, ++id) {
      if (*id < 0) continue;
      const float* w = weights + *id;
      for (size_t k = 0; k < pairs; ++k) sums_[k] += w[k];
    }
    for (size_t a = 0; a < y_count; ++a) {
      for (size_t b = 0; b < y_count; ++b) {
        lattice_.edge(i, a, b) =
            cost * static_cast<double>(sums_[a * y_count + b]);
      }
    }
  }
}

void SentenceTagger::write_rows(const SentenceRows& rows,
                                const std::vector<uint32_t>& path,
                                std::string* out) const {
  const TaggingModel& model = *model_;
  const size_t y_count = model.label_count();
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t c = 0; c < rows.columns(i); ++c) {
      out->append(rows.token(i, c));
      out->push_back('\t');
    }
    const uint32_t y = path[i];
    out->append(model.label(y));
    if (settings_.verbose >= 1) {
      out->push_back('/');
      append_fixed6(lattice_.marginal(i, y), out);
    }
    if (settings_.verbose >= 2) {
      for (size_t j = 0; j < y_count; ++j) {
        out->push_back('\t');
        out->append(model.label(j));
        out->push_back('/');
        append_fixed6(lattice_.marginal(i, j), out);
      }
    }
    out->push_back('\n');
  }
}

bool SentenceTagger::tag(const SentenceRows& rows, std::string* out,
                         std::string* error, size_t first_line) {
  const size_t xsize = model_->xsize();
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
  if (settings_.verbose >= 1 || settings_.nbest >= 1) {
    lattice_.forward_backward();
  }
  if (settings_.nbest == 0) {
    if (settings_.verbose >= 1) {
      out->append("# ");
      append_fixed6(std::exp(lattice_.best_score() - lattice_.log_z()), out);
      out->push_back('\n');
    }
    write_rows(rows, lattice_.best_path(), out);
    out->push_back('\n');
    return true;
  }
  lattice_.start_nbest();
  double path_score = 0.0;
  for (size_t k = 0; k < settings_.nbest; ++k) {
    if (!lattice_.next_path(&nbest_path_, &path_score)) break;
    out->append("# ");
    append_unsigned(k, out);
    out->push_back(' ');
    append_fixed6(std::exp(path_score - lattice_.log_z()), out);
    out->push_back('\n');
    write_rows(rows, nbest_path_, out);
    out->push_back('\n');
  }
  return true;
}

bool SentenceTagger::tag_text(std::string_view text, std::string* out,
                              std::string* error) {
  out->clear();
  rows_.clear();
  bool tagged_any = false;
  size_t line_number = 0;
  size_t first_line = 1;
  size_t pos = 0;
  auto flush = [&]() {
    if (rows_.empty()) return true;
    tagged_any = true;
    bool ok = tag(rows_, out, error, first_line);
    rows_.clear();
    return ok;
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    if (line.empty() || line[0] == ' ' || line[0] == '\t') {
      if (!flush()) {
        out->clear();
        return false;
      }
      continue;
    }
    if (rows_.empty()) first_line = line_number;
    rows_.add_line(line);
  }
  if (!flush()) {
    out->clear();
    return false;
  }
  if (!tagged_any) {
    // No rows at all: the one empty labelling, with probability 1.
    if (settings_.nbest >= 1) {
      out->append("# 0 1.000000\n");
    } else if (settings_.verbose >= 1) {
      out->append("# 1.000000\n");
    }
    out->push_back('\n');
  }
  return true;
}

}  // namespace lumeth
