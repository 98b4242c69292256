// lumeth-wordlist run as a user would: collect, merge and report against
// lumeth -f wordlist on real text with the real analyser and model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "features/char_split.h"
#include "grammar_fixture.h"
#include "run_program.h"
#include "wordtable/partial_table.h"

namespace lumeth::testing {
namespace {

namespace fs = std::filesystem;

// Checks the partial word tables in two ways: by the text that lumeth prints for the same input,
// and by a table collected in a single run. A Text names the encoding, model and input; collect
// turns an input into a table file, which merge and report then read, so a test stops when that
// first step fails. Tables are compared record by record through read_table, since sums may differ
// in their last bits, while reports are compared as whole output. Each test works in its own
// TempDir and shares nothing with the others but the constant kReportOptions.
struct Text {
  const char* encoding;
  std::string model;
  // The whole text's path. The collect helper does not read it but takes its input as an argument,
  // so one Text can serve for many parts of a file.
  std::string input;
};

Text sjis_text() {
  return {"sjis", shared_path("e2e/model.sjis"), shared_path("e2e/dev.sjis.txt")};
}

// The first `lines` lines of the end-to-end text, in `dir`.
Text sjis_lines(size_t lines, const TempDir& dir) {
  const std::string text = read_file(shared_path("e2e/dev.sjis.txt"));
  size_t end = 0;
  // Each search starts one past the newline found before, so end comes to rest on the last newline
  // wanted. With newlines at 9 and 19 and lines = 2, end goes 0, 9, 19, and the 20 bytes up to and
  // including the second newline are kept.
  for (size_t i = 0; i < lines && end != std::string::npos; ++i) end = text.find('\n', end + 1);
  // The name dev.txt matters to callers: the tests that list their directory afterwards expect
  // this file in it.
  return {"sjis", shared_path("e2e/model.sjis"), dir.write("dev.txt", text.substr(0, end + 1))};
}

ProgramResult wordlist(const std::vector<std::string>& args, const std::string& config) {
  return run_program("lumeth-wordlist", args, config);
}

// Collects `input` into `table`; the program's result.
ProgramResult collect(const Text& text, const std::string& input, const std::string& table,
                      const std::string& config, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"collect", "-i", text.encoding, "-m", text.model,
                                   "-o", table};
  // The extra options go in before the input path, so the command line reads as options first and
  // operand last.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(input);
  return wordlist(args, config);
}

std::vector<TableRecord> read_table(const std::string& path) {
  PartialTableReader reader;
  std::string error;
  std::vector<TableRecord> records;
  // EXPECT and not ASSERT, because a gtest ASSERT can stand only in a function that returns void.
  // A table that fails to open therefore marks the test as failed but still returns whatever
  // records were read.
  EXPECT_TRUE(reader.open(path, &error)) << error;
  TableRecord record;
  while (reader.next(&record)) records.push_back(record);
  // The loop above stops on the first false from next, and an empty error text is what tells the
  // end of the table from a failure halfway.
  EXPECT_EQ(reader.error(), "");
  return records;
}

// The input cut into `parts` files at line ends, about equal in bytes.
std::vector<std::string> cut_lines(const std::string& input, size_t parts, const TempDir& dir) {
  const std::string text = read_file(input);
  std::vector<std::string> paths;
  size_t start = 0;
  for (size_t i = 1; i <= parts; ++i) {
    size_t end = text.size();
    if (i < parts) {
      // The cut is the first newline at or after the i-th equal share. For 100 bytes in 5 parts
      // the first share ends at 20; with a newline at 23 the part is bytes 0 to 23 and the next
      // one starts at 24. Taking the larger of start and the share matters when a long line has
      // already carried start past it: otherwise end could fall before start and the length would
      // wrap around.
      end = text.find('\n', std::max(start, text.size() * i / parts));
      // With no newline left, this part takes the rest of the text, and the parts after it are
      // written as empty files, so the caller still gets as many paths as it asked for.
      end = end == std::string::npos ? text.size() : end + 1;
    }
    paths.push_back(dir.write("part" + std::to_string(i), text.substr(start, end - start)));
    start = end;
  }
  return paths;
}

void expect_same_table(const std::vector<TableRecord>& got,
                       const std::vector<TableRecord>& want) {
  // Sizes come first because the loop indexes both tables by the positions of want. A failed
  // ASSERT leaves only this helper; the calling test is marked as failed and goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].word, want[i].word) << i;
    ASSERT_EQ(got[i].freq, want[i].freq) << want[i].word;
    // Words and counts must be equal, but a likelihood is a floating-point sum whose last bits
    // depend on the order of adding. The tolerance is relative: a value of -50000 may be off by
    // 5e-8, and a value of 0 must match exactly.
    ASSERT_NEAR(got[i].likelihood, want[i].likelihood,
                1e-12 * std::fabs(want[i].likelihood))
        << want[i].word;
  }
}

