/*
 * Turns command-line words into TaggerOptions and builds the help and version text.
 * parse_tagger_options handles the syntax: it finds a word's row in kTaggerOptions, settles where
 * its value comes from, and passes the row's letter and name to apply_tagger_option, which
 * converts and range-checks the value. The same table drives the help, so a new option needs both
 * a row there and a branch in apply_tagger_option. Options take effect in order: a repeated one
 * overwrites the earlier, and a failure leaves those already applied in place.
 */
#include "crf/tagger_options.h"

#include <cstring>

#include "common/number.h"

#ifndef LUMETH_VERSION
// Must be a string literal, as tagger_version joins it to its neighbours by literal concatenation.
#define LUMETH_VERSION "unknown"
#endif

namespace lumeth {

// The loops below stop at the null name, so that row must stay last. A letter of 0 cannot end the
// table, because "version" has it too.
const TaggerOptionInfo kTaggerOptions[] = {
    {'m', "model", true, "FILE", "model file (binary or text)"},
    {'n', "nbest", true, "INT", "print the INT best labellings (default 0)"},
    {'v', "verbose", true, "INT",
     "1: probabilities of the chosen labels, 2: of every label (default 0)"},
    {'c', "cost-factor", true, "FLOAT",
     "scale every score by FLOAT (default 1.0)"},
    {'o', "output", true, "FILE", "write to FILE instead of standard output"},
    {0, "version", false, nullptr, "print the version and exit"},
    {'h', "help", false, nullptr, "print this help and exit"},
    {0, nullptr, false, nullptr, nullptr},
};

namespace {

const TaggerOptionInfo* find_short(char letter) {
  for (const TaggerOptionInfo* option = kTaggerOptions; option->name;
       ++option) {
    if (option->letter == letter) return option;
  }
  return nullptr;
}

// Compares whole names, so an abbreviation such as "--verb" finds nothing.
const TaggerOptionInfo* find_long(std::string_view name) {
  for (const TaggerOptionInfo* option = kTaggerOptions; option->name;
       ++option) {
    if (name == option->name) return option;
  }
  return nullptr;
}

}  // namespace

bool apply_tagger_option(char letter, std::string_view name,
                         std::string_view value, TaggerOptions* options,
                         std::string* error) {
  if (letter == 0) {
    const TaggerOptionInfo* option = find_long(name);
    if (option == nullptr) {
      *error = "unknown option --" + std::string(name);
      return false;
    }
    // From here a long name with a letter shares the switch with its short form; a long-only
    // option has no letter and must be handled before it.
    letter = option->letter;
    if (letter == 0 && name == "version") {
      options->version = true;
      return true;
    }
  }
  switch (letter) {
    case 'm':
      options->model_path.assign(value);
      return true;
    case 'n': {
      int32_t count = parse_int32(value);
      // Checked before the cast, which would turn -1 into a huge size_t.
      if (count < 0) {
        *error = "n-best count must not be negative: " + std::string(value);
        return false;
      }
      options->settings.nbest = static_cast<size_t>(count);
      return true;
    }
    case 'v':
      options->settings.verbose = parse_int32(value);
      return true;
    case 'c': {
      double cost = parse_double(value);
      // Written as a negation so that NaN, which fails every comparison, is rejected along with
      // zero and negatives.
      if (!(cost > 0.0)) {
        *error = "cost factor must be positive: " + std::string(value);
        return false;
      }
      if (cost > kMaxCostFactor) {
        *error = "cost factor must be at most 1000000: " + std::string(value);
        return false;
      }
      options->settings.cost_factor = cost;
      return true;
    }
    case 'o':
      options->output_path.assign(value);
      return true;
    case 'h':
      options->help = true;
      return true;
    default:
      *error = std::string("unknown option -") + letter;
      return false;
  }
}

bool parse_tagger_options(int argc, const char* const* argv,
                          TaggerOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i] ? argv[i] : "";
    // A lone "-" is skipped as too short, while "--" goes on with an empty name and is reported as
    // unknown.
    if (word.size() < 2 || word[0] != '-') continue;
    const TaggerOptionInfo* option;
    std::string_view value;
    bool has_value = false;
    std::string shown;
    if (word[1] == '-') {
      std::string_view name = word.substr(2);
      size_t equals = name.find('=');
      // Splits at the first "=": "--output=a=b" gives the value "a=b", and "--output=" an empty
      // value that still counts as given.
      if (equals != std::string_view::npos) {
        value = name.substr(equals + 1);
        name = name.substr(0, equals);
        has_value = true;
      }
      option = find_long(name);
      shown = "--" + std::string(name);
      if (option == nullptr) {
        *error = "unknown option " + shown;
        return false;
      }
      if (!option->takes_value && has_value) {
        *error = "option " + shown + " takes no value";
        return false;
      }
    } else {
      option = find_short(word[1]);
      shown = std::string(word.substr(0, 2));
      if (option == nullptr) {
        *error = "unknown option " + shown;
        return false;
      }
      if (word.size() > 2) {
        // Letters cannot be bundled: "-hv" fails as a whole.
        if (!option->takes_value) {
          *error = "unknown option " + std::string(word);
          return false;
        }
        value = word.substr(2);
        has_value = true;
      }
    }
    if (option->takes_value && !has_value) {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        *error = "option " + shown + " needs a value";
        return false;
      }
      // Takes the next word even if it starts with "-", so "-n -1" reaches the negative check;
      // advancing i keeps it from being read as an option.
      value = argv[++i];
    }
    if (!apply_tagger_option(option->letter, option->name, value, options,
                             error)) {
      return false;
    }
  }
  return true;
}

std::string tagger_usage(std::string_view program) {
  std::string text = "Usage: " + std::string(program) +
                     " -m MODEL [options] [FILE ...]\n"
                     "Labels the rows of each FILE (standard input when none "
                     "is given) with a CRF model.\n\nOptions:\n";
  for (const TaggerOptionInfo* option = kTaggerOptions; option->name;
       ++option) {
    std::string left = "  ";
    left += option->letter ? std::string("-") + option->letter + ", " : "    ";
    left += "--";
    left += option->name;
    if (option->takes_value) {
      left += "=";
      left += option->value_name;
    }
    // "  -m, --model=FILE" is 18 characters and gets 10 spaces; a left side of 28 or more would
    // run straight into its help.
    if (left.size() < 28) left.resize(28, ' ');
    text += left + option->help + "\n";
  }
  return text;
}

std::string tagger_version(std::string_view program) {
  return std::string(program) + " " LUMETH_VERSION "\n";
}

}  // namespace lumeth
