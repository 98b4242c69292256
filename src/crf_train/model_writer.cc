/*
 * Serialises a model into the binary or the text layout and passes the bytes to a sink, which may
 * be a string or a file. Both writers first validate the model and build a sorted key list, so a
 * model that is refused never reaches the sink. After that they append to one buffer that is
 * emptied into the sink in blocks, and a failing sink ends the write. Saving to disk runs the same
 * writers over output files and commits these only after all the bytes are written.
 */
#include "crf_train/model_writer.h"


#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/number.h"
#include "crf_train/double_array_builder.h"

namespace lumeth {
namespace {

// A block is handed on once the buffer holds at least 1 MiB, so it may be somewhat larger than
// that.
constexpr size_t kFlushBytes = 1 << 20;

using KeyList = std::vector<std::pair<std::string_view, int32_t>>;

// The checks both writers share; fills `keys` sorted by feature string.
bool prepare(const Model& model, KeyList* keys, std::string* error) {
  std::string message;
  if (!check_model(model, &message)) {
    *error = "cannot write model: " + message;
    return false;
  }
  // Base ids are int32 in the trie and maxid is a uint32 field.
  if (model.max_id() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    *error = "cannot write model: too many weights (" +
             std::to_string(model.max_id()) + ")";
    return false;
  }
  // The keys are views into the model's feature strings, so the model must stay alive and
  // unchanged while the list is in use.
  keys->clear();
  keys->reserve(model.features.size());
  for (const ModelFeature& f : model.features) {
    keys->emplace_back(f.key, static_cast<int32_t>(f.base_id));
  }
  std::sort(keys->begin(), keys->end(), [](const auto& a, const auto& b) {
    return a.first.compare(b.first) < 0;  // unsigned byte order
  });
  // Only neighbours are compared, which finds each duplicate because the list is sorted by now.
  for (size_t i = 1; i < keys->size(); ++i) {
    if ((*keys)[i - 1].first == (*keys)[i].first) {
      *error = "cannot write model: feature \"" + std::string((*keys)[i].first) +
               "\" appears twice";
      return false;
    }
  }
  return true;
}

// Copies the value's bytes in the machine's own byte order, without any padding between successive
// values.
template <typename T>
void append_raw(T value, std::string* out) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out->append(bytes, sizeof(T));
}

// Buffers small pieces and hands them to the sink in large blocks.
class BufferedSink {
 public:
  // Keeps a reference, not a copy: the sink must outlive this object.
  explicit BufferedSink(const ByteSink& sink) : sink_(sink) {}
  // The pointer stays good across flushes, since the string is cleared and never replaced; the
  // writers fetch it once and go on appending.
  std::string* buffer() { return &buffer_; }
  bool maybe_flush(std::string* error) {
    return buffer_.size() < kFlushBytes || flush(error);
  }
  // The buffer is emptied even when the sink fails, so a failed flush can't be repeated and the
  // caller has to give up. An empty buffer doesn't call the sink at all.
  bool flush(std::string* error) {
    if (buffer_.empty()) return true;
    bool ok = sink_(buffer_, error);
    buffer_.clear();
    return ok;
  }

 private:
  const ByteSink& sink_;
  std::string buffer_;
};

}  // namespace

