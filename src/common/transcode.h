// Converting Japanese text between Shift-JIS, EUC-JP and UTF-8 without losing
// bytes.
#pragma once
#include <string>
#include <string_view>

#include "common/encoding.h"

namespace lumeth {

// Appends `text` converted from `from` to `to`.
//
// Shift-JIS and EUC-JP meet through JIS X 0208 row and cell, so bytes below
// 0x80 (0x5C and 0x7E too) pass unchanged and half-width katakana map between
// Shift-JIS 0xA1-0xDF and EUC-JP 0x8E xx. UTF-8 goes through glibc's EUC-JP
// mapping (JIS X 0208 from common/charset.h's table; JIS X 0212 and the
// Windows rows from iconv, once); the CP932 code points U+FF5E, U+2225,
// U+FF0D, U+FFE0, U+FFE1, U+FFE2 and U+2014 are taken as their JIS X 0208
// counterparts.
// Characters are cut as the project's splitters cut them, except that a
// Shift-JIS lead byte followed by a byte that cannot be its second byte
// stands alone, so that the following byte is kept.
//
// Returns false when some character is invalid in `from` or has no
// counterpart in `to`; each such character is appended as one '?' and the
// rest is still converted. When `from` equals `to` the text is appended
// unchanged and the result is true; when either is Encoding::kNone (and they
// differ) the text is appended unchanged and the result is false.
bool transcode(std::string_view text, Encoding from, Encoding to,
               std::string* out);

// True when `text` is a sequence of well-formed characters of `encoding`:
// ASCII, JIS X 0208 codes (assigned or not), half-width katakana, and the
// JIS X 0212 (EUC-JP) and Windows extension (Shift-JIS) characters that
// have a Unicode counterpart. Encoding::kNone gives false.
bool is_well_formed_text(std::string_view text, Encoding encoding);

// How `text` reads in `encoding`, cut into characters as transcode cuts it.
struct CharacterCounts {
  size_t invalid = 0;      // not well-formed (see is_well_formed_text)
  size_t narrow_kana = 0;  // half-width katakana
  size_t wide = 0;         // any other character beyond ASCII
};
// Encoding::kNone counts every byte as invalid.
CharacterCounts count_characters(std::string_view text, Encoding encoding);

}  // namespace lumeth
