/*
 * Tests whether bytes make plausible text in an encoding and words a hint when another one fits
 * better. Both searches try a named choice first and look further only if it fails, so a text that
 * fits several encodings raises no complaint. A single text must be free of invalid characters,
 * while a model's strings are judged together with some tolerance. TextStart gathers the input for
 * the first search, and the hint functions return an empty string when no better encoding is
 * found.
 */
#include "common/encoding_guess.h"

#include "common/transcode.h"

namespace lumeth {
namespace {

// The order decides the answer when several encodings fit, since the searches return the first
// that does.
constexpr Encoding kOrder[] = {Encoding::kUtf8, Encoding::kEuc, Encoding::kSjis};
// Fewer strings than this tell nothing about a model.
constexpr size_t kFewestStrings = 8;

// Equal counts pass, so text with neither kind, such as plain ASCII, is plausible at 0 <= 0.
bool plausible(const CharacterCounts& counts) {
  return counts.narrow_kana <= counts.wide;
}

}  // namespace

const char* encoding_display_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::kSjis: return "Shift-JIS";
    case Encoding::kEuc: return "EUC-JP";
    case Encoding::kUtf8: return "UTF-8";
    case Encoding::kNone: break;
  }
  return "none";
}

bool reads_as(std::string_view text, Encoding encoding) {
  const CharacterCounts counts = count_characters(text, encoding);
  return counts.invalid == 0 && plausible(counts);
}

Encoding better_encoding(std::string_view text, Encoding chosen, bool cut) {
  // For a cut text, tries again with 1, 2 and 3 bytes dropped from the end, and one success is
  // enough. The second bound keeps the length from wrapping on a text shorter than that.
  auto reads = [text, cut](Encoding encoding) {
    // A character cut at the end is at most 3 bytes of 4.
    for (size_t drop = 0; drop <= (cut ? 3 : 0) && drop <= text.size(); ++drop) {
      if (reads_as(text.substr(0, text.size() - drop), encoding)) return true;
    }
    return false;
  };
  if (chosen != Encoding::kNone && reads(chosen)) return Encoding::kNone;
  // With kNone chosen nothing is skipped, so plain ASCII under an unknown -i value is reported as
  // UTF-8, the first in the order.
  for (Encoding encoding : kOrder) {
    if (encoding != chosen && reads(encoding)) return encoding;
  }
  return Encoding::kNone;
}

Encoding better_model_encoding(const std::vector<std::string>& strings,
                               Encoding chosen) {
  if (strings.size() < kFewestStrings || chosen == Encoding::kNone) {
    return Encoding::kNone;
  }
  // Most strings well-formed: a model may hold a few broken strings of
  // broken training text.
  auto fits = [&strings](Encoding encoding) {
    size_t broken = 0;
    CharacterCounts total;
    for (const std::string& s : strings) {
      const CharacterCounts counts = count_characters(s, encoding);
      if (counts.invalid > 0) ++broken;
      total.narrow_kana += counts.narrow_kana;
      total.wide += counts.wide;
    }
    // At most a tenth may be broken: 10 strings allow one, 8 or 9 allow none. Katakana are weighed
    // over the total, so one short string of them does not decide.
    return broken * 10 <= strings.size() && plausible(total);
  };
  if (fits(chosen)) return Encoding::kNone;
  for (Encoding encoding : kOrder) {
    if (encoding != chosen && fits(encoding)) return encoding;
  }
  return Encoding::kNone;
}

std::string misread_message(std::string_view what, std::string_view chosen_name,
                            Encoding better) {
  std::string text(what);
  text += " reads as ";
  text += encoding_display_name(better);
  const Encoding chosen = encoding_from_name(chosen_name);
  if (chosen == Encoding::kNone) {
    text += ", and -i ";
    text += chosen_name;
    text += " names no encoding";
  } else {
    text += ", not as ";
    text += encoding_display_name(chosen);
  }
  text += ": try -i ";
  text += encoding_name(better);
  return text;
}

// The line comes without its newline, which is added here and counts towards kBytes. A line that
// exactly fills the room is kept whole without a newline and does not set cut_; a longer one is
// clipped, perhaps inside a character.
bool TextStart::add_line(std::string_view line) {
  if (text_.size() >= kBytes) return false;
  const size_t room = kBytes - text_.size();
  if (line.size() >= room) {
    text_.append(line.substr(0, room));
    cut_ = cut_ || line.size() > room;
    return false;
  }
  text_.append(line);
  text_.push_back('\n');
  return text_.size() < kBytes;
}

std::string input_encoding_hint(std::string_view program, const TextStart& start,
                                 std::string_view chosen_name) {
  const Encoding better =
      better_encoding(start.text(), encoding_from_name(chosen_name), start.cut());
  if (better == Encoding::kNone) return {};
  return std::string(program) + ": " +
         misread_message("the input", chosen_name, better) + "\n";
}

std::string model_encoding_hint(std::string_view program,
                                std::string_view model_path,
                                const std::vector<std::string>& sample,
                                std::string_view chosen_name) {
  const Encoding chosen = encoding_from_name(chosen_name);
  const Encoding better = better_model_encoding(sample, chosen);
  // Also taken when the -i value names no encoding, so `chosen` is a real encoding in the text
  // below.
  if (better == Encoding::kNone) return {};
  std::string text(program);
  text += ": the model ";
  text += model_path;
  text += " looks made for ";
  text += encoding_display_name(better);
  text += " text (-i ";
  text += encoding_name(better);
  text += "), not for ";
  text += encoding_display_name(chosen);
  text += " (-i ";
  text += encoding_name(chosen);
  text += ")\n";
  return text;
}

}  // namespace lumeth