bool write_binary_model(const Model& model, const ByteSink& sink, std::string* error) {
  KeyList keys;
  if (!prepare(model, &keys, error)) return false;
  std::vector<DoubleArrayUnit> units;
  if (keys.empty()) {
    // A model without features still needs a root for lookups to fail on.
    units.assign(257, DoubleArrayUnit{});
    units[0].base = 1;
  } else if (!build_double_array(keys, &units, error)) {
    *error = "cannot write model: " + *error;
    return false;
  }

  // Each label ends in a NUL, which marks where the next begins: "B" and "I" become 4 bytes.
  std::string labels;
  for (const std::string& label : model.labels) {
    labels += label;
    labels += '\0';
  }
  std::string templates;
  for (const std::string& line : model.templates) {
    templates += line;
    templates += '\0';
  }
  // The trie starts at a 4-byte boundary.
  while ((labels.size() + templates.size()) % 4 != 0) templates += '\0';
  const uint64_t trie_bytes = units.size() * sizeof(DoubleArrayUnit);
  // The sizes are checked before anything is written, as the casts to uint32_t below would
  // otherwise cut them short.
  if (trie_bytes > std::numeric_limits<uint32_t>::max() ||
      labels.size() > std::numeric_limits<uint32_t>::max() ||
      templates.size() > std::numeric_limits<uint32_t>::max()) {
    *error = "cannot write model: too large for the binary format";
    return false;
  }

  BufferedSink out(sink);
  std::string* b = out.buffer();
  // The order and width of these fields are the format itself. The sizes of the trie and the label
  // block come before the labels, the template size only after them.
  append_raw<uint32_t>(kModelVersion, b);
  append_raw<int32_t>(0, b);
  append_raw<double>(model.cost_factor, b);
  append_raw<uint32_t>(static_cast<uint32_t>(model.max_id()), b);
  append_raw<uint32_t>(model.xsize, b);
  append_raw<uint32_t>(static_cast<uint32_t>(trie_bytes), b);
  append_raw<uint32_t>(static_cast<uint32_t>(labels.size()), b);
  b->append(labels);
  append_raw<uint32_t>(static_cast<uint32_t>(templates.size()), b);
  b->append(templates);
  // The units are written field by field, yet trie_bytes was computed with sizeof, so the struct
  // must consist of exactly these two 4-byte fields.
  for (const DoubleArrayUnit& unit : units) {
    append_raw<int32_t>(unit.base, b);
    append_raw<uint32_t>(unit.check, b);
    if (!out.maybe_flush(error)) return false;
  }
  for (double w : model.weights) {
    append_raw<float>(static_cast<float>(w), b);
    if (!out.maybe_flush(error)) return false;
  }
  // Hands over the remainder that never reached the flush threshold.
  return out.flush(error);
}

bool write_text_model(const Model& model, const ByteSink& sink, std::string* error) {
  KeyList keys;
  if (!prepare(model, &keys, error)) return false;
  BufferedSink out(sink);
  std::string* b = out.buffer();
  *b += "version: " + std::to_string(kModelVersion) + "\n";
  *b += "cost-factor: " + format_double(model.cost_factor) + "\n";
  *b += "maxid: " + std::to_string(model.max_id()) + "\n";
  *b += "xsize: " + std::to_string(model.xsize) + "\n\n";
  for (const std::string& label : model.labels) *b += label + "\n";
  *b += "\n";
  for (const std::string& line : model.templates) *b += line + "\n";
  *b += "\n";
  for (const auto& key : keys) {
    *b += std::to_string(key.second);
    *b += ' ';
    b->append(key.first);
    *b += '\n';
    if (!out.maybe_flush(error)) return false;
  }
  *b += "\n";
  // Large enough for any finite double: sign, 309 digits, point, 16 decimals, newline and NUL come
  // to 329 bytes, so `n` is the full length of the text.
  char number[400];
  for (double w : model.weights) {
    int n = std::snprintf(number, sizeof(number), "%.16f\n", w);
    b->append(number, static_cast<size_t>(n));
    if (!out.maybe_flush(error)) return false;
  }
  return out.flush(error);
}

// This sink can't fail, so an error can arise only before the first flush, and `out` is then left
// empty.
bool binary_model_bytes(const Model& model, std::string* out, std::string* error) {
  out->clear();
  return write_binary_model(
      model, [out](std::string_view bytes, std::string*) { out->append(bytes); return true; },
      error);
}

bool text_model_bytes(const Model& model, std::string* out, std::string* error) {
  out->clear();
  return write_text_model(
      model, [out](std::string_view bytes, std::string*) { out->append(bytes); return true; },
      error);
}

bool save_model(const Model& model, const std::string& path,
                const std::string& text_path, std::string* error) {
  // Both files are opened before either is written, and both are written before the first commit,
  // so a bad path or a refused model is noticed while the old files are still in place.
  AtomicFile binary;
  AtomicFile text;
  if (!binary.open(path, error)) return false;
  if (!text_path.empty() && !text.open(text_path, error)) return false;
  // The sink holds only a pointer to the file, which must outlive it.
  auto to = [](AtomicFile* file) {
    return [file](std::string_view bytes, std::string* message) {
      return file->write(bytes, message);
    };
  };
  if (!write_binary_model(model, to(&binary), error)) return false;
  if (!text_path.empty() && !write_text_model(model, to(&text), error)) return false;
  if (!binary.commit(error)) return false;
  return text_path.empty() || text.commit(error);
}

}  // namespace lumeth
