// Building dictionary files for DictionaryTrie from lists of words.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"

namespace lumeth {

// Builds the units of a dictionary file holding exactly `keys`, which must be
// sorted by bytes (unsigned) and free of duplicates; the empty key is allowed.
// Appends the file's bytes (8 per unit, little-endian) to `units`. Returns
// false with a message in `error` when the keys are not sorted and unique or
// the array would outgrow 32-bit indices.
bool build_dictionary(const std::vector<std::string>& keys, std::string* units,
                      std::string* error);

// Sorts `keys` by bytes and removes duplicates.
void sort_unique(std::vector<std::string>* keys);

// Appends the words of a word list: one per line, a "\r" before the "\n"
// dropped, empty lines skipped.
void append_word_list(std::string_view text, std::vector<std::string>* words);

// Appends the first field of every line of a MeCab dictionary source (CSV;
// a field in double quotes may hold commas, and "" stands for one quote).
// Lines whose first field is empty give no word.
void append_csv_words(std::string_view text, std::vector<std::string>* words);

// Appends every word of `words` (in `from`) converted to each encoding of
// `to`. A word with no form in one encoding is left out of that encoding
// only; the number of words left out is added to `*lost` per encoding, in the
// order of `to`.
void append_encoded_keys(const std::vector<std::string>& words, Encoding from,
                         const std::vector<Encoding>& to,
                         std::vector<std::string>* keys,
                         std::vector<size_t>* lost);

}  // namespace lumeth
