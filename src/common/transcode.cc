#include "common/transcode.h"

#include <iconv.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/charset.h"

namespace lumeth {
namespace {

constexpr int kCells = 94;
// Shift-JIS lead bytes 0xF0-0xFC (user-defined area, IBM extensions) have
// no JIS X 0208 row; they reach other encodings through Unicode.
constexpr int kSjisExtLeads = 13;
constexpr int kSjisTrails = 188;
// Rows where Shift-JIS from Windows holds NEC's selection of IBM kanji.
constexpr int kFirstIbmRow = 89;
constexpr int kLastIbmRow = 92;

// A character as read from the source text.
enum class Kind { kAscii, kJis, kKana, kCodePoint, kInvalid };

struct Char {
  Kind kind;
  // kAscii, kKana: the byte; kJis: row * 256 + cell (both 1-94);
  // kCodePoint: a Unicode scalar value.
  uint32_t value;
  size_t length;
};

// Unicode mappings, built once from glibc's converters.
struct UnicodeTables {
  std::vector<uint32_t> jis_to_cp;       // [row-1][cell-1], 0 = none
  std::vector<uint32_t> jis0212_to_cp;   // EUC-JP 0x8F xx xx, 0 = none
  std::vector<uint32_t> sjis_ext_to_cp;  // Shift-JIS leads 0xF0-0xFC
  // Value: JIS X 0208 as row * 256 + cell, or 0x8F0000 | JIS X 0212 bytes
  // in EUC form (0x8FA1A1 upwards).
  std::unordered_map<uint32_t, uint32_t> cp_to_euc;
  std::unordered_map<uint32_t, uint16_t> cp_to_sjis_ext;
};

constexpr uint32_t kEuc3Flag = 0x8F0000;

bool is_private_use(uint32_t cp) { return cp >= 0xE000 && cp <= 0xF8FF; }

// Converts one character with `cd` to a code point; 0 when the converter
// rejects it or yields anything but exactly one code point.
uint32_t to_code_point(iconv_t cd, const unsigned char* bytes, size_t length) {
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char in[4];
  for (size_t i = 0; i < length; ++i) in[i] = static_cast<char>(bytes[i]);
  unsigned char out_bytes[8];
  char* in_ptr = in;
  size_t in_left = length;
  char* out_ptr = reinterpret_cast<char*>(out_bytes);
  size_t out_left = sizeof(out_bytes);
  if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) ==
          static_cast<size_t>(-1) ||
      in_left != 0 || sizeof(out_bytes) - out_left != 4) {
    return 0;
  }
  return static_cast<uint32_t>(out_bytes[0]) |
         static_cast<uint32_t>(out_bytes[1]) << 8 |
         static_cast<uint32_t>(out_bytes[2]) << 16 |
         static_cast<uint32_t>(out_bytes[3]) << 24;
}

