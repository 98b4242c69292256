/*
 * Runs write_morpheme_line on features with full, starred, short and empty field lists, and
 * compares each whole line byte for byte.
 */
#include "tessra/morpheme_line.h"

#include <gtest/gtest.h>

#include "common/string_list.h"

namespace lumeth {
namespace {

// The line is byte-oriented; UTF-8 keeps these cases readable.
TEST(MorphemeLine, WritesEveryColumn) {
  struct Case {
    const char* what;
    std::string_view surface, feature;
    bool unknown;
    std::string_view want;
  };
  const Case kCases[] = {
      {"conjugated verb", "い", "動詞,自立,*,*,一段,連用形,いる,イ,イ", false,
       "い\tイ\tいる\t動詞-自立\t一段 \t連用形 \n"},
      {"noun: stars left out", "他", "名詞,非自立,副詞可能,*,*,*,他,ホカ,ホカ", false,
       "他\tホカ\t他\t名詞-非自立-副詞可能\t \t \n"},
      {"unknown word: surface for reading and base form", "Linux",
       "名詞,固有名詞,組織,*,*,*,*", true, "Linux\tLinux\tLinux\t未知語\t \t \n"},
      {"missing fields count as stars", "x", "名詞", false, "x\tx\tx\t名詞\t \t \n"},
      {"all levels stars", "x", "*,*,*,*", false, "x\tx\tx\t\t \t \n"},
      {"no fields", "x", "", false, "x\tx\tx\t\t \t \n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    StringList storage;
    split_string(c.feature, ",", &storage);
    Morpheme morpheme;
    morpheme.surface = c.surface;
    morpheme.unknown = c.unknown;
    morpheme.field_count = std::min<int>(static_cast<int>(storage.size()), kMorphemeFieldCount);
    for (int i = 0; i < morpheme.field_count; ++i) morpheme.fields[i] = storage[i];
    // The bound only sizes the buffer and may exceed the line. For surface "x" and feature "名詞" it
    // is 3 + 9 + 10 + 6 = 28 bytes in UTF-8, while the line takes 17.
    std::string out(morpheme_line_bound(morpheme, "未知語"), '\0');
    // The length is worked out from the returned end before resize runs, so both pointers still
    // refer to the same buffer; the unused zero bytes are then cut off.
    out.resize(write_morpheme_line(morpheme, "未知語", out.data()) - out.data());
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace lumeth
