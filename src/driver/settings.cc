/*
 * Turns the command line into a Settings value. read_settings copies argv into strings and passes
 * them to scan_options, which walks them from left to right, looks each letter up in kOptions and
 * lets apply store the value through the row's member pointer. Later values overwrite earlier
 * ones, and bad options only add text to the messages. The per-user model is looked up after the
 * scan, because it depends on the final encoding.
 */
#include "driver/settings.h"

#include <cstdlib>
#include <string_view>

#include "common/number.h"
#include "common/user_settings.h"

namespace lumeth {
namespace {

enum class Kind { kString, kDouble, kInt, kFlag };

// Each row sets just the member pointer its kind calls for, as apply dereferences that one without
// a null check.
struct OptionRow {
  char letter;
  Kind kind;
  std::string Settings::*text;
  double Settings::*number;
  int32_t Settings::*integer;
  bool Settings::*flag;
};

// The one table of options: letter, kind and the field it fills.
const OptionRow kOptions[] = {
    {'m', Kind::kString, &Settings::model_path, nullptr, nullptr, nullptr},
    {'r', Kind::kString, &Settings::rc_path, nullptr, nullptr, nullptr},
    {'i', Kind::kString, &Settings::encoding, nullptr, nullptr, nullptr},
    {'f', Kind::kString, &Settings::format, nullptr, nullptr, nullptr},
    {'e', Kind::kDouble, nullptr, &Settings::error_threshold, nullptr, nullptr},
    {'s', Kind::kString, &Settings::sort_key, nullptr, nullptr, nullptr},
    {'F', Kind::kDouble, nullptr, &Settings::min_freq, nullptr, nullptr},
    {'P', Kind::kDouble, nullptr, &Settings::min_prob, nullptr, nullptr},
    {'L', Kind::kDouble, nullptr, &Settings::min_likelihood, nullptr, nullptr},
    {'M', Kind::kInt, nullptr, nullptr, &Settings::max_length, nullptr},
    {'u', Kind::kFlag, nullptr, nullptr, nullptr, &Settings::unknown_only},
};

const OptionRow* find_option(char letter) {
  for (const OptionRow& option : kOptions) {
    if (option.letter == letter) return &option;
  }
  return nullptr;
}

// A malformed number gives no message here: the tests expect 0.7 from 0.7abc and 0 from x.
void apply(const OptionRow& option, std::string_view value, Settings* s) {
  switch (option.kind) {
    case Kind::kString: s->*option.text = std::string(value); break;
    case Kind::kDouble: s->*option.number = parse_double(value); break;
    case Kind::kInt: s->*option.integer = parse_int32(value); break;
    case Kind::kFlag: s->*option.flag = true; break;
  }
}

void report(std::string* messages, const std::string& program,
            const char* what, char letter) {
  messages->append(program).append(": ").append(what).append(" -- ");
  messages->push_back(letter);
  messages->push_back('\n');
}

// A lone dash is too short to count, so it is treated as a file name.
bool carries_options(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-';
}

}  // namespace

void scan_options(const std::vector<std::string>& args, bool posixly_correct,
                  Settings* settings, std::string* messages) {
  const std::string program = args.empty() ? "lumeth" : args[0];
  // Marks arguments already used as values, so the walk skips them and no second option can claim
  // them: in -m -f a b, -m gets a and -f gets b.
  std::vector<bool> taken(args.size(), false);
  std::vector<size_t> non_options;
  bool options_ended = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (taken[i]) continue;
    const std::string& arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || !carries_options(arg)) {
      non_options.push_back(i);
      if (posixly_correct) break;
      continue;
    }
    for (size_t j = 1; j < arg.size(); ++j) {
      const char letter = arg[j];
      const OptionRow* option = find_option(letter);
      if (option == nullptr) {
        report(messages, program, "invalid option", letter);
        break;  // the rest of this argument is not read
      }
      if (option->kind == Kind::kFlag) {
        apply(*option, {}, settings);
        continue;
      }
      // The rest of the argument is the value, even if it starts with a dash or spells option
      // letters: -uM7 sets the flag, then max_length to 7.
      if (j + 1 < arg.size()) {
        apply(*option, std::string_view(arg).substr(j + 1), settings);
        break;
      }
      // The value is the first later argument that is no option and is not
      // yet taken; options standing between are read in their turn.
      size_t k = i + 1;
      while (k < args.size() && (taken[k] || (!args[k].empty() && args[k][0] == '-'))) ++k;
      if (k < args.size()) {
        taken[k] = true;
        apply(*option, args[k], settings);
      } else {
        // With no value found, the field keeps what it held before.
        report(messages, program, "option requires an argument", letter);
      }
      break;
    }
  }
  // Further non-options are dropped without a message.
  settings->input_path = non_options.empty() ? std::string() : args[non_options[0]];
}

Settings read_settings(int argc, char** argv, std::string* messages) {
  Settings settings;
  // No argument holds a NUL byte, so this value tells that no -m was given;
  // the default model then depends on -i.
  const std::string no_model(1, '\0');
  settings.model_path = no_model;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  scan_options(args, std::getenv("POSIXLY_CORRECT") != nullptr, &settings,
               messages);
  // An explicit empty -m differs from the one-NUL marker, so it stays empty and no default is
  // looked up.
  if (settings.model_path == no_model) {
    settings.model_path = read_default_model(settings.encoding).value_or("");
  }
  return settings;
}

}  // namespace lumeth