std::unique_ptr<UnicodeTables> build_unicode_tables() {
  auto tables = std::make_unique<UnicodeTables>();
  tables->jis_to_cp.assign(kCells * kCells, 0);
  tables->jis0212_to_cp.assign(kCells * kCells, 0);
  tables->sjis_ext_to_cp.assign(kSjisExtLeads * kSjisTrails, 0);
  iconv_t euc = iconv_open("UTF-32LE", "EUC-JP");  // JIS X 0212
  // Knows the IBM extensions as three-byte characters.
  iconv_t euc_ms = iconv_open("UTF-32LE", "EUC-JP-MS");
  iconv_t cp932 = iconv_open("UTF-32LE", "CP932");
  std::vector<bool> windows_only(kCells * kCells, false);

  for (int row = 0; row < kCells; ++row) {
    for (int cell = 0; cell < kCells; ++cell) {
      const unsigned char bytes[3] = {0x8F,
                                      static_cast<unsigned char>(0xA1 + row),
                                      static_cast<unsigned char>(0xA1 + cell)};
      uint32_t cp = jis0208_code_point(row + 1, cell + 1);
      if (cp == 0) {
        // Windows' own rows: NEC's row 13 (circled digits and the like) and
        // the NEC-selected IBM extensions of rows 89-92.
        const unsigned sjis = sjis_of_row_cell(row + 1, cell + 1);
        const unsigned char sjis_bytes[2] = {
            static_cast<unsigned char>(sjis >> 8),
            static_cast<unsigned char>(sjis & 0xFF)};
        cp = to_code_point(cp932, sjis_bytes, 2);
        if (is_private_use(cp)) cp = 0;
        windows_only[row * kCells + cell] = cp != 0;
      }
      tables->jis_to_cp[row * kCells + cell] = cp;
      cp = to_code_point(euc, bytes, 3);
      if (cp == 0) {
        cp = to_code_point(euc_ms, bytes, 3);
        if (is_private_use(cp)) cp = 0;
      }
      tables->jis0212_to_cp[row * kCells + cell] = cp;
    }
  }
  for (int lead = 0; lead < kSjisExtLeads; ++lead) {
    for (int trail = 0; trail < kSjisTrails; ++trail) {
      const unsigned char bytes[2] = {
          static_cast<unsigned char>(0xF0 + lead),
          static_cast<unsigned char>(0x40 + trail + (trail >= 0x3F ? 1 : 0))};
      tables->sjis_ext_to_cp[lead * kSjisTrails + trail] =
          to_code_point(cp932, bytes, 2);
    }
  }
  for (iconv_t cd : {euc, euc_ms, cp932}) {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }

  // The first mapping of a code point wins: JIS X 0208, the Windows
  // aliases of its characters, JIS X 0212, Windows' own rows.
  auto add_jis = [&](bool windows) {
    for (int i = 0; i < kCells * kCells; ++i) {
      const uint32_t cp = tables->jis_to_cp[i];
      if (cp != 0 && windows_only[i] == windows) {
        tables->cp_to_euc.emplace(cp, (i / kCells + 1) << 8 | (i % kCells + 1));
      }
    }
  };
  add_jis(false);
  // Code points that Windows gives the JIS X 0208 characters.
  const std::pair<uint32_t, uint32_t> kCp932Aliases[] = {
      {0xFF5E, 0x0121},  // FULLWIDTH TILDE: WAVE DASH
      {0x2225, 0x0122},  // PARALLEL TO: DOUBLE VERTICAL LINE
      {0xFF0D, 0x013D},  // FULLWIDTH HYPHEN-MINUS: MINUS SIGN
      {0xFFE0, 0x0151},  // FULLWIDTH CENT SIGN
      {0xFFE1, 0x0152},  // FULLWIDTH POUND SIGN
      {0xFFE2, 0x022C},  // FULLWIDTH NOT SIGN
      {0x2014, 0x011D},  // EM DASH: HORIZONTAL BAR
  };
  for (const auto& alias : kCp932Aliases) {
    tables->cp_to_euc.emplace(alias.first, alias.second);
  }
  for (int i = 0; i < kCells * kCells; ++i) {
    const uint32_t cp = tables->jis0212_to_cp[i];
    if (cp != 0) {
      tables->cp_to_euc.emplace(
          cp, kEuc3Flag | (0xA1 + i / kCells) << 8 | (0xA1 + i % kCells));
    }
  }
  add_jis(true);
  for (int i = 0; i < kSjisExtLeads * kSjisTrails; ++i) {
    const uint32_t cp = tables->sjis_ext_to_cp[i];
    const int trail = i % kSjisTrails;
    if (cp != 0) {
      tables->cp_to_sjis_ext.emplace(
          cp, (0xF0 + i / kSjisTrails) << 8 |
                  (0x40 + trail + (trail >= 0x3F ? 1 : 0)));
    }
  }
  return tables;
}

const UnicodeTables& unicode_tables() {
  static const std::unique_ptr<UnicodeTables> tables = build_unicode_tables();
  return *tables;
}

bool in_range(unsigned char byte, unsigned lo, unsigned hi) {
  return byte >= lo && byte <= hi;
}

