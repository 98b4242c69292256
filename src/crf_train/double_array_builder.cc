#include "crf_train/double_array_builder.h"

#include <algorithm>
#include <string>

namespace lumeth {
namespace {

using KeyList = std::vector<std::pair<std::string_view, int32_t>>;

// A run of keys that share their first `depth` bytes, reached by `code`
// (0 for the end of the key, otherwise byte + 1).
struct Sibling {
  uint32_t code;
  size_t depth;
  size_t left;
  size_t right;
};

// Places the nodes in the order of a depth-first walk over the sorted keys,
// each node's children at the first begin where they all fit (the layout of
// darts 0.32). The walk keeps its own stack: keys are outside input, and a
// recursion per key byte overflows the thread's stack on long keys.
class Builder {
 public:
  explicit Builder(const KeyList& keys) : keys_(keys) {}

  void build(std::vector<DoubleArrayUnit>* out) {
    grow(8192);
    units_[0].base = 1;
    // A node whose children are placed at `begin`; `next` is the child
    // whose subtree comes next.
    struct Frame {
      std::vector<Sibling> children;
      size_t begin;
      size_t next;
    };
    std::vector<Frame> stack;
    std::vector<Sibling> children;
    fetch(Sibling{0, 0, 0, keys_.size()}, &children);
    stack.push_back(Frame{children, place(children), 0});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.children.size()) {
        const size_t begin = frame.begin;
        stack.pop_back();
        if (!stack.empty()) {
          const Frame& parent = stack.back();
          units_[parent.begin + parent.children[parent.next - 1].code].base =
              static_cast<int32_t>(begin);
        }
        continue;
      }
      const Sibling& s = frame.children[frame.next++];
      if (s.code == 0) {
        units_[frame.begin].base = -keys_[s.left].second - 1;
        continue;
      }
      fetch(s, &children);
      const size_t begin = place(children);  // before push_back moves `frame`
      stack.push_back(Frame{children, begin, 0});
    }
    grow(size_ + 257);
    out->assign(units_.begin(), units_.begin() + size_ + 257);
  }

 private:
  void grow(size_t wanted) {
    if (wanted <= units_.size()) return;
    size_t n = std::max(wanted, units_.size() * 2);
    units_.resize(n);
    used_.resize(n, false);
  }

  // The children of `parent`: one per distinct code at its depth.
  void fetch(const Sibling& parent, std::vector<Sibling>* children) const {
    children->clear();
    const size_t depth = parent.depth;
    for (size_t i = parent.left; i < parent.right; ++i) {
      std::string_view key = keys_[i].first;
      if (key.size() < depth) continue;
      uint32_t code = key.size() == depth
                          ? 0
                          : static_cast<unsigned char>(key[depth]) + 1u;
      if (!children->empty() && children->back().code == code) continue;
      if (!children->empty()) children->back().right = i;
      children->push_back(Sibling{code, depth + 1, i, parent.right});
    }
  }

  // Finds a free begin for `siblings` and claims their units. Returns the
  // begin.
  size_t place(const std::vector<Sibling>& siblings) {
    const uint32_t first = siblings.front().code;
    const uint32_t last = siblings.back().code;
    size_t pos = std::max<size_t>(first + 1, next_) - 1;
    size_t nonzero = 0;
    bool seen_free = false;
    size_t begin = 0;
    for (;;) {
      ++pos;
      grow(pos + 1);
      if (units_[pos].check != 0) {
        ++nonzero;
        continue;
      }
      if (!seen_free) {
        next_ = pos;
        seen_free = true;
      }
      begin = pos - first;
      grow(begin + last + 1);
      if (used_[begin]) continue;
      bool clash = false;
      for (size_t i = 1; i < siblings.size(); ++i) {
        if (units_[begin + siblings[i].code].check != 0) {
          clash = true;
          break;
        }
      }
      if (!clash) break;
    }
    // Skip a densely filled stretch next time.
    if (static_cast<double>(nonzero) / static_cast<double>(pos - next_ + 1) >=
        0.95) {
      next_ = pos;
    }
    used_[begin] = true;
    size_ = std::max(size_, begin + last + 1);
    for (const Sibling& s : siblings) {
      units_[begin + s.code].check = static_cast<uint32_t>(begin);
    }
    return begin;
  }

  const KeyList& keys_;
  std::vector<DoubleArrayUnit> units_;
  std::vector<bool> used_;
  size_t next_ = 0;
  size_t size_ = 0;
};

bool key_less(std::string_view a, std::string_view b) {
  // string_view compares with char_traits<char>, which orders bytes as
  // unsigned, but say so rather than rely on it.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

bool build_double_array(const KeyList& keys,
                        std::vector<DoubleArrayUnit>* units,
                        std::string* error) {
  if (keys.empty()) {
    *error = "no keys to index";
    return false;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].second < 0) {
      *error = "negative id for key: " + std::string(keys[i].first);
      return false;
    }
    if (keys[i].first.find('\0') != std::string_view::npos) {
      *error = "key contains a NUL byte";
      return false;
    }
    if (i > 0 && !key_less(keys[i - 1].first, keys[i].first)) {
      *error = "keys not sorted or duplicated at: " +
               std::string(keys[i].first);
      return false;
    }
  }
  Builder builder(keys);
  builder.build(units);
  return true;
}

int64_t double_array_find(const std::vector<DoubleArrayUnit>& units,
                          std::string_view key) {
  if (units.empty()) return -1;
  uint32_t b = static_cast<uint32_t>(units[0].base);
  for (char ch : key) {
    size_t p = static_cast<size_t>(b) + static_cast<unsigned char>(ch) + 1;
    if (p >= units.size() || units[p].check != b) return -1;
    b = static_cast<uint32_t>(units[p].base);
  }
  size_t p = b;
  if (p >= units.size() || units[p].check != b || units[p].base >= 0) {
    return -1;
  }
  return -static_cast<int64_t>(units[p].base) - 1;
}

}  // namespace lumeth