// The report options of lumeth -f wordlist, every one of them used.
const std::vector<std::vector<std::string>> kReportOptions = {
    {},
    {"-s", "prob", "-F", "0", "-P", "0.6", "-L", "0.5"},
    {"-s", "freq", "-F", "3", "-P", "0.2", "-L", "2"},
    {"-s", "likelihood", "-F", "0", "-P", "0.95", "-L", "0"},
};

// Both programs get the same model, text, -M and report options, and the output must agree byte
// for byte. The report is given neither model nor -M: those were fixed when the table was
// collected.
TEST(WordlistProgram, OneTableReportsWhatLumethPrints) {
  const Text text = sjis_text();
  TempDir dir;
  for (const char* max_length : {"5", "2"}) {
    SCOPED_TRACE(max_length);
    // The full option list runs only for -M 5, and -M 2 gets the defaults alone. The two arms are
    // a named constant and a temporary, so the conditional yields a new vector, which the const
    // reference keeps alive through the loop below.
    const auto& report_options =
        *max_length == '5' ? kReportOptions : std::vector<std::vector<std::string>>{{}};
    const std::string table = dir.path() + "/whole.tab";
    ProgramResult collected =
        collect(text, text.input, table, dir.path(), {"-M", max_length});
    ASSERT_EQ(collected.status, 0) << collected.err;
    EXPECT_EQ(collected.err, "");
    for (const std::vector<std::string>& options : report_options) {
      SCOPED_TRACE(options.empty() ? "defaults" : options[1]);
      std::vector<std::string> args = {"-f", "wordlist", "-m", text.model, "-M", max_length};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(text.input);
      const ProgramResult want = run_program("lumeth", args, dir.path());
      ASSERT_EQ(want.status, 0) << want.err;
      std::vector<std::string> report_args = {"report"};
      report_args.insert(report_args.end(), options.begin(), options.end());
      report_args.push_back(table);
      const ProgramResult got = wordlist(report_args, dir.path());
      EXPECT_EQ(got.status, 0) << got.err;
      // Without this, two empty outputs would count as a match.
      EXPECT_FALSE(want.out.empty());
      EXPECT_TRUE(got.out == want.out) << "the report differs from lumeth -f wordlist";
    }
  }
}

// Counting on more threads splits the table by key, never a word's sums.
TEST(WordlistProgram, ThreadsChangeNoTableByte) {
  TempDir dir;
  const Text text = sjis_lines(300, dir);
  std::string first;
  for (const char* threads : {"LUMETH_THREADS=1", "LUMETH_THREADS=2", "LUMETH_THREADS=3"}) {
    SCOPED_TRACE(threads);
    // Each pass writes over the same path, so the bytes of the first table are kept in memory for
    // the comparison.
    const std::string table = dir.path() + "/threads.tab";
    const ProgramResult got =
        run_program("lumeth-wordlist",
                    {"collect", "-i", text.encoding, "-m", text.model, "-o", table, text.input},
                    dir.path(), {threads});
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string bytes = read_file(table);
    // An empty table must stop the test here also because an empty first is what marks the first
    // pass below.
    ASSERT_FALSE(bytes.empty());
    if (first.empty()) {
      first = bytes;
    } else {
      EXPECT_TRUE(bytes == first);
    }
  }
}