// Cut as the splitters cut (common/charset.h), except that a lead byte
// followed by a byte that cannot be its second byte stands alone.
Char decode_sjis(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {Kind::kAscii, lead, 1};
  if (in_range(lead, 0xA1, 0xDF)) return {Kind::kKana, lead, 1};
  if (sjis_cut(text, pos) == 1) return {Kind::kInvalid, 0, 1};
  const auto trail = static_cast<unsigned char>(text[pos + 1]);
  // A byte that cannot follow a lead byte is kept: the lead stands alone.
  if (!is_sjis_trail(trail)) return {Kind::kInvalid, 0, 1};
  if (lead <= 0xEF) {
    const RowCell rc = sjis_to_row_cell(lead, trail);
    if (rc.row < kFirstIbmRow || rc.row > kLastIbmRow) {
      return {Kind::kJis, static_cast<uint32_t>(rc.row << 8 | rc.cell), 2};
    }
    // Windows' copies of IBM kanji: their EUC-JP form is that of the kanji.
    const uint32_t cp =
        unicode_tables().jis_to_cp[(rc.row - 1) * kCells + (rc.cell - 1)];
    if (cp != 0) return {Kind::kCodePoint, cp, 2};
    return {Kind::kInvalid, 0, 2};
  }
  if (lead <= 0xFC) {
    const int index = trail - 0x40 - (trail >= 0x80 ? 1 : 0);  // 0-187
    const uint32_t cp =
        unicode_tables().sjis_ext_to_cp[(lead - 0xF0) * kSjisTrails + index];
    if (cp != 0) return {Kind::kCodePoint, cp, 2};
  }
  return {Kind::kInvalid, 0, 2};
}

// Cut as the splitters cut (common/charset.h).
Char decode_euc(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {Kind::kAscii, lead, 1};
  const size_t length = euc_cut(text, pos);
  if (length == 1) return {Kind::kInvalid, 0, 1};
  const auto b1 = static_cast<unsigned char>(text[pos + 1]);
  if (length == 3) {
    const auto b2 = static_cast<unsigned char>(text[pos + 2]);
    if (in_range(b1, 0xA1, 0xFE) && in_range(b2, 0xA1, 0xFE)) {
      const uint32_t cp =
          unicode_tables().jis0212_to_cp[(b1 - 0xA1) * kCells + (b2 - 0xA1)];
      if (cp != 0) return {Kind::kCodePoint, cp, 3};
    }
    return {Kind::kInvalid, 0, 3};
  }
  if (lead == 0x8E) {
    if (in_range(b1, 0xA1, 0xDF)) return {Kind::kKana, b1, 2};
    return {Kind::kInvalid, 0, 2};
  }
  if (in_range(lead, 0xA1, 0xFE) && in_range(b1, 0xA1, 0xFE)) {
    return {Kind::kJis,
            static_cast<uint32_t>((lead - 0xA0) << 8 | (b1 - 0xA0)), 2};
  }
  return {Kind::kInvalid, 0, 2};
}

// Well-formed UTF-8 only; every other byte is a character of its own.
Char decode_utf8(std::string_view text, size_t pos) {
  char32_t cp;
  const size_t length = utf8_sequence_length(text, pos, &cp);
  if (length == 0) return {Kind::kInvalid, 0, 1};
  if (cp < 0x80) return {Kind::kAscii, cp, 1};
  if (cp >= 0xFF61 && cp <= 0xFF9F) {
    return {Kind::kKana, cp - 0xFF61 + 0xA1, length};
  }
  return {Kind::kCodePoint, cp, length};
}

