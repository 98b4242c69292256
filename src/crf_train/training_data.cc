// Over 500 lines: reading rows, interning their features and renumbering
// the weights all work on the builder's one private state (the dictionary,
// the id blocks and the per-position counts).
#include "crf_train/training_data.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace lumeth {
namespace {

// Base ids must fit the trie's int32 values and liblbfgs's int sizes.
constexpr uint64_t kMaxWeights = std::numeric_limits<int32_t>::max();
constexpr uint32_t kRemoved = std::numeric_limits<uint32_t>::max();

bool byte_less(std::string_view a, std::string_view b) {
  // char_traits<char>::compare orders bytes as unsigned char.
  return a.compare(b) < 0;
}

// Feature strings interned into one arena: string -> ordinal of first
// appearance, with a count of occurrences. Far leaner than a map of
// std::string for the millions of features of a large training set.
class FeatureDictionary {
 public:
  FeatureDictionary() : slots_(1u << 16, 0), mask_((1u << 16) - 1) {}

  static uint32_t hash_of(std::string_view key) {
    return static_cast<uint32_t>(std::hash<std::string_view>()(key));
  }

  // Starts loading what intern() of a key with this hash reads first.
  void prefetch(uint32_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

  // Starts loading the entry the key's home slot names, if any.
  void prefetch_entry(uint32_t hash) const {
    const uint64_t stored = slots_[hash & mask_];
    if (stored != 0) __builtin_prefetch(&entries_[static_cast<uint32_t>(stored) - 1]);
  }

  // Returns the ordinal of `key` (whose hash_of is `hash`), adding it on
  // first sight, and counts it. Returns kRemoved when the dictionary is full.
  uint32_t intern(std::string_view key, uint32_t hash) {
    size_t slot = hash & mask_;
    for (;;) {
      const uint64_t stored = slots_[slot];
      if (stored == 0) break;
      // The slot keeps the hash, so most mismatches never touch the entry.
      if (static_cast<uint32_t>(stored >> 32) == hash) {
        const uint32_t ordinal = static_cast<uint32_t>(stored) - 1;
        Entry& e = entries_[ordinal];
        if (e.length == key.size() &&
            std::string_view(text_.data() + e.offset, e.length) == key) {
          if (e.count != std::numeric_limits<uint32_t>::max()) ++e.count;
          return ordinal;
        }
      }
      slot = (slot + 1) & mask_;
    }
    if (entries_.size() >= kRemoved - 1) return kRemoved;
    entries_.push_back(Entry{text_.size(), static_cast<uint32_t>(key.size()), 1, hash});
    text_.append(key);
    const uint32_t ordinal = static_cast<uint32_t>(entries_.size() - 1);
    slots_[slot] = pack(hash, ordinal);
    if (entries_.size() * 2 > slots_.size()) grow();
    return ordinal;
  }

  size_t size() const { return entries_.size(); }
  uint32_t count(uint32_t ordinal) const { return entries_[ordinal].count; }
  uint64_t offset(uint32_t ordinal) const { return entries_[ordinal].offset; }
  uint32_t length(uint32_t ordinal) const { return entries_[ordinal].length; }
  std::string_view key(uint32_t ordinal) const {
    const Entry& e = entries_[ordinal];
    return std::string_view(text_.data() + e.offset, e.length);
  }
  std::string take_text() { return std::move(text_); }

 private:
  struct Entry {
    uint64_t offset;
    uint32_t length;
    uint32_t count;
    uint32_t hash;
  };

  static uint64_t pack(uint32_t hash, uint32_t ordinal) {
    return (static_cast<uint64_t>(hash) << 32) | (ordinal + 1u);
  }

  void grow() {
    std::vector<uint64_t> slots(slots_.size() * 2, 0);
    const size_t mask = slots.size() - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
      size_t slot = entries_[i].hash & mask;
      while (slots[slot] != 0) slot = (slot + 1) & mask;
      slots[slot] = pack(entries_[i].hash, static_cast<uint32_t>(i));
    }
    slots_.swap(slots);
    mask_ = mask;
  }

