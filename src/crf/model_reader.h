// Reading model files: the binary model and the text model, told apart by
// their content, both into the same Model.
#pragma once
#include <string>
#include <string_view>

#include "crf/model.h"

namespace lumeth {

// Replaces `model` with the model in the file `path`, binary or text. On any
// fault (missing, empty, truncated or malformed file, inconsistent sizes or
// ids) returns false with a message that names `path` and the fault; `model`
// is then unspecified. The result has passed check_model().
bool read_model_file(const std::string& path, Model* model, std::string* error);

// The same on the file's bytes; `name` stands for the file in messages.
bool read_model_bytes(std::string_view bytes, std::string_view name,
                      Model* model, std::string* error);

// The binary layout alone (version, sizes, labels, templates, trie,
// float32 weights). Every size is checked against `bytes` before use.
bool read_binary_model(std::string_view bytes, Model* model,
                       std::string* error);

// The text layout alone (header, labels, templates, feature dictionary,
// weights). A dictionary line's feature string is everything after the id
// and its one separator, so strings with spaces survive.
bool read_text_model(std::string_view bytes, Model* model, std::string* error);

}  // namespace lumeth