void append_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Writes `c` in `to`; false when it has no counterpart there.
bool encode(const Char& c, Encoding to, std::string* out) {
  switch (c.kind) {
    case Kind::kInvalid:
      return false;
    case Kind::kAscii:
      out->push_back(static_cast<char>(c.value));
      return true;
    case Kind::kKana:
      if (to == Encoding::kUtf8) {
        append_utf8(0xFF61 + c.value - 0xA1, out);
      } else {
        if (to == Encoding::kEuc) out->push_back('\x8E');
        out->push_back(static_cast<char>(c.value));
      }
      return true;
    case Kind::kJis:
      if (to == Encoding::kSjis) {
        const unsigned sjis = sjis_of_row_cell(static_cast<int>(c.value >> 8),
                                               static_cast<int>(c.value & 0xFF));
        out->push_back(static_cast<char>(sjis >> 8));
        out->push_back(static_cast<char>(sjis & 0xFF));
      } else if (to == Encoding::kEuc) {
        out->push_back(static_cast<char>((c.value >> 8) + 0xA0));
        out->push_back(static_cast<char>((c.value & 0xFF) + 0xA0));
      } else {
        const uint32_t cp =
            unicode_tables().jis_to_cp[((c.value >> 8) - 1) * kCells +
                                       (c.value & 0xFF) - 1];
        if (cp == 0) return false;
        append_utf8(cp, out);
      }
      return true;
    case Kind::kCodePoint:
      break;
  }
  if (to == Encoding::kUtf8) {
    append_utf8(c.value, out);
    return true;
  }
  const UnicodeTables& tables = unicode_tables();
  const auto euc = tables.cp_to_euc.find(c.value);
  if (euc != tables.cp_to_euc.end()) {
    if ((euc->second & kEuc3Flag) == 0) {
      return encode({Kind::kJis, euc->second, 2}, to, out);
    }
    if (to == Encoding::kEuc) {
      out->push_back('\x8F');
      out->push_back(static_cast<char>(euc->second >> 8 & 0xFF));
      out->push_back(static_cast<char>(euc->second & 0xFF));
      return true;
    }
  }
  if (to == Encoding::kSjis) {
    const auto sjis = tables.cp_to_sjis_ext.find(c.value);
    if (sjis != tables.cp_to_sjis_ext.end()) {
      out->push_back(static_cast<char>(sjis->second >> 8));
      out->push_back(static_cast<char>(sjis->second & 0xFF));
      return true;
    }
  }
  return false;
}

using Decoder = Char (*)(std::string_view, size_t);

Decoder decoder_for(Encoding encoding) {
  return encoding == Encoding::kSjis  ? decode_sjis
         : encoding == Encoding::kEuc ? decode_euc
                                      : decode_utf8;
}

}  // namespace

bool is_well_formed_text(std::string_view text, Encoding encoding) {
  if (encoding == Encoding::kNone) return false;
  const Decoder decode = decoder_for(encoding);
  for (size_t pos = 0; pos < text.size();) {
    const Char c = decode(text, pos);
    if (c.kind == Kind::kInvalid) return false;
    pos += c.length;
  }
  return true;
}

CharacterCounts count_characters(std::string_view text, Encoding encoding) {
  CharacterCounts counts;
  if (encoding == Encoding::kNone) {
    counts.invalid = text.size();
    return counts;
  }
  const Decoder decode = decoder_for(encoding);
  for (size_t pos = 0; pos < text.size();) {
    const Char c = decode(text, pos);
    switch (c.kind) {
      case Kind::kInvalid: ++counts.invalid; break;
      case Kind::kKana: ++counts.narrow_kana; break;
      case Kind::kAscii: break;
      case Kind::kJis:
      case Kind::kCodePoint: ++counts.wide; break;
    }
    pos += c.length;
  }
  return counts;
}

bool transcode(std::string_view text, Encoding from, Encoding to,
               std::string* out) {
  if (from == to) {
    out->append(text);
    return true;
  }
  if (from == Encoding::kNone || to == Encoding::kNone) {
    out->append(text);
    return false;
  }
  const Decoder decode = decoder_for(from);
  bool all_converted = true;
  // Short texts (single characters, dictionary fields) append in place.
  if (text.size() > 64) {
    out->reserve(out->size() +
                 text.size() * (to == Encoding::kUtf8 ? 3 : 2) / 2);
  }
  for (size_t pos = 0; pos < text.size();) {
    const Char c = decode(text, pos);
    if (!encode(c, to, out)) {
      out->push_back('?');
      all_converted = false;
    }
    pos += c.length;
  }
  return all_converted;
}

}  // namespace lumeth