// Collects one text whole, then again in parts, with a small memory limit, and with both, and
// merges the pieces each time. The merged table must hold the same records as the whole one, and
// the reports made from it must be the same text.
TEST(WordlistProgram, ShardsAndSpillsGiveTheSameTable) {
  TempDir dir;
  const Text text = sjis_lines(800, dir);
  ASSERT_EQ(collect(text, text.input, dir.path() + "/whole.tab", dir.path()).status, 0);
  const std::vector<TableRecord> whole = read_table(dir.path() + "/whole.tab");
  // A memory limit can only force runs out to disk when there is more to hold than it allows, so a
  // small table would leave the spilling cases with little to show.
  ASSERT_GT(whole.size(), 10000u);

  struct Case {
    const char* name;
    size_t parts;
    std::vector<std::string> collect_options;
  };
  // The middle case has a single part, so its merge reads just one table and the spilling is tried
  // without any sharding. The last case puts the two together.
  const Case kCases[] = {
      {"five shards", 5, {}},
      {"spilled runs", 1, {"--memory", "200K", "--temp-dir", dir.path()}},
      {"shards with spilled runs", 2, {"--memory", "500K", "--temp-dir", dir.path()}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir parts_dir;
    std::vector<std::string> merge_args = {"merge", "-o", dir.path() + "/merged.tab"};
    std::vector<std::string> tables;
    for (const std::string& part : cut_lines(text.input, c.parts, parts_dir)) {
      // Part tables lie beside their parts in parts_dir, not in dir, which keeps them out of the
      // directory listing at the end of the test.
      const std::string table = part + ".tab";
      const ProgramResult got = collect(text, part, table, dir.path(), c.collect_options);
      ASSERT_EQ(got.status, 0) << got.err;
      merge_args.push_back(table);
      tables.push_back(table);
    }
    const ProgramResult merged = wordlist(merge_args, dir.path());
    ASSERT_EQ(merged.status, 0) << merged.err;
    expect_same_table(read_table(dir.path() + "/merged.tab"), whole);
    // Every option of the report on the merged table: the sums differ from
    // one process's at most in their last bits, which no printed digit or
    // rank of this text shows.
    for (const std::vector<std::string>& options : kReportOptions) {
      std::vector<std::string> one = {"report"}, many = {"report"};
      one.insert(one.end(), options.begin(), options.end());
      many.insert(many.end(), options.begin(), options.end());
      // Copied while many holds only the command and its options. Taken after the next lines, it
      // would also carry the merged table and count every word twice.
      std::vector<std::string> parts = many;
      one.push_back(dir.path() + "/whole.tab");
      many.push_back(dir.path() + "/merged.tab");
      const std::string merged_report = wordlist(many, dir.path()).out;
      EXPECT_TRUE(wordlist(one, dir.path()).out == merged_report);
      // The parts reported at once add the same figures in the same order
      // as their merge: the same bytes, whatever the text.
      parts.insert(parts.end(), tables.begin(), tables.end());
      EXPECT_TRUE(wordlist(parts, dir.path()).out == merged_report);
    }
  }
  // The runs went, and nothing else was left beside the tables (but the
  // model's lookup cache, which the test programs keep here).
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // The spilling cases name this same directory as --temp-dir, so a run left behind would turn
    // up here under a name that none of these conditions accepts.
    EXPECT_TRUE(entry.path().extension() == ".tab" || entry.path() == text.input ||
                entry.path().filename() == "cache")
        << entry.path();
  }
}

