/*
 * Turns an output format with % directives into a flat list of steps, then writes morphemes as
 * text by running that list. Compilation first parses the format into a tree of items, in which a
 * %U(...) holds its inner format, and then flattens the tree into steps whose literal text sits in
 * one shared string. Flattening also adds up byte and use counts as it goes. Writing does not
 * check for space, so append() reserves size_bound() bytes first and trims the string afterwards.
 */
#include "tessra/morpheme_format.h"

#include "common/copy_bytes.h"

namespace lumeth {
namespace {

// A lone "*" means the field is absent. An empty field within field_count still counts as a value,
// so %y then writes nothing rather than falling back to the surface.
bool has_value(const Morpheme& morpheme, int field) {
  const std::string_view value = morpheme.fields[field];
  return field < morpheme.field_count &&
         !(value.size() == 1 && value[0] == '*');
}

}  // namespace

std::optional<MorphemeFormat> MorphemeFormat::compile(
    std::string_view format, std::string_view unknown_word,
    std::string* error) {
  MorphemeFormat compiled;
  // Must be set before flatten(), which adds the length of this word to fixed_bytes_.
  compiled.unknown_word_ = std::string(unknown_word);
  size_t pos = 0;
  std::vector<Item> items;
  if (!compile_items(format, &pos, 0, &items, &compiled.used_fields_,
                     error)) {
    return std::nullopt;
  }
  compiled.flatten(items);
  return compiled;
}

// Parses from *pos and leaves it after the last byte consumed: at the end of the format on the top
// level, or just past the closing parenthesis when nested. On failure it returns false with *error
// set, and the items gathered so far are of no use.
bool MorphemeFormat::compile_items(std::string_view format, size_t* pos,
                                   int nesting,
                                   std::vector<Item>* items,
                                   uint32_t* used_fields, std::string* error) {
  // Adjoining literal text is merged into one item, so "100%%" gives the single literal "100%".
  auto literal = [&](std::string_view text) {
    if (items->empty() || items->back().op != Op::kLiteral) {
      items->push_back({Op::kLiteral, "", {}});
    }
    items->back().text.append(text);
  };
  // Records the fields in a bit mask, so field numbers must stay below 32. An empty range such as
  // 0 to -1 marks none, which is how %m asks for the surface alone.
  auto use = [&](Op op, int first_field, int last_field) {
    items->push_back({op, "", {}});
    for (int field = first_field; field <= last_field; ++field) {
      *used_fields |= 1u << field;
    }
  };
  const bool in_parentheses = nesting > 0;
  // Parentheses inside %U(...) nest, so that "%U((x))" gives "(x)".
  int depth = 0;
  while (*pos < format.size()) {
    const char c = format[*pos];
    if (in_parentheses && c == ')' && depth == 0) {
      ++*pos;
      return true;
    }
    if (in_parentheses && c == '(') ++depth;
    if (in_parentheses && c == ')') --depth;
    // A lone % at the very end has no directive and is kept as text.
    if (c != '%' || *pos + 1 >= format.size()) {
      literal(format.substr(*pos, 1));
      ++*pos;
      continue;
    }
    const char directive = format[*pos + 1];
    *pos += 2;
    switch (directive) {
      case 'm':
        use(Op::kSurface, 0, -1);
        break;
      case 'y':
        use(Op::kReading, kReading, kReading);
        break;
      case 'M':
        use(Op::kBaseForm, kBaseForm, kBaseForm);
        break;
      case 'T':
        use(Op::kConjugationType, kConjugationType, kConjugationType);
        break;
      case 'F':
        use(Op::kConjugationForm, kConjugationForm, kConjugationForm);
        break;
      case 'P':
        use(Op::kPartOfSpeech, kPos1, kPos4);
        // The separator is the next byte; a %P at the very end joins with "-".
        items->back().text =
            *pos < format.size() ? format.substr(*pos, 1) : "-";
        if (*pos < format.size()) ++*pos;
        break;
      case 'U': {
        if (*pos >= format.size() || format[*pos] != '(') {
          *error = "%U must be followed by (...)";
          return false;
        }
        ++*pos;
        // Compiling, flattening and freeing the items recurse once per
        // level: the format must not choose the depth of the stack.
        if (nesting == kMaxFormatNesting) {
          *error = "%U( nests more than " + std::to_string(kMaxFormatNesting) +
                   " deep";
          return false;
        }
        Item item{Op::kUnknownOr, "", {}};
        // The mask is shared with the inner call, so fields used only inside %U(...) are marked
        // too.
        if (!compile_items(format, pos, nesting + 1, &item.known, used_fields,
                           error)) {
          return false;
        }
        items->push_back(std::move(item));
        break;
      }
      case '%':
        literal("%");
        break;
      default:
        // An unknown directive is copied through with its percent sign.
        literal(format.substr(*pos - 2, 2));
        break;
    }
  }
  if (in_parentheses) {
    *error = "%U( is not closed by )";
    return false;
  }
  return true;
}

// A literal is attached to the step before it where possible, so "%m,%y;" needs two steps rather
// than four: the surface with "," and the reading with ";".
void MorphemeFormat::flatten(const std::vector<Item>& items) {
  // Whether a literal may join the last step: not at the start, not after
  // another literal, and not after a kUnknownOr, whose known part comes
  // between.
  bool may_join = false;
  for (const Item& item : items) {
    if (item.op == Op::kLiteral) {
      fixed_bytes_ += item.text.size();
      if (!may_join) steps_.push_back(Step{Op::kLiteral});
      Step& step = steps_.back();
      step.offset = static_cast<uint32_t>(literals_.size());
      step.length = static_cast<uint32_t>(item.text.size());
      literals_.append(item.text);
      may_join = false;
      continue;
    }
    steps_.push_back(Step{item.op});
    // Kept as an index because the recursive call below may grow steps_ and move its elements,
    // which would leave a reference dangling.
    const size_t last = steps_.size() - 1;
    may_join = true;
    switch (item.op) {
      case Op::kSurface:
        ++surface_uses_;
        break;
      case Op::kReading:  // the field, or else the surface
        ++surface_uses_;
        ++field_uses_[kReading];
        break;
      case Op::kBaseForm:
        ++surface_uses_;
        ++field_uses_[kBaseForm];
        break;
      case Op::kConjugationType:
        ++field_uses_[kConjugationType];
        break;
      case Op::kConjugationForm:
        ++field_uses_[kConjugationForm];
        break;
      case Op::kPartOfSpeech:
        steps_[last].separator = item.text[0];
        // Joining the levels takes at most one separator fewer than there are levels.
        fixed_bytes_ += kPos4 - kPos1;
        for (int level = kPos1; level <= kPos4; ++level) ++field_uses_[level];
        break;
      case Op::kUnknownOr:
        // Both the unknown word and the known part are counted, although a given morpheme gets
        // only one of them.
        fixed_bytes_ += unknown_word_.size();
        flatten(item.known);
        // In "%U(%m)x" the steps are 0 for the choice, 1 for the surface and 2 for "x", so skip is
        // 2.
        steps_[last].skip = static_cast<uint32_t>(steps_.size());
        may_join = false;
        break;
      case Op::kLiteral:
        break;
    }
  }
}

// Returns the position just past the last byte written. The caller must provide enough room, as
// nothing here checks for the end of the buffer.
char* MorphemeFormat::write(const Morpheme& morpheme, char* to) const {
  const char* literals = literals_.data();
  const size_t count = steps_.size();
  for (size_t i = 0; i < count; ++i) {
    const Step& step = steps_[i];
    switch (step.op) {
      case Op::kLiteral:
        break;
      case Op::kSurface:
        to = copy_bytes(to, morpheme.surface);
        break;
      case Op::kReading:
        to = copy_bytes(to, has_value(morpheme, kReading)
                                ? morpheme.fields[kReading]
                                : morpheme.surface);
        break;
      case Op::kBaseForm:
        to = copy_bytes(to, has_value(morpheme, kBaseForm)
                                ? morpheme.fields[kBaseForm]
                                : morpheme.surface);
        break;
      case Op::kConjugationType:
        if (has_value(morpheme, kConjugationType)) {
          to = copy_bytes(to, morpheme.fields[kConjugationType]);
        }
        break;
      case Op::kConjugationForm:
        if (has_value(morpheme, kConjugationForm)) {
          to = copy_bytes(to, morpheme.fields[kConjugationForm]);
        }
        break;
      case Op::kPartOfSpeech: {
        bool first = true;
        for (int level = kPos1; level <= kPos4; ++level) {
          if (!has_value(morpheme, level)) continue;
          // Separators go only between levels that have a value: "A", "*", "B", "*" with "-" gives
          // "A-B".
          if (!first) *to++ = step.separator;
          to = copy_bytes(to, morpheme.fields[level]);
          first = false;
        }
        break;
      }
      case Op::kUnknownOr:
        if (morpheme.unknown) {
          to = copy_bytes(to, unknown_word_);
          // One less than the target, since the loop's own increment follows.
          i = step.skip - 1;  // past the known part
        }
        continue;  // no literal of its own
    }
    to = copy_bytes(to, std::string_view(literals + step.offset, step.length));
  }
  return to;
}

void MorphemeFormat::append(const Morpheme& morpheme, std::string* out) const {
  const size_t old_size = out->size();
  // Growing may move the buffer, so begin is taken only afterwards. size_bound() must never be
  // less than what write() produces, or the write would run past the end.
  out->resize(old_size + size_bound(morpheme));
  char* const begin = out->data() + old_size;
  out->resize(old_size + static_cast<size_t>(write(morpheme, begin) - begin));
}

}  // namespace lumeth