  std::string text_;
  std::vector<Entry> entries_;
  std::vector<uint64_t> slots_;  // hash << 32 | ordinal + 1; 0 is free
  size_t mask_;
};

// The 1-based number of the first line of `text` equal to `line`, or 0.
size_t line_number_of(std::string_view text, std::string_view line) {
  size_t number = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    if (text.substr(pos, end - pos) == line) return number;
    pos = end + 1;
  }
  return 0;
}

}  // namespace

uint64_t IdStore::append(const uint32_t* ids, size_t count) {
  constexpr size_t kBlock = size_t{1} << 20;
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < count) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(kBlock, count));
  }
  std::vector<uint32_t>& block = blocks_.back();
  const uint64_t handle = (static_cast<uint64_t>(blocks_.size() - 1) << 32) | block.size();
  block.insert(block.end(), ids, ids + count);
  return handle;
}

void IdStore::release_before(uint64_t handle) {
  for (size_t b = std::min<size_t>(handle >> 32, blocks_.size()); b-- > 0;) {
    if (blocks_[b].capacity() == 0) break;
    std::vector<uint32_t>().swap(blocks_[b]);
  }
}

class TrainingDataBuilder::Impl {
 public:
  // Feature strings of whole sentences on their way to the dictionary.
  // The reading thread expands the templates into batch_; interning, on
  // a second thread when threads_ > 1, fills the dictionary, ids_ and the
  // sentence handles in sentence order, so ordinals and counts are the
  // same either way.
  static constexpr size_t kBatchBytes = size_t{1} << 20;
  struct PendingSentence {
    uint32_t unigrams;  // feature strings in the batch
    uint32_t bigrams;
    uint64_t line;      // for messages: where the sentence ended
  };
  struct Batch {
    std::string text;
    std::vector<size_t> ends;
    std::vector<uint32_t> hashes;
    std::vector<PendingSentence> sentences;
    void clear() {
      text.clear();
      ends.clear();
      hashes.clear();
      sentences.clear();
    }
  };

