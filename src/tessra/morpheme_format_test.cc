/*
 * Checks that a compiled format string gives the expected text, that malformed formats are refused
 * with a message, and that the fields a format reads are reported. The expansion cases split a
 * comma-separated feature into a morpheme, compile the format and append to a string that already
 * holds text. The refusal and field-mask tests stop at compile and need no morpheme.
 */
#include "tessra/morpheme_format.h"

#include <gtest/gtest.h>

#include "common/string_list.h"

namespace lumeth {
namespace {

// The format is byte-oriented; UTF-8 keeps these cases readable.
Morpheme make_morpheme(std::string_view surface, std::string_view feature,
                       bool unknown, StringList* storage) {
  // The morpheme's texts are views, so `storage` has to stay alive and unchanged for as long as
  // the morpheme is used.
  split_string(feature, ",", storage);
  Morpheme morpheme;
  morpheme.surface = surface;
  morpheme.unknown = unknown;
  // A feature may have more fields than the enum: the verb case has nine, so the ninth is dropped
  // instead of being written past the array.
  morpheme.field_count =
      std::min<int>(static_cast<int>(storage->size()), kMorphemeFieldCount);
  for (int i = 0; i < morpheme.field_count; ++i) {
    morpheme.fields[i] = (*storage)[i];
  }
  return morpheme;
}

TEST(MorphemeFormat, ExpandsEveryDirective) {
  struct Case {
    const char* what;
    std::string_view format, surface, feature;
    bool unknown;
    std::string_view want;
  };
  const std::string_view kPipeline = "%m\t%y\t%M\t%U(%P-)\t%T \t%F \n";
  // The "Linux" feature has seven fields: its base form is "*" and its reading is missing, so one
  // line covers both ways of falling back to the surface.
  const Case kCases[] = {
      {"conjugated verb", kPipeline, "い",
       "動詞,自立,*,*,一段,連用形,いる,イ,イ", false,
       "い\tイ\tいる\t動詞-自立\t一段 \t連用形 \n"},
      {"noun: stars left out", kPipeline, "他",
       "名詞,非自立,副詞可能,*,*,*,他,ホカ,ホカ", false,
       "他\tホカ\t他\t名詞-非自立-副詞可能\t \t \n"},
      {"unknown word: surface for reading and base form", kPipeline, "Linux",
       "名詞,固有名詞,組織,*,*,*,*", true,
       "Linux\tLinux\tLinux\t未知語\t \t \n"},
      {"missing fields count as stars", "%y|%M|%T|%F|%P-", "x", "名詞", false,
       "x|x|||名詞"},
      {"all levels stars", "[%P-]", "x", "*,*,*,*", false, "[]"},
      {"other separator", "%P/", "x", "a,b,*,d", false, "a/b/d"},
      {"%P at the end joins with -", "%P", "x", "a,b", false, "a-b"},
      {"known part of %U expands directives", "%U(<%m>)", "x", "a", false,
       "<x>"},
      {"nested parentheses", "%U((%m))", "x", "a", false, "(x)"},
      {"nested %U", "%U(%U(%m))", "x", "a", true, "未知語"},
      {"percent sign and unknown directives", "%%m %q %", "x", "a", false,
       "%m %q %"},
      {"plain text", "abc", "x", "a", false, "abc"},
      {"text around %U, unknown", "<%U(k%mk)>%m", "x", "a", true,
       "<未知語>x"},
      {"text around %U, known", "<%U(k%mk)>%m", "x", "a", false, "<kxk>x"},
      {"empty %U", "%U()|%U()", "x", "a", false, "|"},
      {"%P separator then text", "%P/|%T|", "x", "a,*,c,d,e", false,
       "a/c/d|e|"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const auto format = MorphemeFormat::compile(c.format, "未知語", &error);
    // Stops the test on failure, because the optional is dereferenced below.
    ASSERT_TRUE(format.has_value()) << error;
    StringList storage;
    std::string out = "before:";
    format->append(make_morpheme(c.surface, c.feature, c.unknown, &storage),
                   &out);
    EXPECT_EQ(out, "before:" + std::string(c.want));
  }
}

TEST(MorphemeFormat, RejectsBrokenUnknownWordDirective) {
  // The last format does have a ")", but it pairs with the inner "(" and leaves %U( open.
  for (const char* format : {"%U", "%Ux", "%U(%m", "%U((%m)"}) {
    SCOPED_TRACE(format);
    std::string error;
    EXPECT_FALSE(MorphemeFormat::compile(format, "?", &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

// The depth of %U( nesting is bounded, not left to the stack: a format of
// a million levels is refused, the deepest allowed one still works.
TEST(MorphemeFormat, NestingIsBounded) {
  std::string error;
  auto nested = [](size_t levels) {
    std::string format;
    for (size_t i = 0; i < levels; ++i) format += "%U(";
    format += "%m";
    return format + std::string(levels, ')');
  };
  EXPECT_TRUE(MorphemeFormat::compile(nested(MorphemeFormat::kMaxFormatNesting), "?", &error)
                  .has_value())
      << error;
  // 65 levels pin the limit itself, and 2^20 would exhaust the stack if each level recursed
  // unchecked. The expected message spells out 64, so it has to change together with
  // kMaxFormatNesting.
  for (size_t levels : {size_t{MorphemeFormat::kMaxFormatNesting + 1}, size_t{1} << 20}) {
    EXPECT_FALSE(MorphemeFormat::compile(nested(levels), "?", &error).has_value());
    EXPECT_EQ(error, "%U( nests more than 64 deep");
  }
}

TEST(MorphemeFormat, ReportsTheFieldsItReads) {
  std::string error;
  const auto pipeline =
      MorphemeFormat::compile("%m\t%y\t%M\t%U(%P-)\t%T \t%F \n", "?", &error);
  ASSERT_TRUE(pipeline.has_value());
  // %P sets bits 0 to 3, %T bit 4, %F bit 5, %M bit 6 and %y bit 7; %m reads no field.
  EXPECT_EQ(pipeline->used_fields(), 0xFFu);  // eight fields
  const auto surface_only = MorphemeFormat::compile("%m\n", "?", &error);
  ASSERT_TRUE(surface_only.has_value());
  EXPECT_EQ(surface_only->used_fields(), 0u);
  const auto pos = MorphemeFormat::compile("%U(%P-)", "?", &error);
  // Fields inside %U( ) count even though an unknown morpheme does not use them.
  EXPECT_EQ(pos->used_fields(), 0x0Fu);
}

}  // namespace
}  // namespace lumeth
