/*
 * Checks scan_options alone, through a helper that starts from default Settings and returns them
 * with the messages. No test calls read_settings, so the environment and the per-user model play
 * no part. The cases cover finding the input file, filling and keeping fields, pairing letters
 * with values, and the early stop of POSIX mode.
 */
#include "driver/settings.h"

#include <gtest/gtest.h>

namespace lumeth {
namespace {

struct Scan {
  Settings settings;
  std::string messages;
};

// The scan starts at index 1 and prefixes its messages with args[0], so a program name goes in
// front and shows up as prog in the expected texts.
Scan scan(std::vector<std::string> args, bool posixly_correct = false) {
  args.insert(args.begin(), "prog");
  Scan result;
  scan_options(args, posixly_correct, &result.settings, &result.messages);
  return result;
}

TEST(ScanOptions, FindsTheInputFile) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string messages;
  };
  // In the -e case, -0.5 starts with a dash and is passed over, so in.txt becomes the value and no
  // input file is left. The scan then reads -0.5 as options and gives up at 0, hence one message.
  const Case kCases[] = {
      {"no arguments", {}, "", ""},
      {"empty argument", {""}, "", ""},
      {"flag then end of options", {"-u", "--"}, "", ""},
      {"dash after end of options", {"--", "-x.txt"}, "-x.txt", ""},
      {"non-options keep their order", {"x.txt", "--", "y.txt"}, "x.txt", ""},
      {"no long options",
       {"--help", "x.txt"},
       "x.txt",
       "prog: invalid option -- -\n"},
      {"value taken from a later argument",
       {"-e", "-0.5", "in.txt"},
       "",
       "prog: invalid option -- 0\n"},
      {"lone dash is a file", {"-"}, "-", ""},
      {"missing value",
       {"in.txt", "-M"},
       "in.txt",
       "prog: option requires an argument -- M\n"},
      {"unknown letter skips the rest", {"-xu", "a"}, "a",
       "prog: invalid option -- x\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scan got = scan(c.args);
    EXPECT_EQ(got.settings.input_path, c.input);
    EXPECT_EQ(got.messages, c.messages);
  }
}

TEST(ScanOptions, FillsEveryField) {
  Scan got = scan({"-m", "a.crf", "-r", "rc", "-i", "euc", "-f", "word", "-e",
                   "0.7abc", "-s", "freq", "-F", "2", "-P", "0.25", "-L",
                   "3.5", "-M", "x", "-u", "in.txt"});
  const Settings& s = got.settings;
  EXPECT_EQ(s.model_path, "a.crf");
  EXPECT_EQ(s.rc_path, "rc");
  EXPECT_EQ(s.encoding, "euc");
  EXPECT_EQ(s.format, "word");
  EXPECT_DOUBLE_EQ(s.error_threshold, 0.7);
  EXPECT_EQ(s.sort_key, "freq");
  EXPECT_DOUBLE_EQ(s.min_freq, 2);
  EXPECT_DOUBLE_EQ(s.min_prob, 0.25);
  EXPECT_DOUBLE_EQ(s.min_likelihood, 3.5);
  // The text x parses to 0, which replaces the default 5 without a message.
  EXPECT_EQ(s.max_length, 0);
  EXPECT_TRUE(s.unknown_only);
  EXPECT_EQ(s.input_path, "in.txt");
  EXPECT_EQ(got.messages, "");
}

TEST(ScanOptions, KeepsDefaults) {
  // The expected values repeat the initialisers in Settings, so a changed default must be changed
  // here too.
  Settings s = scan({"in.txt"}).settings;
  EXPECT_EQ(s.encoding, "sjis");
  EXPECT_EQ(s.format, "char");
  EXPECT_DOUBLE_EQ(s.error_threshold, 0.6);
  EXPECT_EQ(s.sort_key, "likelihood");
  EXPECT_DOUBLE_EQ(s.min_freq, 1.0);
  EXPECT_DOUBLE_EQ(s.min_prob, 0.5);
  EXPECT_DOUBLE_EQ(s.min_likelihood, 1.0);
  EXPECT_EQ(s.max_length, 5);
  EXPECT_FALSE(s.unknown_only);
}

TEST(ScanOptions, FollowsTheScannerRules) {
  // Options between a letter and its value are read in their turn.
  Settings s = scan({"-m", "-u", "model.crf", "in.txt"}).settings;
  EXPECT_EQ(s.model_path, "model.crf");
  EXPECT_TRUE(s.unknown_only);
  EXPECT_EQ(s.input_path, "in.txt");

  // Clustered letters and attached values.
  s = scan({"-uM7", "-e-0.5", "in.txt"}).settings;
  EXPECT_TRUE(s.unknown_only);
  EXPECT_EQ(s.max_length, 7);
  EXPECT_DOUBLE_EQ(s.error_threshold, -0.5);

  // Options may follow the input file; a later option wins.
  EXPECT_EQ(scan({"in.txt", "-f", "word"}).settings.format, "word");
  EXPECT_EQ(scan({"-m", "a.crf", "-m", "b.crf", "in.txt"}).settings.model_path,
            "b.crf");

  // A non-option before a letter is never its value.
  s = scan({"in.txt", "-f"}).settings;
  // The search for a value starts after -f, finds nothing and leaves the default format.
  EXPECT_EQ(s.format, "char");
  EXPECT_EQ(s.input_path, "in.txt");

  // An empty value is a value.
  EXPECT_EQ(scan({"-m", "", "in.txt"}).settings.model_path, "");
}

TEST(ScanOptions, PosixlyCorrectStopsAtTheFirstNonOption) {
  Settings s = scan({"in.txt", "-f", "word"}, true).settings;
  EXPECT_EQ(s.input_path, "in.txt");
  EXPECT_EQ(s.format, "char");
  // Here word is used up as the value of -f, so in.txt is the first non-option and the -u after it
  // is not read.
  s = scan({"-f", "word", "in.txt", "-u"}, true).settings;
  EXPECT_EQ(s.format, "word");
  EXPECT_FALSE(s.unknown_only);
}

}  // namespace
}  // namespace lumeth
