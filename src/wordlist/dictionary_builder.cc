#include "wordlist/dictionary_builder.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/transcode.h"

namespace lumeth {
namespace {

constexpr uint32_t kFreeCheck = 0xffffffffu;
constexpr uint32_t kNone = 0xffffffffu;
// A free slot that failed this often as the place of a node's first child
// leaves the search list; it may still take later children. This bounds the
// search while keeping the array dense.
constexpr uint8_t kMaxFailures = 16;
constexpr uint8_t kOffList = 0xff;
constexpr int64_t kMaxIndex = std::numeric_limits<int32_t>::max();

struct Unit {
  int32_t base;
  uint32_t check;
};

// Greedy double-array construction over sorted keys: each node's children
// (code 0 for the end of a key, byte + 1 otherwise) go to the first base
// whose slots are all free and that no other node uses, since a child knows
// its parent only by the parent's base.
class Builder {
 public:
  bool build(const std::vector<std::string>& keys, std::string* error);
  void write(std::string* out) const;

 private:
  struct Node {
    size_t lo, hi, depth;
    uint32_t unit;
  };

  void extend(size_t size);
  void unlink(uint32_t slot);
  bool is_free(int64_t slot) const {
    return slot >= static_cast<int64_t>(units_.size()) ||
           units_[static_cast<size_t>(slot)].check == kFreeCheck;
  }
  int64_t find_base(const std::vector<uint32_t>& codes);

  std::vector<Unit> units_;
  std::vector<uint32_t> next_, prev_;  // the search list of free slots
  std::vector<uint8_t> failures_;
  std::vector<bool> base_used_;
  uint32_t head_ = kNone;
  uint32_t tail_ = kNone;
};

void Builder::extend(size_t size) {
  size_t old = units_.size();
  units_.resize(size, Unit{0, kFreeCheck});
  next_.resize(size, kNone);
  prev_.resize(size, kNone);
  failures_.resize(size, 0);
  base_used_.resize(size, false);
  for (size_t i = old; i < size; ++i) {
    uint32_t slot = static_cast<uint32_t>(i);
    prev_[slot] = tail_;
    if (tail_ == kNone) {
      head_ = slot;
    } else {
      next_[tail_] = slot;
    }
    tail_ = slot;
  }
}

void Builder::unlink(uint32_t slot) {
  if (failures_[slot] == kOffList) return;
  failures_[slot] = kOffList;
  uint32_t before = prev_[slot];
  uint32_t after = next_[slot];
  if (before == kNone) {
    head_ = after;
  } else {
    next_[before] = after;
  }
  if (after == kNone) {
    tail_ = before;
  } else {
    prev_[after] = before;
  }
}

int64_t Builder::find_base(const std::vector<uint32_t>& codes) {
  const int64_t first = codes.front();
  for (uint32_t slot = head_; slot != kNone;) {
    uint32_t following = next_[slot];
    int64_t b = static_cast<int64_t>(slot) - first;
    bool fits = b >= 1 && !base_used_[static_cast<size_t>(b)];
    for (size_t i = 1; fits && i < codes.size(); ++i)
      fits = is_free(b + codes[i]);
    if (fits) return b;
    if (++failures_[slot] >= kMaxFailures) unlink(slot);
    slot = following;
  }
  // Past the end every slot is free and no base is used yet.
  int64_t b = std::max<int64_t>(1, static_cast<int64_t>(units_.size()) - first);
  while (b < static_cast<int64_t>(base_used_.size()) &&
         base_used_[static_cast<size_t>(b)])
    ++b;
  return b;
}

bool Builder::build(const std::vector<std::string>& keys, std::string* error) {
  for (size_t i = 1; i < keys.size(); ++i) {
    if (!(keys[i - 1] < keys[i])) {
      *error = "keys are not sorted and unique";
      return false;
    }
  }
  extend(1024);
  unlink(0);
  units_[0] =
      Unit{1, 0};  // the root; base 1 holds nothing when there are no keys
  std::vector<Node> stack;
  if (!keys.empty()) stack.push_back(Node{0, keys.size(), 0, 0});
  std::vector<uint32_t> codes;
  std::vector<Node> children;
  while (!stack.empty()) {
    Node node = stack.back();
    stack.pop_back();
    codes.clear();
    children.clear();
    size_t i = node.lo;
    if (keys[i].size() == node.depth) {
      codes.push_back(0);
      ++i;
    }
    while (i < node.hi) {
      unsigned char c = static_cast<unsigned char>(keys[i][node.depth]);
      size_t j = i + 1;
      while (j < node.hi &&
             static_cast<unsigned char>(keys[j][node.depth]) == c)
        ++j;
      codes.push_back(c + 1u);
      children.push_back(Node{i, j, node.depth + 1, 0});
      i = j;
    }
    int64_t b = find_base(codes);
    if (b + codes.back() > kMaxIndex) {
      *error = "too many keys: the array outgrows 32-bit indices";
      return false;
    }
    size_t need = static_cast<size_t>(b + codes.back()) + 1;
    if (need > units_.size())
      extend(std::max(need, units_.size() + units_.size() / 2));
    base_used_[static_cast<size_t>(b)] = true;
    units_[node.unit].base = static_cast<int32_t>(b);
    for (uint32_t code : codes) {
      uint32_t slot = static_cast<uint32_t>(b + code);
      unlink(slot);
      units_[slot].check = static_cast<uint32_t>(b);
    }
    size_t child = 0;
    if (codes.front() == 0) {
      // The analyser's own data would go here; the number of the key will do.
      int64_t value =
          -1 - static_cast<int64_t>(std::min<size_t>(node.lo, kMaxIndex - 1));
      units_[static_cast<size_t>(b)].base = static_cast<int32_t>(value);
      child = 1;
    }
    // Depth first, children in byte order.
    for (size_t k = children.size(); k-- > 0;) {
      children[k].unit = static_cast<uint32_t>(b + codes[child + k]);
      stack.push_back(children[k]);
    }
  }
  return true;
}

void Builder::write(std::string* out) const {
  size_t count = units_.size();
  while (count > 1 && units_[count - 1].check == kFreeCheck) --count;
  out->reserve(out->size() + count * 8);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t fields[2] = {static_cast<uint32_t>(units_[i].base),
                                units_[i].check};
    for (uint32_t field : fields) {
      for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<char>((field >> shift) & 0xff));
      }
    }
  }
}

