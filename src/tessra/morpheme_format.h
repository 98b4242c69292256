// The analyser's output format: how one morpheme becomes one line of text.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth {

// The fields of an IPADIC-style feature string, by position.
enum MorphemeField : int {
  kPos1 = 0,
  kPos2,
  kPos3,
  kPos4,
  kConjugationType,
  kConjugationForm,
  kBaseForm,
  kReading,
  kMorphemeFieldCount,
};

// One analysed morpheme, every text in the input's encoding.
struct Morpheme {
  std::string_view surface;
  bool unknown = false;
  // The dictionary's fields; those at field_count and beyond are missing.
  std::array<std::string_view, kMorphemeFieldCount> fields;
  int field_count = 0;
};

// A compiled format string. Directives: %m surface form; %y reading; %M base
// form; %P followed by a separator byte, the part-of-speech levels other than
// "*" joined by it; %U(X) the unknown-word text for a morpheme the dictionary
// does not know, otherwise X expanded; %T conjugation type; %F conjugation
// form; %% a percent sign. A reading or base form that is "*" or missing is
// the surface form, a conjugation type or form that is "*" or missing is
// empty. Any other byte is copied.
class MorphemeFormat {
 public:
  // Compiles `format`; `unknown_word` is the text %U gives. Nothing, with a
  // message in `*error`, when a %U lacks its parentheses.
  static std::optional<MorphemeFormat> compile(std::string_view format,
                                               std::string_view unknown_word,
                                               std::string* error);

  // Appends the line of `morpheme` to `out`.
  void append(const Morpheme& morpheme, std::string* out) const;

  // Bit i is set when the format reads field i of a morpheme.
  uint32_t used_fields() const { return used_fields_; }

 private:
  enum class Op : uint8_t {
    kLiteral,
    kSurface,
    kReading,
    kBaseForm,
    kPartOfSpeech,
    kConjugationType,
    kConjugationForm,
    kUnknownOr,
  };
  struct Item {
    Op op;
    std::string text;         // kLiteral: the text; kPartOfSpeech: separator
    std::vector<Item> known;  // kUnknownOr: what a known morpheme gives
  };

  MorphemeFormat() = default;
  static bool compile_items(std::string_view format, size_t* pos,
                            bool in_parentheses, std::vector<Item>* items,
                            uint32_t* used_fields, std::string* error);
  static void append_items(const std::vector<Item>& items,
                           const Morpheme& morpheme,
                           std::string_view unknown_word, std::string* out);

  std::vector<Item> items_;
  std::string unknown_word_;
  uint32_t used_fields_ = 0;
};

}  // namespace lumeth