  bool nul_features_dropped_ = false;
  Impl(const FeatureTemplates& templates, std::string_view template_text,
       std::string_view template_name, std::string_view rows_name)
      : templates_(templates),
        template_text_(template_text),
        template_name_(template_name),
        rows_name_(rows_name) {}
  ~Impl() { stop_worker(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void set_threads(int threads) { threads_ = threads; }

  void keep_only(std::vector<std::string_view> features) {
    std::sort(features.begin(), features.end(), byte_less);
    only_ = std::move(features);
    restricted_ = true;
  }

  bool add_text(std::string_view text, std::string* error) {
    if (!check_usable(error)) return false;
    while (!text.empty()) {
      size_t end = text.find('\n');
      if (end == std::string_view::npos) {
        pending_.append(text);
        return true;
      }
      bool ok;
      if (pending_.empty()) {
        ok = add_line(text.substr(0, end), error);
      } else {
        pending_.append(text.substr(0, end));
        ok = add_line(pending_, error);
        pending_.clear();
      }
      if (!ok) return false;
      text.remove_prefix(end + 1);
    }
    return true;
  }

  bool add_line(std::string_view line, std::string* error) {
    if (!check_usable(error)) return false;
    ++line_number_;
    if (line.empty() || line[0] == ' ' || line[0] == '\t') {
      return end_sentence(error);
    }
    // A NUL would end a feature string early in the model's trie.
    if (!nul_features_dropped_ && line.find('\0') != std::string_view::npos) {
      return fail(where() + "row contains a NUL byte", error);
    }
    const size_t first = token_begin_.size();
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == '\t' || line[i] == ' ')) ++i;
      const size_t begin = i;
      while (i < line.size() && line[i] != '\t' && line[i] != ' ') ++i;
      if (i > begin) {
        token_begin_.push_back(sentence_text_.size());
        token_size_.push_back(i - begin);
        sentence_text_.append(line.substr(begin, i - begin));
      }
    }
    const size_t count = token_begin_.size() - first;
    if (count > 0 && std::string_view(sentence_text_)
                             .substr(token_begin_.back())
                             .find('\0') != std::string_view::npos) {
      return fail(where() + "label contains a NUL byte", error);
    }
    if (columns_ == 0) {
      if (count < 2) {
        return fail(where() + "a training row needs at least two columns " +
                        "(features, then the answer label), this one has " +
                        std::to_string(count),
                    error);
      }
      columns_ = count;
      first_row_line_ = line_number_;
      if (!check_template_columns(error)) return false;
      // Per-position feature counts are kept in 16 bits.
      if (templates_.count(TemplateKind::kUnigram) > 0xffff ||
          templates_.count(TemplateKind::kBigram) > 0xffff) {
        return fail(template_name_ + ": more than 65535 unigram or bigram templates", error);
      }
    } else if (count != columns_) {
      return fail(where() + "row has " + std::to_string(count) +
                      " columns, but the first row (line " +
                      std::to_string(first_row_line_) + ") has " +
                      std::to_string(columns_),
                  error);
    }
    ++sentence_rows_;
    return true;
  }

  bool finish(int min_freq, TrainingData* data, std::string* error) {
    if (!check_usable(error)) return false;
    if (!pending_.empty()) {
      std::string last;
      last.swap(pending_);
      if (!add_line(last, error)) return false;
    }
    if (!end_sentence(error)) return false;
    settle();
    stop_worker();
    if (!intern_error_.empty()) return fail(intern_error_, error);
    finished_ = true;
    if (answers_.empty()) {
      *error = rows_name_ + ": no training rows";
      return false;
    }

    // Labels in byte order.
    std::vector<uint32_t> order(label_names_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
      return byte_less(label_names_[a], label_names_[b]);
    });
    std::vector<uint32_t> rank(order.size());
    data->labels.clear();
    for (uint32_t r = 0; r < order.size(); ++r) {
      rank[order[r]] = r;
      data->labels.push_back(label_names_[order[r]]);
    }
    for (uint32_t& a : answers_) a = rank[a];
    const uint64_t y = data->labels.size();

    // Base ids: first appearance, or byte order of the survivors of -f.
    const size_t feature_count = dictionary_.size();
    std::vector<uint32_t> base(feature_count, kRemoved);
    std::vector<uint32_t> kept;
    kept.reserve(feature_count);
    for (uint32_t f = 0; f < feature_count; ++f) {
      if ((min_freq <= 1 || dictionary_.count(f) >= static_cast<uint32_t>(min_freq)) &&
          (!restricted_ ||
           std::binary_search(only_.begin(), only_.end(), dictionary_.key(f), byte_less))) {
        kept.push_back(f);
      }
    }
    auto key_less = [this](uint32_t a, uint32_t b) {
      return byte_less(dictionary_.key(a), dictionary_.key(b));
    };
    const bool byte_order = min_freq > 1 || restricted_;
    if (byte_order) std::sort(kept.begin(), kept.end(), key_less);
    uint64_t max_id = 0;
    for (uint32_t f : kept) {
      base[f] = static_cast<uint32_t>(max_id);
      const std::string_view key = dictionary_.key(f);
      max_id += !key.empty() && key[0] == 'U' ? y : y * y;
      if (max_id > kMaxWeights) {
        *error = rows_name_ + ": too many features for a model (more than " +
                 std::to_string(kMaxWeights) + " weights); raise -f";
        return false;
      }
    }
    if (max_id == 0) {
      const std::string cut = " " + std::to_string(min_freq) + " times or more (-f " +
                              std::to_string(min_freq) + ")";
      *error = restricted_ ? rows_name_ + ": none of the features to keep occurs" +
                                 (min_freq > 1 ? cut : std::string())
                           : rows_name_ + ": no feature occurs" + cut;
      return false;
    }

    // Weight ids: the most frequent features first, ties in base-id order.
    std::vector<uint32_t> by_count(kept);
    std::stable_sort(by_count.begin(), by_count.end(), [this, &base](uint32_t a, uint32_t b) {
      const uint32_t ca = dictionary_.count(a), cb = dictionary_.count(b);
      return ca != cb ? ca > cb : base[a] < base[b];
    });
    std::vector<uint32_t> weight(feature_count, kRemoved);
    uint64_t next = 0;
    for (uint32_t f : by_count) {
      weight[f] = static_cast<uint32_t>(next);
      const std::string_view key = dictionary_.key(f);
      next += !key.empty() && key[0] == 'U' ? y : y * y;
    }
    by_count = std::vector<uint32_t>();

    data->max_id = max_id;
    data->xsize = std::max(1, templates_.max_column() + 1);
    data->templates = templates_.lines();
    if (kept.size() == feature_count) {
      for (size_t s = 0; s + 1 < sentence_begin_.size(); ++s) {
        const uint64_t first = sentence_begin_[s], end = sentence_begin_[s + 1];
        remap(weight, first, end, ids_.at(sentence_unigrams_[s]), &unigram_count_);
        remap(weight, first, end, ids_.at(sentence_bigrams_[s]), &bigram_count_);
      }
    } else {
      // The dropped features' ids would stay in the blocks through the whole
      // training: move the kept ones into fresh blocks, freeing each old
      // block once it is read.
      IdStore packed;
      for (size_t s = 0; s + 1 < sentence_begin_.size(); ++s) {
        const uint64_t first = sentence_begin_[s], end = sentence_begin_[s + 1];
        for (auto* pieces : {&sentence_unigrams_, &sentence_bigrams_}) {
          uint64_t& handle = (*pieces)[s];
          uint32_t* ids = ids_.at(handle);
          const size_t kept_ids = remap(weight, first, end, ids,
                                        pieces == &sentence_unigrams_ ? &unigram_count_
                                                                      : &bigram_count_);
          ids_.release_before(handle);
          handle = packed.append(ids, kept_ids);
        }
      }
      ids_ = std::move(packed);
    }
    data->sentence_begin = std::move(sentence_begin_);
    data->answers = std::move(answers_);
    data->unigram_count = std::move(unigram_count_);
    data->bigram_count = std::move(bigram_count_);
    data->sentence_unigrams = std::move(sentence_unigrams_);
    data->sentence_bigrams = std::move(sentence_bigrams_);
    data->ids = std::move(ids_);

    if (!byte_order) std::sort(kept.begin(), kept.end(), key_less);
    // Only the kept strings stay: a cut-off usually drops most of them.
    if (kept.size() == feature_count) {
      data->feature_text = dictionary_.take_text();
    } else {
      uint64_t bytes = 0;
      for (uint32_t f : kept) bytes += dictionary_.length(f);
      data->feature_text.clear();
      data->feature_text.reserve(bytes);
      for (uint32_t f : kept) data->feature_text.append(dictionary_.key(f));
    }
    data->features.clear();
    data->features.reserve(kept.size());
    const bool compact = kept.size() != feature_count;
    uint64_t offset = 0;
    for (uint32_t f : kept) {
      const uint64_t at = compact ? offset : dictionary_.offset(f);
      offset += dictionary_.length(f);
      data->features.push_back(TrainingFeature{
          std::string_view(data->feature_text).substr(at, dictionary_.length(f)), base[f],
          weight[f]});
    }
    return true;
  }

  size_t sentences() const {
    return sentence_begin_.empty() ? 0 : sentence_begin_.size() - 1;
  }
  uint64_t rows() const { return answers_.size(); }
  uint64_t lines() const { return line_number_; }

 private:
  std::string where() const {
    return rows_name_ + ":" + std::to_string(line_number_) + ": ";
  }

  bool fail(const std::string& message, std::string* error) {
    // Sentences before this point are interned first: a failure there is
    // the one a reader going line by line would have met.
    settle();
    failure_ = intern_error_.empty() ? message : intern_error_;
    *error = failure_;
    return false;
  }

  bool check_usable(std::string* error) {
    if (!failure_.empty()) {
      *error = failure_;
      return false;
    }
    if (finished_) {
      *error = "training data already finished";
      return false;
    }
    return true;
  }

  // Every template must name only feature columns of the rows; checked once
  // on the first row, by expanding each template in the middle of a probe
  // sentence long enough for every row offset to land inside it.
  bool check_template_columns(std::string* error) {
    const size_t features = columns_ - 1;
    std::vector<std::string_view> probe_row(features, "x");
    SentenceRows probe;
    for (int r = 0; r < 2 * FeatureTemplates::kMaxRowOffset + 1; ++r) probe.add_row(probe_row);
    std::string scratch;
    for (TemplateKind kind : {TemplateKind::kUnigram, TemplateKind::kBigram}) {
      for (size_t t = 0; t < templates_.count(kind); ++t) {
        scratch.clear();
        if (templates_.expand(kind, t, probe, FeatureTemplates::kMaxRowOffset, &scratch)) {
          continue;
        }
        const std::string& line = templates_.line(kind, t);
        FeatureTemplates single;
        std::string ignored;
        int column = single.parse(line, &ignored) ? single.max_column() : -1;
        size_t number = line_number_of(template_text_, line);
        return fail(template_name_ + ":" + std::to_string(number) + ": template \"" +
                        line + "\" names column " + std::to_string(column) + ", but " +
                        rows_name_ + " has only " + std::to_string(features) +
                        " feature column" + (features == 1 ? "" : "s") + " (line " +
                        std::to_string(line_number_) + " has " + std::to_string(columns_) +
                        " columns; the last is the answer)",
                    error);
      }
    }
    return true;
  }

  uint32_t label_id(std::string_view label) {
    auto it = label_ids_.find(std::string(label));
    if (it != label_ids_.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(label_names_.size());
    label_names_.emplace_back(label);
    label_ids_.emplace(label_names_.back(), id);
    return id;
  }

  // Adds the position's features to the batch for interning; the
  // position's count is of the features kept: the ones dropped for a NUL
  // byte have no id, and remap reads exactly `count` ids per position.
  uint32_t collect(const ExpandedFeatures& features, std::vector<uint16_t>* counts) {
    uint16_t kept = 0;
    for (size_t k = 0; k < features.size(); ++k) {
      const std::string_view key = features[k];
      if (nul_features_dropped_ && key.find('\0') != std::string_view::npos) continue;
      batch_.text.append(key);
      batch_.ends.push_back(batch_.text.size());
      batch_.hashes.push_back(FeatureDictionary::hash_of(key));
      ++kept;
    }
    counts->push_back(kept);
    return kept;
  }

  bool end_sentence(std::string* error) {
    const size_t n = sentence_rows_;
    if (n > 0) {
      if (sentence_begin_.empty()) sentence_begin_.push_back(0);
      rows_.clear();
      std::vector<std::string_view> columns(columns_);
      for (size_t r = 0; r < n; ++r) {
        for (size_t c = 0; c < columns_; ++c) {
          const size_t t = r * columns_ + c;
          columns[c] = std::string_view(sentence_text_).substr(token_begin_[t], token_size_[t]);
        }
        rows_.add_row(columns);
        answers_.push_back(label_id(columns[columns_ - 1]));
      }
      PendingSentence pending{0, 0, line_number_};
      for (size_t i = 0; i < n; ++i) {
        if (!templates_.expand_all(TemplateKind::kUnigram, rows_, i, &expanded_)) {
          return fail_expansion(error);
        }
        pending.unigrams += collect(expanded_, &unigram_count_);
      }
      for (size_t i = 0; i < n; ++i) {
        // The first position has no previous label, so no bigram feature.
        if (i == 0) {
          bigram_count_.push_back(0);
          continue;
        }
        if (!templates_.expand_all(TemplateKind::kBigram, rows_, i, &expanded_)) {
          return fail_expansion(error);
        }
        pending.bigrams += collect(expanded_, &bigram_count_);
      }
      batch_.sentences.push_back(pending);
      sentence_begin_.push_back(answers_.size());
      if (batch_.text.size() >= kBatchBytes && !hand_off(error)) return false;
    }
    sentence_rows_ = 0;
    sentence_text_.clear();
    token_begin_.clear();
    token_size_.clear();
    return true;
  }

  // Interns the batch's sentences, in order, into the dictionary and the
  // id store; stops at the first that overflows the dictionary.
  void intern_batch(const Batch& batch) {
    // The lookups miss the cache: load each home slot well ahead and the
    // entry it names a little ahead.
    constexpr size_t kSlotAhead = 16;
    constexpr size_t kEntryAhead = 4;
    const size_t total = batch.hashes.size();
    for (size_t k = 0; k < kSlotAhead && k < total; ++k) dictionary_.prefetch(batch.hashes[k]);
    size_t k = 0;
    auto intern_next = [&](uint32_t count, uint64_t line) {
      scratch_ids_.clear();
      for (uint32_t j = 0; j < count; ++j, ++k) {
        if (k + kSlotAhead < total) dictionary_.prefetch(batch.hashes[k + kSlotAhead]);
        if (k + kEntryAhead < total) dictionary_.prefetch_entry(batch.hashes[k + kEntryAhead]);
        const size_t begin = k == 0 ? 0 : batch.ends[k - 1];
        const std::string_view key(batch.text.data() + begin, batch.ends[k] - begin);
        const uint32_t ordinal = dictionary_.intern(key, batch.hashes[k]);
        if (ordinal == kRemoved) {
          intern_error_ = rows_name_ + ":" + std::to_string(line) + ": too many distinct features";
          return false;
        }
        scratch_ids_.push_back(ordinal);
      }
      return true;
    };
    for (const PendingSentence& sentence : batch.sentences) {
      if (!intern_next(sentence.unigrams, sentence.line)) return;
      sentence_unigrams_.push_back(ids_.append(scratch_ids_.data(), scratch_ids_.size()));
      if (!intern_next(sentence.bigrams, sentence.line)) return;
      sentence_bigrams_.push_back(ids_.append(scratch_ids_.data(), scratch_ids_.size()));
    }
  }

  // Passes the collected sentences on for interning: to the interning
  // thread, once it is done with the previous batch, or here with one
  // thread. Fails once interning has failed.
  bool hand_off(std::string* error) {
    bool failed;
    if (threads_ <= 1) {
      if (intern_error_.empty()) intern_batch(batch_);
      failed = !intern_error_.empty();
    } else {
      // intern_error_ is read only while the interning thread is idle.
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return !busy_; });
      failed = !intern_error_.empty();
      if (!failed) {
        if (!worker_.joinable()) worker_ = std::thread([this] { intern_loop(); });
        std::swap(batch_, in_flight_);
        busy_ = true;
        work_.notify_one();
      }
    }
    batch_.clear();
    // fail() reports the interning failure, which came first.
    return failed ? fail(std::string(), error) : true;
  }

  void intern_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return busy_ || stopping_; });
      if (!busy_) return;
      lock.unlock();
      intern_batch(in_flight_);
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  // Waits until everything handed off is interned, then interns what is
  // still collected; afterwards intern_error_ may be read freely.
  void settle() {
    if (worker_.joinable()) {
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return !busy_; });
    }
    if (intern_error_.empty() && !batch_.sentences.empty()) intern_batch(batch_);
    batch_.clear();
  }

  void stop_worker() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    worker_.join();
  }

  bool fail_expansion(std::string* error) {
    if (!failure_.empty()) {
      *error = failure_;
      return false;
    }
    // Columns were checked on the first row, so this is not expected.
    return fail(where() + "feature templates could not be expanded", error);
  }

  // Replaces the ordinals of positions first .. end - 1, which start at
  // `ids`, by weight ids in place, dropping removed features and lowering
  // the positions' counts to match.
  // Returns the number of ids kept.
  static size_t remap(const std::vector<uint32_t>& weight, uint64_t first, uint64_t end,
                      uint32_t* ids, std::vector<uint16_t>* counts) {
    uint32_t* in = ids;
    uint32_t* out = ids;
    for (uint64_t p = first; p < end; ++p) {
      const uint16_t count = (*counts)[p];
      uint16_t kept = 0;
      for (uint16_t k = 0; k < count; ++k) {
        const uint32_t w = weight[in[k]];
        if (w != kRemoved) {
          *out++ = w;
          ++kept;
        }
      }
      in += count;
      (*counts)[p] = kept;
    }
    return static_cast<size_t>(out - ids);
  }

  const FeatureTemplates& templates_;
  std::string_view template_text_;
  std::string template_name_;
  std::string rows_name_;

  std::string failure_;
  bool finished_ = false;
  bool restricted_ = false;
  std::vector<std::string_view> only_;  // sorted by bytes

  std::string pending_;
  uint64_t line_number_ = 0;
  size_t columns_ = 0;
  uint64_t first_row_line_ = 0;

  // The current sentence.
  size_t sentence_rows_ = 0;
  std::string sentence_text_;
  std::vector<size_t> token_begin_;
  std::vector<size_t> token_size_;
  SentenceRows rows_;
  ExpandedFeatures expanded_;

  std::unordered_map<std::string, uint32_t> label_ids_;
  StringList label_names_;
  FeatureDictionary dictionary_;
  std::vector<uint64_t> sentence_begin_;
  std::vector<uint32_t> answers_;
  std::vector<uint16_t> unigram_count_;
  std::vector<uint16_t> bigram_count_;
  std::vector<uint64_t> sentence_unigrams_;
  std::vector<uint64_t> sentence_bigrams_;
  IdStore ids_;
  std::vector<uint32_t> scratch_ids_;

  int threads_ = 1;
  Batch batch_;
  Batch in_flight_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  bool busy_ = false;      // in_flight_ is being interned
  bool stopping_ = false;
  std::string intern_error_;
};