// Runs the report with and without -u against lumeth, then works out by hand which lines
// --drop-only should remove from that output. In the second pass the two options are therefore
// tried together.
TEST(WordlistProgram, UnknownOnlyAndDropOnly) {
  TempDir dir;
  const std::string config = make_grammar(dir);
  const Text text = {"sjis", source_path("tests/fixtures/program/model.sjis"),
                     source_path("tests/fixtures/program/input.sjis.txt")};
  const std::string table = dir.path() + "/t.tab";
  ASSERT_EQ(collect(text, text.input, table, config, {"-M", "2"}).status, 0);
  const std::vector<std::string> options = {"-F", "0", "-L", "0", "-P", "0.9"};
  for (bool unknown_only : {false, true}) {
    SCOPED_TRACE(unknown_only);
    std::vector<std::string> args = {"-f", "wordlist", "-m", text.model, "-M", "2"};
    args.insert(args.end(), options.begin(), options.end());
    if (unknown_only) args.push_back("-u");
    args.push_back(text.input);
    const ProgramResult want = run_program("lumeth", args, config);
    ASSERT_EQ(want.status, 0) << want.err;
    std::vector<std::string> report_args = {"report"};
    report_args.insert(report_args.end(), options.begin(), options.end());
    if (unknown_only) report_args.push_back("-u");
    report_args.push_back(table);
    const ProgramResult got = wordlist(report_args, config);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == want.out);

    // --drop-only leaves out exactly the lines whose word is made only of
    // those classes, and keeps the others in their order.
    report_args.insert(report_args.begin() + 1, {"--drop-only", "SYMBOL,KANJI"});
    const ProgramResult dropped = wordlist(report_args, config);
    EXPECT_EQ(dropped.status, 0) << dropped.err;
    std::string kept;
    size_t left_out = 0;
    for (size_t start = 0; start < want.out.size();) {
      // The step past the newline relies on each output line ending with one.
      const size_t end = want.out.find('\n', start) + 1;
      const std::string line = want.out.substr(start, end - start);
      // Starts true and can only be turned false, so one character of another class keeps the
      // whole line. A word of a kanji followed by a hiragana is kept; a word of two kanji is left
      // out.
      bool only = true;
      for_each_char(line.substr(0, line.find('\t')), Encoding::kSjis, char_class_table(),
                    [&](std::string_view, CharClass c) {
                      only = only && (c == CharClass::kSymbol || c == CharClass::kKanji);
                    });
      if (only) {
        ++left_out;
      } else {
        kept += line;
      }
      start = end;
    }
    // If no line had been left out, kept would equal the full output and an option that did
    // nothing would pass.
    EXPECT_GT(left_out, 0u);
    EXPECT_TRUE(dropped.out == kept);
  }
}

