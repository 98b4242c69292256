#include "tessra/morpheme_format.h"

namespace lumeth {
namespace {

bool has_value(const Morpheme& morpheme, int field) {
  return field < morpheme.field_count && morpheme.fields[field] != "*";
}

}  // namespace

std::optional<MorphemeFormat> MorphemeFormat::compile(
    std::string_view format, std::string_view unknown_word,
    std::string* error) {
  MorphemeFormat compiled;
  compiled.unknown_word_ = std::string(unknown_word);
  size_t pos = 0;
  if (!compile_items(format, &pos, false, &compiled.items_,
                     &compiled.used_fields_, error)) {
    return std::nullopt;
  }
  return compiled;
}

bool MorphemeFormat::compile_items(std::string_view format, size_t* pos,
                                   bool in_parentheses,
                                   std::vector<Item>* items,
                                   uint32_t* used_fields, std::string* error) {
  auto literal = [&](std::string_view text) {
    if (items->empty() || items->back().op != Op::kLiteral) {
      items->push_back({Op::kLiteral, "", {}});
    }
    items->back().text.append(text);
  };
  auto use = [&](Op op, int first_field, int last_field) {
    items->push_back({op, "", {}});
    for (int field = first_field; field <= last_field; ++field) {
      *used_fields |= 1u << field;
    }
  };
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
        Item item{Op::kUnknownOr, "", {}};
        if (!compile_items(format, pos, true, &item.known, used_fields,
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

void MorphemeFormat::append(const Morpheme& morpheme, std::string* out) const {
  append_items(items_, morpheme, unknown_word_, out);
}

void MorphemeFormat::append_items(const std::vector<Item>& items,
                                  const Morpheme& morpheme,
                                  std::string_view unknown_word,
                                  std::string* out) {
  for (const Item& item : items) {
    switch (item.op) {
      case Op::kLiteral:
        out->append(item.text);
        break;
      case Op::kSurface:
        out->append(morpheme.surface);
        break;
      case Op::kReading:
        out->append(has_value(morpheme, kReading) ? morpheme.fields[kReading]
                                                  : morpheme.surface);
        break;
      case Op::kBaseForm:
        out->append(has_value(morpheme, kBaseForm) ? morpheme.fields[kBaseForm]
                                                   : morpheme.surface);
        break;
      case Op::kConjugationType:
        if (has_value(morpheme, kConjugationType)) {
          out->append(morpheme.fields[kConjugationType]);
        }
        break;
      case Op::kConjugationForm:
        if (has_value(morpheme, kConjugationForm)) {
          out->append(morpheme.fields[kConjugationForm]);
        }
        break;
      case Op::kPartOfSpeech: {
        bool first = true;
        for (int level = kPos1; level <= kPos4; ++level) {
          if (!has_value(morpheme, level)) continue;
          if (!first) out->append(item.text);
          out->append(morpheme.fields[level]);
          first = false;
        }
        break;
      }
      case Op::kUnknownOr:
        if (morpheme.unknown) {
          out->append(unknown_word);
        } else {
          append_items(item.known, morpheme, unknown_word, out);
        }
        break;
    }
  }
}

}  // namespace lumeth