TrainingDataBuilder::TrainingDataBuilder(const FeatureTemplates& templates,
                                         std::string_view template_text,
                                         std::string_view template_name,
                                         std::string_view rows_name)
    : impl_(std::make_unique<Impl>(templates, template_text, template_name, rows_name)) {}

TrainingDataBuilder::~TrainingDataBuilder() = default;

void TrainingDataBuilder::keep_rows_with_nul() { impl_->nul_features_dropped_ = true; }

void TrainingDataBuilder::set_threads(int threads) { impl_->set_threads(threads); }

void TrainingDataBuilder::keep_only(std::vector<std::string_view> features) {
  impl_->keep_only(std::move(features));
}

bool TrainingDataBuilder::add_text(std::string_view text, std::string* error) {
  return impl_->add_text(text, error);
}

bool TrainingDataBuilder::add_line(std::string_view line, std::string* error) {
  return impl_->add_line(line, error);
}

bool TrainingDataBuilder::finish(int min_freq, TrainingData* data, std::string* error) {
  return impl_->finish(min_freq, data, error);
}

size_t TrainingDataBuilder::sentences() const { return impl_->sentences(); }
uint64_t TrainingDataBuilder::rows() const { return impl_->rows(); }
uint64_t TrainingDataBuilder::lines() const { return impl_->lines(); }

}  // namespace lumeth
