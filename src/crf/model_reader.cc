/*
 * Turns the bytes of a model file, binary or text, into a Model. The whole file is read into
 * memory, its first bytes pick the parser, and both parsers end in check_model, so a successful
 * read has also passed the checks shared by the two formats. Helpers report failure by returning
 * false with a message, to which the outer calls add the file name. The parsers reset the model
 * first and fill it as they go, so after a failure it may be partly filled and must not be used.
 */
#include "crf/model_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/input_file.h"

namespace lumeth {
namespace {

// Header fields by byte offset: version 0, cost factor 8, maxid 16, xsize 20, trie size 24, label
// block size 28.
constexpr size_t kHeaderSize = 32;
// A trie unit is a signed 4-byte base followed by an unsigned 4-byte check.
constexpr size_t kTrieUnitSize = 8;
constexpr std::string_view kTextModelStart = "version:";

// Copies with memcpy because the offset may be unaligned, as after a label block of odd length.
// The value is taken in the machine's byte order, and the caller must have made sure that four
// bytes remain at `offset`.
uint32_t read_u32(std::string_view bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// Returns false so that a caller can set the message and leave in one statement.
bool fail(std::string message, std::string* error) {
  *error = std::move(message);
  return false;
}

// Splits a NUL-terminated string block into its strings; empty strings
// (padding) are skipped. Fails when the block does not end with a NUL.
bool split_block(std::string_view block, std::vector<std::string>* strings,
                 bool* had_empty) {
  strings->clear();
  *had_empty = false;
  // With the last byte known to be a NUL, the find below always succeeds and `end` is never npos.
  if (!block.empty() && block.back() != '\0') return false;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\0', pos);
    // For example "U0\0\0B\0" yields "U0" and "B" and sets had_empty; the caller decides whether
    // that is an error.
    if (end == pos) {
      *had_empty = true;
    } else {
      strings->emplace_back(block.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return true;
}

// Collects every key of the double-array trie with its id. Each key ends in
// a unit p with check[p] == p and base[p] < 0; its bytes are found by
// climbing from a node's begin to the one unit whose base is that begin, up
// to the root (unit 0). Climbing costs the key's length, where a walk down
// would scan 257 codes per node. Every step is checked once per node, so a
// damaged block fails instead of looping or reading outside it.
bool read_trie(std::string_view block, std::vector<ModelFeature>* features,
               std::string* error) {
  const size_t units = block.size() / kTrieUnitSize;
  if (units == 0) return true;
  std::vector<int32_t> base(units);
  std::vector<uint32_t> check(units);
  size_t keys = 0;
  // The blocks may be unaligned, so base and check are copied out. The key count serves merely to
  // reserve space later.
  for (size_t i = 0; i < units; ++i) {
    std::memcpy(&base[i], block.data() + i * kTrieUnitSize, 4);
    std::memcpy(&check[i], block.data() + i * kTrieUnitSize + 4, 4);
    keys += check[i] == i && base[i] < 0;
  }
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  // owner[b]: the unit whose base is b, for every node begin b in range.
  std::vector<uint32_t> owner(units, kNone);
  for (size_t u = 0; u < units; ++u) {
    // Passes over unused units (check 0, except for the root) and units without children (base 0
    // or negative).
    if ((u != 0 && check[u] == 0) || base[u] <= 0) continue;
    const size_t begin = static_cast<size_t>(base[u]);
    if (begin >= units) continue;
    // Climbing needs one owner per begin; with two, a key's parent would be ambiguous.
    if (owner[begin] != kNone) {
      return fail("model trie is broken (two nodes share a base)", error);
    }
    owner[begin] = static_cast<uint32_t>(u);
  }
  if (base[0] <= 0 || static_cast<size_t>(base[0]) >= units ||
      owner[base[0]] != 0) {
    // A lone unit has no room for children and counts as an empty trie; a larger block without a
    // usable root is refused.
    return units > 1 ? fail("model trie is broken (bad root)", error) : true;
  }
  const size_t root = static_cast<size_t>(base[0]);
  // For each node begin: the begin of its parent and the byte leading to it
  // (kNone where the node leads nowhere, kBad where its unit's check value
  // is broken), found once for all the keys that pass it.
  constexpr uint32_t kBad = 0xFFFFFFFEu;
  std::vector<uint32_t> parent_of(units, kNone);
  std::vector<char> byte_of(units, 0);
  for (size_t node = 0; node < units; ++node) {
    const uint32_t u = owner[node];
    if (node == root || u == kNone || u == 0) continue;
    const size_t parent = check[u];
    // A child sits at its parent's begin + byte + 1, so valid distances are 1 to 256. With parent
    // 10 and byte 65 the unit is 76, and 76 - 10 - 1 gives 65 back.
    if (parent == 0 || parent >= units || u <= parent || u - parent > 256) {
      // Only recorded here: a broken node matters once a key's climb passes through it.
      parent_of[node] = kBad;
      continue;
    }
    parent_of[node] = static_cast<uint32_t>(parent);
    byte_of[node] = static_cast<char>(u - parent - 1);
  }
  features->reserve(features->size() + keys);
  std::vector<char> reversed(64);
  for (size_t p = 1; p < units; ++p) {
    if (check[p] != p || base[p] >= 0) continue;
    size_t length = 0;
    size_t node = p;  // the begin of the node the key ends at
    while (node != root) {
      // The length limit ends a climb caught in a cycle, since a path without repeats has fewer
      // steps than there are units.
      if (parent_of[node] == kNone || length >= units) {
        return fail("model trie is broken (a key leads nowhere)", error);
      }
      if (parent_of[node] == kBad) {
        return fail("model trie is broken (bad check value)", error);
      }
      // The buffer is shared by all keys and doubles when full, so it is seldom reallocated.
      if (length == reversed.size()) reversed.resize(2 * length);
      reversed[length++] = byte_of[node];
      node = parent_of[node];
    }
    // The climb takes no step when the key ends at the root's own begin.
    if (length == 0) return fail("model trie holds an empty key", error);
    // Ids are stored as -id - 1 so that id 0 is still negative: base -1 gives 0 and -5 gives 4.
    // The 64-bit type lets even the smallest int32 be negated without overflow.
    const int64_t id = -static_cast<int64_t>(base[p]) - 1;
    features->push_back({std::string(length, '\0'), static_cast<uint32_t>(id)});
    char* key = &features->back().key[0];
    // The climb met the last byte first, so the bytes are copied back to front.
    for (size_t k = 0; k < length; ++k) key[k] = reversed[length - 1 - k];
  }
  return true;
}

// The lines of a text model, one at a time, with their numbers.
class LineCursor {
 public:
  // Keeps a view, not a copy: the text must outlive the cursor and the lines it hands out.
  explicit LineCursor(std::string_view text) : text_(text) {}
  // A final line break does not produce an extra empty line: "a\n" gives one line, "a\n\n" gives
  // "a" and then an empty one.
  bool next(std::string_view* line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    *line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++number_;
    return true;
  }
  // Counts from 1 and names the line last returned; it is 0 before the first call.
  size_t number() const { return number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t number_ = 0;
};

// The whole text must be digits that fit: "12 ", "+12" and "4294967296" all fail.
bool parse_u32(std::string_view text, uint32_t* value) {
  if (text.empty()) return false;
  auto result = std::from_chars(text.data(), text.data() + text.size(), *value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Takes "inf" and "nan" as well, so callers test the result for being finite.
bool parse_weight(std::string_view text, double* value) {
  if (text.empty()) return false;
  auto result = std::from_chars(text.data(), text.data() + text.size(), *value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::string at_line(const LineCursor& lines) {
  return "line " + std::to_string(lines.number()) + ": ";
}

}  // namespace

// Reads the blocks in file order: header, labels, template size, templates, trie, weights. All
// sizes are checked against the file before any block is decoded.
bool read_binary_model(std::string_view bytes, Model* model,
                       std::string* error) {
  *model = Model();
  if (bytes.size() < kHeaderSize) {
    return fail("model file is truncated (" + std::to_string(bytes.size()) +
                    " bytes, the header alone needs 32)",
                error);
  }
  model->version = read_u32(bytes, 0);
  // Integer division accepts versions 100 to 199.
  if (model->version / 100 != kModelVersion / 100) {
    return fail("unsupported model version " + std::to_string(model->version) +
                    " (expected 100)",
                error);
  }
  std::memcpy(&model->cost_factor, bytes.data() + 8, sizeof(double));
  // Held in 64 bits so that max_id * 4 cannot wrap; 1073741824 weights would come to 0 bytes in 32
  // bits.
  const uint64_t max_id = read_u32(bytes, 16);
  model->xsize = read_u32(bytes, 20);
  const uint64_t trie_size = read_u32(bytes, 24);
  const uint64_t label_size = read_u32(bytes, 28);
  const uint64_t total = bytes.size();
  uint64_t pos = kHeaderSize;

  auto broken = [&](const std::string& what) {
    return fail("model file is broken: " + what + " (file has " +
                    std::to_string(total) + " bytes)",
                error);
  };
  // `pos` never exceeds `total`, so comparing a size with what remains cannot wrap.
  if (label_size > total - pos) return broken("label block runs past the end");
  std::string_view label_block = bytes.substr(pos, label_size);
  pos += label_size;
  if (total - pos < 4) return broken("template size runs past the end");
  const uint64_t template_size = read_u32(bytes, pos);
  pos += 4;
  if (template_size > total - pos) {
    return broken("template block runs past the end");
  }
  std::string_view template_block = bytes.substr(pos, template_size);
  pos += template_size;
  if (trie_size % kTrieUnitSize != 0) {
    return broken("trie size " + std::to_string(trie_size) +
                  " is not a whole number of units");
  }
  if (trie_size > total - pos) return broken("trie block runs past the end");
  std::string_view trie_block = bytes.substr(pos, trie_size);
  pos += trie_size;
  // The weights must fill the rest of the file exactly, so trailing bytes are refused too.
  if (total - pos != max_id * 4) {
    return broken("maxid " + std::to_string(max_id) + " needs " +
                  std::to_string(max_id * 4) + " bytes of weights, " +
                  std::to_string(total - pos) + " remain");
  }

  bool had_empty = false;
  // Empty labels are refused rather than skipped, as dropping one would shift the index of those
  // after it. In the template block they are allowed as padding.
  if (!split_block(label_block, &model->labels, &had_empty) || had_empty) {
    return broken("malformed label block");
  }
  std::vector<std::string> strings;
  if (!split_block(template_block, &strings, &had_empty)) {
    return broken("malformed template block");
  }
  for (std::string& line : strings) {
    // Only U and B lines are templates; anything else is skipped on load.
    if (line[0] == 'U' || line[0] == 'B') {
      model->templates.push_back(std::move(line));
    }
  }
  if (!read_trie(trie_block, &model->features, error)) return false;
  model->weights.resize(max_id);
  // Weights are stored as 32-bit floats and widened to double.
  for (uint64_t i = 0; i < max_id; ++i) {
    float weight;
    std::memcpy(&weight, bytes.data() + pos + i * 4, sizeof(weight));
    if (!std::isfinite(weight)) {
      return broken("weight " + std::to_string(i) + " is not a finite number");
    }
    model->weights[i] = weight;
  }
  return check_model(*model, error);
}

// Reads header, labels, templates, features and weights in that order, the first four blocks each
// closed by an empty line. Header lines may come in any order, and a repeated one replaces the
// earlier value.
bool read_text_model(std::string_view bytes, Model* model, std::string* error) {
  *model = Model();
  LineCursor lines(bytes);
  std::string_view line;
  bool have_max_id = false;
  bool have_xsize = false;
  uint32_t max_id = 0;
  // Header: "key value" lines up to the first empty line.
  while (true) {
    if (!lines.next(&line)) return fail("text model ends in its header", error);
    if (line.empty()) break;
    size_t cut = line.find_first_of(" \t");
    std::string_view key = line.substr(0, cut);
    // A line without a separator gets an empty value, which the number parsers refuse.
    std::string_view value = cut == std::string_view::npos
                                 ? std::string_view()
                                 : line.substr(cut + 1);
    if (key == "version:") {
      if (!parse_u32(value, &model->version) ||
          model->version / 100 != kModelVersion / 100) {
        return fail(at_line(lines) + "unsupported version \"" +
                        std::string(value) + "\" (expected 100)",
                    error);
      }
    } else if (key == "cost-factor:") {
      if (!parse_weight(value, &model->cost_factor)) {
        return fail(at_line(lines) + "bad cost-factor", error);
      }
      if (!std::isfinite(model->cost_factor)) {
        return fail(at_line(lines) + "cost-factor is not a finite number", error);
      }
    } else if (key == "maxid:") {
      if (!parse_u32(value, &max_id)) {
        return fail(at_line(lines) + "bad maxid", error);
      }
      have_max_id = true;
    } else if (key == "xsize:") {
      if (!parse_u32(value, &model->xsize)) {
        return fail(at_line(lines) + "bad xsize", error);
      }
      have_xsize = true;
    } else {
      return fail(
          at_line(lines) + "unknown header line \"" + std::string(line) + "\"",
          error);
    }
  }
  // These two have no usable default; version and cost factor keep the Model's own when absent.
  if (!have_max_id || !have_xsize) {
    return fail("text model header lacks maxid or xsize", error);
  }
  // Labels, then templates, each block ended by an empty line.
  while (true) {
    if (!lines.next(&line)) return fail("text model ends in its labels", error);
    if (line.empty()) break;
    model->labels.emplace_back(line);
  }
  while (true) {
    if (!lines.next(&line)) {
      return fail("text model ends in its templates", error);
    }
    if (line.empty()) break;
    if (line[0] == 'U' || line[0] == 'B') model->templates.emplace_back(line);
  }
  // Feature dictionary: "<base id> <feature string>".
  while (true) {
    if (!lines.next(&line)) {
      return fail("text model ends in its feature dictionary", error);
    }
    if (line.empty()) break;
    // Cuts at the first blank alone, so the feature string may contain blanks: "12 U00:a b" gives
    // id 12 and key "U00:a b".
    size_t cut = line.find_first_of(" \t");
    uint32_t id = 0;
    if (cut == std::string_view::npos || !parse_u32(line.substr(0, cut), &id)) {
      return fail(at_line(lines) + "malformed feature line \"" +
                      std::string(line) + "\"",
                  error);
    }
    model->features.push_back({std::string(line.substr(cut + 1)), id});
  }
  // Weights, one per line, exactly maxid of them.
  while (lines.next(&line)) {
    if (line.empty()) {
      // Only trailing empty lines may follow the weights.
      std::string_view rest;
      while (lines.next(&rest)) {
        if (!rest.empty()) {
          return fail(at_line(lines) + "unexpected text after the weights",
                      error);
        }
      }
      break;
    }
    double weight;
    if (!parse_weight(line, &weight)) {
      return fail(
          at_line(lines) + "malformed weight \"" + std::string(line) + "\"",
          error);
    }
    // Also beyond float32, where tagging would see an infinity.
    if (!(std::fabs(weight) <= std::numeric_limits<float>::max())) {
      // NaN arrives here too, because every comparison with it is false. 1e39 is finite as a
      // double and gets the range message.
      return fail(at_line(lines) + "weight \"" + std::string(line) + "\" is " +
                      (std::isfinite(weight) ? "beyond the float32 range"
                                             : "not a finite number"),
                  error);
    }
    model->weights.push_back(weight);
  }
  // Can be tested only now, as the loop takes weights until the text or the block ends.
  if (model->weights.size() != max_id) {
    return fail("text model has " + std::to_string(model->weights.size()) +
                    " weights but maxid is " + std::to_string(max_id),
                error);
  }
  return check_model(*model, error);
}

// Tells the formats apart by content, not by file name: text starts with "version:", binary with a
// version number from 100 to 199. `error` is written only on failure.
bool read_model_bytes(std::string_view bytes, std::string_view name,
                      Model* model, std::string* error) {
  std::string message;
  bool ok;
  if (bytes.empty()) {
    ok = fail("model file is empty", &message);
  } else if (bytes.substr(0, kTextModelStart.size()) == kTextModelStart) {
    ok = read_text_model(bytes, model, &message);
  } else if (bytes.size() >= 4 &&
             read_u32(bytes, 0) / 100 == kModelVersion / 100) {
    ok = read_binary_model(bytes, model, &message);
  } else {
    // Fewer than four bytes hold no version field, so "-" is shown instead.
    std::string version =
        bytes.size() >= 4 ? std::to_string(read_u32(bytes, 0)) : "-";
    ok = fail(
        "not a model file, or a model of another version (version "
        "field " +
            version + ", expected 100)",
        &message);
  }
  if (!ok) *error = std::string(name) + ": " + message;
  return ok;
}

bool read_model_file(const std::string& path, Model* model,
                     std::string* error) {
  // Never waits on a FIFO: anything but a regular file is refused unopened.
  std::string reason;
  int fd = open_regular_file(path, &reason);
  if (fd < 0) {
    *error = path + ": cannot open model file: " + reason;
    return false;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    *error = path + ": cannot read model file: " + std::strerror(errno);
    return false;
  }
  std::string bytes;
  // The size is fixed here; bytes appended to the file later are not read.
  bytes.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  int read_errno = 0;
  // A read may return less than asked, so it repeats until the buffer is full. An interrupted call
  // is retried, and 0 means that the file ended early.
  while (done < bytes.size()) {
    ssize_t got = ::read(fd, &bytes[done], bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    // Saved at once, since close may change errno. Zero is kept to mean a short read without a
    // system error.
    if (got < 0) read_errno = errno;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  if (done != bytes.size()) {
    *error = path + ": cannot read model file: " +
             (read_errno != 0 ? std::strerror(read_errno) : "short read");
    return false;
  }
  return read_model_bytes(bytes, path, model, error);
}

}  // namespace lumeth