// Each case differs from the base table in one respect: encoding, -M or model. Collecting must
// still succeed, since a table is valid by itself; the clash appears only when two tables meet in
// one merge or report.
TEST(WordlistProgram, MismatchedTablesAreRefused) {
  TempDir dir;
  const Text sjis = sjis_text();
  const Text other_model = {"sjis", source_path("tests/fixtures/program/model.sjis"),
                            sjis.input};
  // The cut at 3000 bytes can fall inside a line, so a newline is added to end it.
  const std::string input = dir.write("in.txt", read_file(sjis.input).substr(0, 3000) + "\n");
  const std::string base = dir.path() + "/base.tab";
  ASSERT_EQ(collect(sjis, input, base, dir.path()).status, 0);
  struct Case {
    const char* name;
    Text text;
    std::vector<std::string> options;
    const char* error;
  };
  const Case kCases[] = {
      {"encoding", {"euc", sjis.model, sjis.input}, {}, "from euc text"},
      {"-M", sjis, {"-M", "4"}, "with -M 4"},
      {"model", other_model, {}, "another model"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string other = dir.path() + "/other.tab";
    ASSERT_EQ(collect(c.text, input, other, dir.path(), c.options).status, 0);
    const std::string out = dir.path() + "/merged.tab";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"merge", "-o", out, base, other},
          std::vector<std::string>{"report", base, other}}) {
      const ProgramResult got = wordlist(args, dir.path());
      // 255 is the status for a well-formed command that fails on its files; a wrong command line
      // gives 2, as CommandLineErrors checks.
      EXPECT_EQ(got.status, 255);
      EXPECT_NE(got.err.find(c.error), std::string::npos) << got.err;
      EXPECT_EQ(got.out, "");
      // A refused merge must not leave an output file, not even a partial one.
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST(WordlistProgram, CorruptAndTruncatedTablesAreRefused) {
  TempDir dir;
  const Text text = sjis_text();
  const std::string input = dir.write("in.txt", read_file(text.input).substr(0, 20000) + "\n");
  const std::string good = dir.path() + "/good.tab";
  ASSERT_EQ(collect(text, input, good, dir.path()).status, 0);
  const std::string bytes = read_file(good);
  std::string flipped = bytes;
  // Changes one bit in the middle and leaves the length alone, so the damage cannot be noticed
  // from the file's size.
  flipped[bytes.size() / 2] ^= 0x10;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case kCases[] = {
      {"truncated", bytes.substr(0, bytes.size() - 10), "truncated"},
      {"cut at a block", bytes.substr(0, bytes.size() / 3), "truncated"},
      {"a flipped bit", flipped, "corrupt"},
      {"not a table", read_file(input), "not a partial word table"},
      {"empty", "", "not a partial word table"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bad = dir.write("bad.tab", c.bytes);
    const std::string out = dir.path() + "/out.tab";
    // The merge gets the good table first, so it has valid input in hand when it comes to the bad
    // one. The report and info commands get the bad table alone.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"merge", "-o", out, good, bad},
          std::vector<std::string>{"report", "-F", "0", bad},
          std::vector<std::string>{"info", bad}}) {
      const ProgramResult got = wordlist(args, dir.path());
      EXPECT_EQ(got.status, 255) << args[0];
      // The message must name the damaged file as well as the reason, which is what tells a user
      // which of several tables to collect again.
      EXPECT_NE(got.err.find(bad + ": " + c.error), std::string::npos) << got.err;
      // Damage halfway through a table must be found before the first line of a report is printed,
      // or a reader of the output could take the beginning for a whole result.
      EXPECT_EQ(got.out, "") << args[0];
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// Tables are written as every program writes a named file: through a
// symbolic link to the file it leads to, the link kept; no temporary file
// left beside them.
TEST(WordlistProgram, TablesAreWrittenThroughLinks) {
  TempDir dir;
  const Text text = sjis_lines(20, dir);
  const std::string table = dir.path() + "/real.tab";
  const std::string link = dir.path() + "/link.tab";
  // The target is relative, so it is resolved from the link's own directory. It does not exist
  // yet: the first collect has to create real.tab through a dangling link.
  fs::create_symlink("real.tab", link);
  ProgramResult collected = collect(text, text.input, link, dir.path());
  ASSERT_EQ(collected.status, 0) << collected.err;
  const std::vector<TableRecord> once = read_table(table);
  ASSERT_FALSE(once.empty());
  // The output leads to the very file that is read, twice, as input, so the old table must stay
  // readable until the merge has finished with it.
  ProgramResult merged = wordlist({"merge", "-o", link, table, table}, dir.path());
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_TRUE(fs::is_symlink(link));
  const std::vector<TableRecord> twice = read_table(table);
  ASSERT_EQ(twice.size(), once.size());
  // Merging a table with itself keeps the set of words and doubles each count: a word seen 7 times
  // now has 14.
  EXPECT_EQ(twice[0].freq, 2 * once[0].freq);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "dev.txt" || name == "real.tab" || name == "link.tab" ||
                name == "cache")
        << name;
  }
}

TEST(WordlistProgram, CommandLineErrors) {
  TempDir dir;
  const Text text = sjis_text();
  const std::string table = dir.path() + "/t.tab";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
    // Cases that leave this out expect a usage error. Those whose command line is sound but whose
    // model, input or table is missing give 255 instead.
    int status = 2;  // a wrong command line
  };
  // The table path is never created, yet the report cases with a bad option must complain about
  // the option. This holds only if options are checked before any table is opened.
  const Case kCases[] = {
      {"no command", {}, "no command"},
      {"unknown command", {"gather"}, "unknown command 'gather'"},
      {"collect without -o", {"collect", "-m", text.model, text.input}, "needs -o"},
      {"unknown encoding", {"collect", "-i", "latin1", "-o", table, text.input},
       "unknown encoding 'latin1'"},
      {"-M 0", {"collect", "-M", "0", "-o", table, text.input}, "-M needs a whole number"},
      {"bad memory", {"collect", "--memory", "lots", "-o", table, text.input},
       "--memory needs a size"},
      {"missing model", {"collect", "-m", dir.path() + "/none", "-o", table, text.input},
       "none", 255},
      {"missing input", {"collect", "-m", text.model, "-o", table, dir.path() + "/none.txt"},
       "cannot open the input file", 255},
      {"unknown ranking", {"report", "-s", "Prob", table}, "unknown ranking 'Prob'"},
      {"bad bound", {"report", "-F", "x", table}, "-F needs a number"},
      {"unknown class", {"report", "--drop-only", "SYMBOL,LETTER", table},
       "unknown character class 'LETTER'"},
      {"report without tables", {"report"}, "needs at least one table"},
      {"missing table", {"report", dir.path() + "/none.tab"}, "cannot open the table", 255},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProgramResult got = wordlist(c.args, dir.path());
    EXPECT_EQ(got.status, c.status);
    EXPECT_NE(got.err.find(c.error), std::string::npos) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_FALSE(fs::exists(table));
  }
}

}  // namespace
}  // namespace lumeth::testing
