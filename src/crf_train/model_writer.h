// Writing model files: the binary model (with its double-array feature
// trie) and the text model, in the layouts that the taggers read.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "common/output_file.h"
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
// the text model there. Each file is written as an OutputFile and put in
// place only when both are complete, so a failure leaves no partial model
// and never clobbers an existing one.
bool save_model(const Model& model, const std::string& path,
                const std::string& text_path, std::string* error);

// The writers of model and data files use the programs' one output file.
using AtomicFile = OutputFile;

}  // namespace lumeth
