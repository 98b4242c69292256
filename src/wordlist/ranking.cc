#include "wordlist/ranking.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "common/number.h"

namespace lumeth {
namespace {

// What a low word's place holds once the heap is laid out from the tree:
// below every score, so sift_up leaves it where it is.
RankItem low_place() {
  RankItem low;
  low.score = -std::numeric_limits<double>::infinity();
  low.entry = 0;
  low.order_tail = 0;
  return low;
}

// The heap is kept by hand, not by std::priority_queue: the order of equal
// scores is part of the output and must not depend on the library.
void sift_up(RankItem* h, size_t hole, RankItem item) {
  while (hole > 0) {
    size_t parent = (hole - 1) / 2;
    if (!(h[parent].score < item.score)) break;
    h[hole] = h[parent];
    hole = parent;
  }
  h[hole] = item;
}

// Removes element 0 of the `*size` elements: the last pair x leaves its
// place, element 0 takes it, the hole at 0 sinks along the larger child
// (the right one on equal scores) and x rises from where the hole ends.
void pop_top(RankItem* h, size_t* size) {
  if (*size > 1) {
    size_t n = *size - 1;
    RankItem x = h[n];
    h[n] = h[0];
    size_t hole = 0;
    size_t child = 2;
    while (child < n) {
      if (h[child].score < h[child - 1].score) --child;
      h[hole] = h[child];
      hole = child;
      child = 2 * hole + 2;
    }
    if (child == n) {
      h[hole] = h[n - 1];
      hole = n - 1;
    }
    sift_up(h, hole, x);
  }
  --*size;
}

}  // namespace

void format_report_line(const ReportRow& row, std::string* line) {
  line->assign(row.word);
  line->push_back('\t');
  append_double(row.prob, line);
  line->push_back('\t');
  append_double(row.freq, line);
  line->push_back('\t');
  append_double(row.likelihood, line);
  line->push_back('\n');
}

Ranker::Ranker(const ReportOptions& options, const RankerSettings& settings)
    : measure_(options.sort_key == "prob"         ? Measure::kProb
               : options.sort_key == "likelihood" ? Measure::kLikelihood
               : options.sort_key == "freq"       ? Measure::kFreq
                                                  : Measure::kNone),
      options_(options),
      settings_(settings),
      bound_(measure_ == Measure::kProb         ? options.min_prob
             : measure_ == Measure::kLikelihood ? options.min_likelihood
                                                : options.min_freq),
      tree_held_(settings.low_words_as_places && measure_ != Measure::kNone) {}

uint32_t Ranker::new_node(double score, uint32_t entry) {
  uint32_t node;
  if (!free_nodes_.empty()) {
    node = free_nodes_.back();
    free_nodes_.pop_back();
  } else {
    if (tree_.size() >= kNoNode) throw std::bad_alloc();
    node = static_cast<uint32_t>(tree_.size());
    tree_.push_back(TreeNode());
  }
  tree_[node] = TreeNode{score, entry, {kNoNode, kNoNode}};
  ++tree_size_;
  return node;
}

// The heap's place p has children 2p+1 and 2p+2: the path from the root to
// it follows the bits of p+1 below the highest, 0 to the left.
namespace {
int path_length(size_t place) {
  return 63 - __builtin_clzll(static_cast<unsigned long long>(place) + 1);
}
bool path_bit(size_t place, int step) {
  return (static_cast<unsigned long long>(place) + 1) >> step & 1;
}
}  // namespace

// sift_up over the tree: the new word at `place` rises past every low
// word above it (all score less), to below its lowest ancestor in the tree,
// and from there as sift_up moves it.
void Ranker::tree_push(size_t place, double score, uint32_t entry) {
  if (root_ == kNoNode) {
    root_ = new_node(score, entry);
    return;
  }
  uint32_t chain[64];
  int length = 0;
  uint32_t node = root_;
  chain[length++] = node;
  int step = path_length(place) - 1;
  // The place is new, so the walk leaves the tree before reaching it.
  while (tree_[node].child[path_bit(place, step)] != kNoNode) {
    node = tree_[node].child[path_bit(place, step)];
    chain[length++] = node;
    --step;
  }
  const uint32_t added = new_node(score, entry);
  tree_[chain[length - 1]].child[path_bit(place, step)] = added;
  uint32_t hole = added;
  for (int k = length - 1; k >= 0 && tree_[chain[k]].score < score; --k) {
    tree_[hole].score = tree_[chain[k]].score;
    tree_[hole].entry = tree_[chain[k]].entry;
    hole = chain[k];
  }
  tree_[hole].score = score;
  tree_[hole].entry = entry;
  if (tree_size_ > settings_.tree_limit && tree_size_ > size_ / 16) lay_out_heap();
}

// pop_top over the tree, the root being above the bound. The last place's
// word x leaves; the hole at the root sinks along the larger child in the
// tree (a low child always scores less) until no child is in the tree:
// below that, pop_top walks low words only, which x, if above the bound,
// rises past as sift_up goes on from there. A low x, or the low word that
// rises into the hole, leaves the hole's place out of the tree.
void Ranker::tree_pop() {
  const size_t last = size_ - 1;
  --size_;
  if (last == 0) {
    free_nodes_.push_back(root_);
    root_ = kNoNode;
    --tree_size_;
    return;
  }
  bool x_held = false;
  TreeNode x{};
  {
    uint32_t parent = kNoNode;
    uint32_t node = root_;
    int step = path_length(last) - 1;
    while (node != kNoNode && step >= 0) {
      parent = node;
      node = tree_[node].child[path_bit(last, step)];
      --step;
    }
    if (node != kNoNode) {
      x_held = true;
      x = tree_[node];
      tree_[parent].child[path_bit(last, 0)] = kNoNode;
      free_nodes_.push_back(node);
      --tree_size_;
    }
  }
  uint32_t chain[64];
  int length = 0;
  uint32_t hole = root_;
  chain[length++] = hole;
  while (true) {
    const uint32_t left = tree_[hole].child[0];
    const uint32_t right = tree_[hole].child[1];
    uint32_t child;
    if (left != kNoNode && right != kNoNode) {
      child = tree_[right].score < tree_[left].score ? left : right;
    } else if (left != kNoNode) {
      child = left;
    } else if (right != kNoNode) {
      child = right;
    } else {
      break;
    }
    tree_[hole].score = tree_[child].score;
    tree_[hole].entry = tree_[child].entry;
    hole = child;
    chain[length++] = hole;
  }
  if (x_held) {
    int k = length - 2;
    for (; k >= 0 && tree_[chain[k]].score < x.score; --k) {
      tree_[chain[k + 1]].score = tree_[chain[k]].score;
      tree_[chain[k + 1]].entry = tree_[chain[k]].entry;
    }
    tree_[chain[k + 1]].score = x.score;
    tree_[chain[k + 1]].entry = x.entry;
    return;
  }
  if (length == 1) {
    root_ = kNoNode;
  } else {
    TreeNode& parent = tree_[chain[length - 2]];
    parent.child[parent.child[0] == hole ? 0 : 1] = kNoNode;
  }
  free_nodes_.push_back(hole);
  --tree_size_;
}

// The whole heap from the tree: each tree word at its place, -inf at every
// other, which orders the tree words as the low words' own scores would.
void Ranker::lay_out_heap() {
  const size_t capacity = std::max<size_t>(2 * size_, 4096);
  if (capacity > SIZE_MAX / sizeof(RankItem)) throw std::bad_alloc();
  ZeroedBlock block(capacity * sizeof(RankItem));
  RankItem* heap = static_cast<RankItem*>(block.data());
  const RankItem low = low_place();
  for (size_t i = 0; i < size_; ++i) heap[i] = low;
  std::vector<std::pair<uint32_t, size_t>> stack;
  if (root_ != kNoNode) stack.emplace_back(root_, 0);
  while (!stack.empty()) {
    const auto [node, place] = stack.back();
    stack.pop_back();
    heap[place].score = tree_[node].score;
    heap[place].entry = tree_[node].entry;
    for (int side = 0; side < 2; ++side) {
      if (tree_[node].child[side] != kNoNode) {
        stack.emplace_back(tree_[node].child[side], 2 * place + 1 + side);
      }
    }
  }
  block_ = std::move(block);
  heap_ = heap;
  capacity_ = capacity;
  tree_held_ = false;
  inexact_ = true;
  std::vector<TreeNode>().swap(tree_);
  std::vector<uint32_t>().swap(free_nodes_);
  root_ = kNoNode;
  tree_size_ = 0;
}

void Ranker::grow(size_t least) {
  // Millions of words are read at random: the block's 2 MB pages matter.
  size_t capacity = std::max<size_t>({least, capacity_ * 2, 4096});
  if (capacity > SIZE_MAX / sizeof(RankItem)) throw std::bad_alloc();
  ZeroedBlock block(capacity * sizeof(RankItem));
  if (size_ > 0) std::memcpy(block.data(), heap_, size_ * sizeof(RankItem));
  block_ = std::move(block);
  heap_ = static_cast<RankItem*>(block_.data());
  capacity_ = capacity;
}

void Ranker::add(const RankItem& item) {
  if (std::isnan(item.score)) {
    nan_ = true;
    if (inexact_) lost_ = true;
  }
  sift_up(heap_, size_, item);
  ++size_;
}

RankItem* Ranker::room(size_t count) {
  // Written words get their places in the heap: it is laid out now.
  if (tree_held_) lay_out_heap();
  if (capacity_ - size_ < count) grow(size_ + count);
  return heap_ + size_;
}

void Ranker::add_written(size_t count) {
  for (size_t i = 0; i < count; ++i) add(heap_[size_]);
}

void Ranker::add_places(size_t count) {
  if (tree_held_) {
    size_ += count;
    return;
  }
  // The heap was laid out from the tree.
  if (capacity_ - size_ < count) grow(size_ + count);
  const RankItem low = low_place();
  for (size_t i = 0; i < count; ++i) heap_[size_++] = low;
}

bool Ranker::drain(const Fetch& fetch, const DictionaryTrie* dictionary,
                   const ReportRowSink& sink) {
  // Once the top score fails the bound of the measure ranked by, every word
  // left fails it too and nothing more can be printed; NaN scores, which
  // order nothing, keep the walk going to the end. A tree holds just the
  // words above the bound: the walk ends with it.
  const bool stop_early = !nan_;
  bool written = true;
  // With -u but no dictionary (it could not be loaded) nothing is printed.
  while (size_ > 0 && !(options_.unknown_only && dictionary == nullptr)) {
    if (tree_held_ ? root_ == kNoNode : stop_early && !(heap_[0].score > bound_)) break;
    ReportRow row;
    fetch(tree_held_ ? tree_[root_].entry : heap_[0].entry, &row);
    row.prob = row.likelihood / row.freq;
    if (passes(row.freq, row.likelihood) &&
        (!options_.unknown_only || !dictionary->exact_match(row.word)) && !sink(row)) {
      written = false;
      break;
    }
    if (tree_held_) {
      tree_pop();
    } else {
      pop_top(heap_, &size_);
    }
  }
  size_ = 0;
  nan_ = false;
  inexact_ = false;
  tree_.clear();
  free_nodes_.clear();
  root_ = kNoNode;
  tree_size_ = 0;
  return written;
}

}  // namespace lumeth
