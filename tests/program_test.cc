// The exits of the lumeth program, run as a user would run it.
#include <gtest/gtest.h>

#include "run_program.h"

namespace lumeth::testing {
namespace {

TEST(ProgramExits, StopBeforeAnyText) {
  // This folder stays empty, so no model setting can come from a configuration file.
  TempDir config;
  TempDir work;
  const std::string text = work.write("in.txt", "abc\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // run_program passes the full path as argv[0], and the option messages begin with that name.
  const std::string program = program_path("lumeth");
  // The input file is checked before the model: with no arguments both are missing, yet the input
  // alone is reported. A bad option does not end the run at once. With --help the text is still
  // taken as input, so the second message is about the model.
  const Case kCases[] = {
      {"no arguments", {}, 255, "no input file\n"},
      {"empty argument", {""}, 255, "no input file\n"},
      {"flag and end of options", {"-u", "--"}, 255, "no input file\n"},
      {"value taken by -e",
       {"-e", "-0.5", "in.txt"},
       255,
       program + ": invalid option -- 0\nno input file\n"},
      {"no model", {text}, 255, "no model file\n"},
      {"empty model", {"-m", "", text}, 255, "no model file\n"},
      {"no long options",
       {"--help", text},
       255,
       program + ": invalid option -- -\nno model file\n"},
      {"missing value",
       {text, "-M"},
       255,
       program + ": option requires an argument -- M\nno model file\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramResult got = run_program("lumeth", c.args, config.path());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
  }
}

TEST(ProgramExits, LongModelSettingIsIgnored) {
  TempDir config;
  TempDir work;
  const std::string text = work.write("in.txt", "abc\n");
  // A name of 300 characters must act as if no model were set, with the same message as an empty
  // configuration and no complaint about the named file.
  config.write("Halvory/lumeth.conf", "model = " + std::string(300, 'm') + "\n");
  ProgramResult got = run_program("lumeth", {text}, config.path());
  EXPECT_EQ(got.status, 255);
  EXPECT_EQ(got.err, "no model file\n");
}

TEST(ProgramExits, MissingModelFileIsReported) {
  TempDir config;
  TempDir work;
  const std::string text = work.write("in.txt", "abc\n");
  ProgramResult got =
      run_program("lumeth", {"-m", work.path() + "/none.model", text}, config.path());
  EXPECT_EQ(got.status, 255);
  // The message has to name the file; its other wording is left open.
  EXPECT_NE(got.err.find("none.model"), std::string::npos) << got.err;
  EXPECT_EQ(got.out, "");
}

}  // namespace
}  // namespace lumeth::testing