// Calls `line_fn` with every line of `text`, without "\n" or a "\r" before it.
template <typename LineFn>
void for_each_line(std::string_view text, LineFn line_fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line_fn(line);
  }
}

}  // namespace

bool build_dictionary(const std::vector<std::string>& keys, std::string* units,
                      std::string* error) {
  Builder builder;
  if (!builder.build(keys, error)) return false;
  builder.write(units);
  return true;
}

void sort_unique(std::vector<std::string>* keys) {
  std::sort(keys->begin(), keys->end());
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
}

void append_word_list(std::string_view text, std::vector<std::string>* words) {
  for_each_line(text, [&](std::string_view line) {
    if (!line.empty()) words->emplace_back(line);
  });
}

void append_csv_words(std::string_view text, std::vector<std::string>* words) {
  for_each_line(text, [&](std::string_view line) {
    std::string word;
    if (!line.empty() && line.front() == '"') {
      for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] != '"') {
          word.push_back(line[i]);
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
          word.push_back('"');
          ++i;
        } else {
          break;
        }
      }
    } else {
      word.assign(line.substr(0, line.find(',')));
    }
    if (!word.empty()) words->push_back(std::move(word));
  });
}

void append_encoded_keys(const std::vector<std::string>& words, Encoding from,
                         const std::vector<Encoding>& to,
                         std::vector<std::string>* keys,
                         std::vector<size_t>* lost) {
  lost->resize(to.size(), 0);
  std::string converted;
  for (size_t t = 0; t < to.size(); ++t) {
    for (const std::string& word : words) {
      converted.clear();
      if (transcode(word, from, to[t], &converted)) {
        keys->push_back(converted);
      } else {
        ++(*lost)[t];
      }
    }
  }
}

}  // namespace lumeth
