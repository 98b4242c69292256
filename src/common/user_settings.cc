/*
 * Turns a registry-style key into a path below the per-user config directory and looks up one
 * named value in that file. read_default_model goes through read_user_setting, which maps the key
 * with user_setting_file, reads the file whole, hands its text to find_setting_in_text and then
 * applies the length and zero-byte rules. Values are not cached, so a changed file or environment
 * variable counts from the next call on. The only state kept between calls is the set of paths
 * already warned about.
 */
#include "common/user_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/input_file.h"

namespace lumeth {
namespace {

// A variable that is set but empty counts as unset, so an empty XDG_CONFIG_HOME falls through to
// HOME. An empty result means that neither gave a directory.
std::string config_directory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config";
  return {};
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A settings file that exists but cannot be used (a FIFO, a device, a huge
// file) counts as not set; the user hears why, once per file.
void warn_once(const std::string& path, const std::string& reason) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> lock(mutex);
  // The path alone is the key, so a later failure of the same file for another reason stays
  // silent.
  if (!warned.insert(path).second) return;
  std::fprintf(stderr, "%s: the settings file %s is ignored: %s\n",
               program_invocation_short_name, path.c_str(), reason.c_str());
}

}  // namespace

std::string user_setting_file(std::string_view key) {
  std::string dir = config_directory();
  if (dir.empty()) return {};
  constexpr std::string_view kRoot = "Software\\";
  // The root is optional: "Halvory\\lumeth" names the same file as "Software\\Halvory\\lumeth".
  if (key.substr(0, kRoot.size()) == kRoot) key.remove_prefix(kRoot.size());
  std::string path = dir;
  size_t start = 0;
  // With <= a key that is empty or ends in a backslash still yields a last, empty part, which is
  // refused below. For "Halvory\\" the size is 8 and start becomes 8, so the loop runs once more.
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view part = key.substr(start, end - start);
    // A part that could climb out of the config directory names no file.
    if (part.empty() || part == "." || part == ".." ||
        part.find('/') != std::string_view::npos) {
      return {};
    }
    path += '/';
    path += part;
    start = end + 1;
  }
  return path + ".conf";
}

std::optional<std::string> find_setting_in_text(std::string_view text,
                                                std::string_view name) {
  std::optional<std::string> found;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The line is cut off before any continue, so each round makes progress; without a newline the
    // rest becomes empty and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" separates, so "model = = y" has the value "= y".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) != name) continue;
    // The search goes on after a match so that a later line can replace it. "model=" gives an
    // empty string, which is not the same as nothing found.
    found = std::string(trim(line.substr(eq + 1)));
  }
  return found;
}

std::optional<std::string> read_user_setting(std::string_view key,
                                             std::string_view name) {
  std::string path = user_setting_file(key);
  if (path.empty()) return std::nullopt;
  struct stat info;
  // Other stat errors fall through to the read, so that its failure is reported instead of passing
  // for a missing file.
  if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::nullopt;  // not set: the usual case
  }
  std::string text;
  std::string reason;
  if (!read_regular_file(path, kSmallFileLimit, &text, &reason)) {
    warn_once(path, reason);
    return std::nullopt;
  }
  std::optional<std::string> value = find_setting_in_text(text, name);
  // The original store's buffer held 256 bytes with the terminating zero,
  // and its text ended at the first zero byte.
  if (!value || value->size() >= kMaxUserSettingBytes) return std::nullopt;
  // The length was checked before this cut: 300 bytes with a zero at position 10 still count as
  // missing.
  size_t zero = value->find('\0');
  if (zero != std::string::npos) value->resize(zero);
  return value;
}

std::optional<std::string> read_default_model(std::string_view encoding) {
  if (encoding == "euc" || encoding == "utf8") {
    std::optional<std::string> model =
        read_user_setting(kLumethSettingsKey, "model." + std::string(encoding));
    // An empty "model.utf8=" counts as set and keeps the general "model" from being used.
    if (model) return model;
  }
  return read_user_setting(kLumethSettingsKey, "model");
}

}  // namespace lumeth
