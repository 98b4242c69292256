// The analyser's output format: how one morpheme becomes one line of text.
#pragma once
#include <array>
#include <cstddef>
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
  static constexpr int kMaxFormatNesting = 64;

  // Compiles `format`; `unknown_word` is the text %U gives. Nothing, with a
  // message in `*error`, when a %U lacks its parentheses or %U( nests
  // deeper than kMaxFormatNesting.
  static std::optional<MorphemeFormat> compile(std::string_view format,
                                               std::string_view unknown_word,
                                               std::string* error);

  // Appends the line of `morpheme` to `out`.
  void append(const Morpheme& morpheme, std::string* out) const;

  // At least the size of the line of `morpheme`; cheap to work out.
  size_t size_bound(const Morpheme& morpheme) const {
    size_t size = fixed_bytes_ + surface_uses_ * morpheme.surface.size();
    for (int field = 0; field < kMorphemeFieldCount; ++field) {
      size += field_uses_[field] * morpheme.fields[field].size();
    }
    return size;
  }

  // Writes the line of `morpheme` at `to`, which has room for size_bound()
  // bytes, and returns the end of what it wrote.
  char* write(const Morpheme& morpheme, char* to) const;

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

  // The items flattened into one list of steps, run without recursion. A
  // step writes its directive, then the literal text that follows it. A
  // kUnknownOr step is followed by the steps of its known part, and `skip`
  // is the index of the step after them.
  struct Step {
    Op op;
    char separator = 0;   // kPartOfSpeech
    uint32_t offset = 0;  // the literal text in literals_
    uint32_t length = 0;
    uint32_t skip = 0;
  };

  MorphemeFormat() = default;
  // `nesting`: how many %U( enclose the items (0 at the top).
  static bool compile_items(std::string_view format, size_t* pos,
                            int nesting, std::vector<Item>* items,
                            uint32_t* used_fields, std::string* error);
  void flatten(const std::vector<Item>& items);

  std::vector<Step> steps_;
  std::string literals_;
  std::string unknown_word_;
  uint32_t used_fields_ = 0;
  // For size_bound: the bytes of literal text, %P separators and unknown-
  // word texts, and how many times the surface and each field may appear.
  size_t fixed_bytes_ = 0;
  size_t surface_uses_ = 0;
  std::array<size_t, kMorphemeFieldCount> field_uses_{};
};

}  // namespace lumeth
