// Writing model files: the binary model (with its double-array feature
// trie) and the text model, in the layouts that the taggers read.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "crf/model.h"

namespace lumeth {

// Receives the bytes of a model as they are produced; returns false to
// stop writing (the writer then fails with the sink's own message).
using ByteSink = std::function<bool(std::string_view bytes, std::string* error)>;

// Writes the binary model: header, labels, templates, trie, then every
// weight rounded to float32. The features may be in any order. Fails,
// writing nothing, when the model does not pass check_model(), holds a
// duplicate feature, or is too large for the format's 32-bit fields.
bool write_binary_model(const Model& model, const ByteSink& sink,
                        std::string* error);

// Writes the text model: header, labels, templates, the feature
// dictionary sorted by feature string, and the weights with 16 decimals.
// Fails, writing nothing, on the same faults as write_binary_model.
bool write_text_model(const Model& model, const ByteSink& sink,
                      std::string* error);

// The two writers into a string, replacing its contents.
bool binary_model_bytes(const Model& model, std::string* out,
                        std::string* error);
bool text_model_bytes(const Model& model, std::string* out,
                      std::string* error);

// Writes `model` to `path` (binary), and with `text_path` non-empty also
// the text model there. Each file is written to a temporary file beside it
// and renamed into place only when both are complete, so a failure leaves
// no partial model and never clobbers an existing one.
bool save_model(const Model& model, const std::string& path,
                const std::string& text_path, std::string* error);

// A file written whole or not at all: the bytes go to a temporary file in
// the same directory, which commit() renames over `path`; destroying an
// uncommitted file removes the temporary file.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file; fails when the directory is not writable
  // or `path` names a directory.
  bool open(const std::string& path, std::string* error);
  bool write(std::string_view bytes, std::string* error);
  // Flushes, closes and renames into place.
  bool commit(std::string* error);
  // Removes the temporary file; `path` stays as it was.
  void discard();

  const std::string& path() const { return path_; }

 private:
  bool flush(std::string* error);

  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace lumeth
