// DictionaryTrie::open on any file, then exact_match on any keys. Input: a
// mode byte, then
//   mode even: two bytes n (little-endian), n bytes of dictionary file, then
//              keys separated by "\n", asked of that file;
//   mode odd:  words separated by "\n", built into a dictionary with
//              build_dictionary, then asked for every word, its prefixes
//              and its extensions.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "wordlist/dictionary_builder.h"
#include "wordlist/dictionary_trie.h"

namespace lumeth::fuzz {
namespace {

const ScratchFile& scratch() {
  static const ScratchFile file("dictionary_trie_fuzzer.da");
  return file;
}

std::vector<std::string_view> cut_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The walk over the file's bytes, with every index checked; an index off
// the units means "not held".
bool reference_match(std::string_view file, std::string_view key) {
  const size_t units = file.size() / 8;
  auto field = [&](uint64_t index, size_t offset, uint32_t* value) {
    if (index >= units) return false;
    const auto* p =
        reinterpret_cast<const unsigned char*>(file.data() + index * 8 + offset);
    *value = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
             uint32_t{p[3]} << 24;
    return true;
  };
  uint32_t b, check, next;
  if (!field(0, 0, &b)) return false;
  for (unsigned char c : key) {
    const uint32_t p = b + c + 1;
    if (!field(p, 4, &check) || check != b || !field(p, 0, &next)) return false;
    b = next;
  }
  uint32_t base;
  return field(b, 4, &check) && check == b && field(b, 0, &base) &&
         static_cast<int32_t>(base) < 0;
}

void fuzz_raw_file(std::string_view text) {
  const size_t low = take_byte(&text);
  const size_t high = take_byte(&text);
  const size_t size = std::min(low | high << 8, text.size());
  const std::string_view file = text.substr(0, size);
  text.remove_prefix(size);
  expect(scratch().write(file), "the scratch file is written");
  DictionaryTrie trie;
  std::string error;
  expect(trie.open(scratch().path(), &error), "any readable file loads");
  expect(trie.unit_count() == file.size() / 8, "whole units are loaded");
  expect(trie.exact_match("") == reference_match(file, ""),
         "the empty key walks as the file says");
  for (std::string_view key : cut_lines(text)) {
    expect(trie.exact_match(key) == reference_match(file, key),
           "a key walks as the file says");
  }
}

void fuzz_built(std::string_view text) {
  std::vector<std::string> keys;
  for (std::string_view word : cut_lines(text)) keys.emplace_back(word);
  sort_unique(&keys);
  std::string units, error;
  if (!build_dictionary(keys, &units, &error)) return;  // too large to index
  expect(units.size() % 8 == 0, "a built dictionary is whole units");
  expect(scratch().write(units), "the scratch file is written");
  DictionaryTrie trie;
  expect(trie.open(scratch().path(), &error), "a built dictionary loads");
  const std::set<std::string> held(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    expect(trie.exact_match(key), "a built dictionary holds its words");
    // Short prefixes and the longest one: every prefix of a long word would
    // cost the square of its length.
    for (size_t n = 0; n < key.size(); n = n < 16 ? n + 1 : std::max(n + 1, key.size() - 1)) {
      const std::string prefix = key.substr(0, n);
      expect(trie.exact_match(prefix) == (held.count(prefix) > 0),
             "a prefix is held only as a word of its own");
    }
    for (int c : {0x00, 0x61, 0x80, 0xff}) {
      const std::string longer = key + static_cast<char>(c);
      expect(trie.exact_match(longer) == (held.count(longer) > 0),
             "an extension is held only as a word of its own");
    }
  }
}

}  // namespace
}  // namespace lumeth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth::fuzz;
  std::string_view text = as_text(data, size);
  if (take_byte(&text) & 1) {
    fuzz_built(text);
  } else {
    fuzz_raw_file(text);
  }
  return 0;
}
