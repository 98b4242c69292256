// Per-user settings: named string values under a key, kept in
// $XDG_CONFIG_HOME (or $HOME/.config) as Halvory/lumeth.conf and the like.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace lumeth {

// The keys of the settings: the program's own ("model") and the
// analyser's ("grammar", the dictionary directory).
inline constexpr std::string_view kLumethSettingsKey = "Software\\Halvory\\lumeth";
inline constexpr std::string_view kAnalyserSettingsKey = "Software\\Halvory\\Tessra";

// Values this long or longer are treated as missing, as the registry
// buffer of the original platform holds 256 bytes with its terminator.
constexpr size_t kMaxUserSettingBytes = 256;

// Gives the value `name` under `key` (a registry-style path such as
// "Software\\Halvory\\lumeth"), or nothing when the key or value is missing,
// unreadable or too long. A settings file that is not a regular file or
// holds more than 1 MB is not read: it counts as missing, with a warning on
// standard error.
std::optional<std::string> read_user_setting(std::string_view key,
                                             std::string_view name);

// The model for input in the encoding that the -i value `encoding` names:
// lumeth's setting "model.euc" or "model.utf8" where that one is set, else
// its setting "model".
std::optional<std::string> read_default_model(std::string_view encoding);

// The file that holds the values of `key`: "Software\\Halvory\\Tessra" is
// <config dir>/Halvory/Tessra.conf. Empty when no config directory is known.
std::string user_setting_file(std::string_view key);

// Reads `name = value` lines of a settings file's text; the last line for
// `name` wins. Lines starting with "#" and blank lines are ignored.
std::optional<std::string> find_setting_in_text(std::string_view text,
                                                std::string_view name);

}  // namespace lumeth
