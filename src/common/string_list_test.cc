/*
 * Checks both splitters against one table, so that their pieces cannot drift apart unnoticed, and
 * then that a NUL byte is ordinary text to split_string.
 */
#include "common/string_list.h"

#include <gtest/gtest.h>

namespace lumeth {
namespace {

struct Case {
  const char* name;
  std::string_view text;
  std::string_view delimiters;
  StringList want;
};

const Case kCases[] = {
    {"empty text", "", "/", {}},
    {"one piece", "a", "/", {"a"}},
    {"two pieces", "a/b", "/", {"a", "b"}},
    {"leading delimiter", "/a", "/", {"a"}},
    {"leading run", "//a", "/", {"a"}},
    {"inner run counts once", "a//b", "/", {"a", "b"}},
    {"trailing delimiter", "a/", "/", {"a", ""}},
    {"trailing run", "a//", "/", {"a", ""}},
    {"lone delimiter", "/", "/", {""}},
    {"only delimiters", "//", "/", {""}},
    {"two pieces and a trailing delimiter", "a/b/", "/", {"a", "b", ""}},
    {"set of two delimiters", "1x2y3", "xy", {"1", "2", "3"}},
    {"mixed run of two delimiters", "1xy2", "xy", {"1", "2"}},
    {"no delimiter byte", "a/b", "", {"a/b"}},
    {"tagged rows with blank lines", "# 0.5\na\n\nb\n", "\n",
     {"# 0.5", "a", "b", ""}},
    {"row without tab", "abc", "\t", {"abc"}},
    {"bytes above 0x7F are not delimiters", "\x82\x2f\x82", "/",
     {"\x82", "\x82"}},
};

TEST(SplitString, CutsAsDocumented) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The stale entry must vanish even for an empty text, where the function returns early.
    StringList got = {"stale"};
    split_string(c.text, c.delimiters, &got);
    EXPECT_EQ(got, c.want);
    // split_views takes a single delimiter, so rows with two or none run through split_string
    // only. Its views are copied into strings for the comparison.
    if (c.delimiters.size() == 1) {
      std::vector<std::string_view> views = {"stale"};
      split_views(c.text, c.delimiters[0], &views);
      EXPECT_EQ(StringList(views.begin(), views.end()), c.want);
    }
  }
}

TEST(SplitString, KeepsEmbeddedNulBytes) {
  StringList got;
  // The length is given because a view made from the bare literal would end at the NUL.
  split_string(std::string_view("a\0b\tc", 5), "\t", &got);
  EXPECT_EQ(got, (StringList{std::string("a\0b", 3), "c"}));
}

}  // namespace
}  // namespace lumeth
