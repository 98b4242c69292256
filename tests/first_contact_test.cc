// What a new user meets first: default models per encoding, the demo's
// display, the manual pages and an installed copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "run_program.h"

namespace lumeth::testing {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = source_path("tests/fixtures/program/");

std::string model_for(const std::string& encoding) { return kFixtures + "model." + encoding; }
std::string input_for(const std::string& encoding) {
  return kFixtures + "input." + encoding + ".txt";
}

// The models a configuration names, and what -i and -m then give: the
// output of the explicit run, byte for byte.
TEST(FirstContact, DefaultModelPerEncoding) {
  TempDir only_model, every_model, only_utf8;
  only_model.write("Halvory/lumeth.conf", "model = " + model_for("sjis") + "\n");
  every_model.write("Halvory/lumeth.conf", "model = " + model_for("sjis") +
                                               "\nmodel.euc = " + model_for("euc") +
                                               "\nmodel.utf8=" + model_for("utf8") + "\n");
  only_utf8.write("Halvory/lumeth.conf", "model.utf8 = " + model_for("utf8") + "\n");
  TempDir empty;
  struct Case {
    const char* name;
    const TempDir* config;
    std::vector<std::string> args;
    std::string model;  // the explicit run's -m; empty: "no model file"
  };
  const Case kCases[] = {
      {"only model, sjis", &only_model, {"-i", "sjis"}, model_for("sjis")},
      {"only model, default -i", &only_model, {}, model_for("sjis")},
      {"only model, utf8", &only_model, {"-i", "utf8"}, model_for("sjis")},
      {"only model, euc", &only_model, {"-i", "euc"}, model_for("sjis")},
      {"every model, sjis", &every_model, {"-i", "sjis"}, model_for("sjis")},
      {"every model, euc", &every_model, {"-i", "euc"}, model_for("euc")},
      {"every model, utf8", &every_model, {"-i", "utf8"}, model_for("utf8")},
      {"every model, -i naming nothing", &every_model, {"-i", "UTF8"}, model_for("sjis")},
      {"-m wins", &every_model, {"-i", "utf8", "-m", model_for("sjis")}, model_for("sjis")},
      {"empty -m", &every_model, {"-i", "utf8", "-m", ""}, ""},
      {"only model.utf8, sjis", &only_utf8, {"-i", "sjis"}, ""},
      {"only model.utf8, utf8", &only_utf8, {"-i", "utf8"}, model_for("utf8")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-f", "word"});
    // The text in the encoding of -i, when it names one.
    const std::string encoding =
        c.args.size() >= 2 && (c.args[1] == "euc" || c.args[1] == "utf8") ? c.args[1]
                                                                          : "sjis";
    args.push_back(input_for(encoding));
    ProgramResult got = run_program("lumeth", args, c.config->path());
    if (c.model.empty()) {
      EXPECT_EQ(got.status, 255);
      EXPECT_EQ(got.err, "no model file\n");
      continue;
    }
    std::vector<std::string> explicit_args = {"-m", c.model};
    explicit_args.insert(explicit_args.end(), args.begin(), args.end());
    ProgramResult want = run_program("lumeth", explicit_args, empty.path());
    EXPECT_EQ(got.status, want.status);
    EXPECT_TRUE(got.out == want.out) << "stdout differs from the run with -m " << c.model;
    EXPECT_EQ(got.err, want.err);
  }
  // With its own model, UTF-8 text needs nothing but -i.
  ProgramResult utf8 =
      run_program("lumeth", {"-i", "utf8", "-f", "word", input_for("utf8")}, every_model.path());
  EXPECT_EQ(utf8.status, 0);
  EXPECT_EQ(utf8.err, "");
  EXPECT_TRUE(utf8.out == read_file(source_path("tests/golden/program/word_utf8/expected")));
}

bool is_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// The demo's display step on a UTF-8 terminal: readable UTF-8, words first.
TEST(FirstContact, DemoShowsReadableText) {
  TempDir config, work;
  config.write("Halvory/lumeth.conf", "model = " + model_for("sjis") +
                                          "\nmodel.utf8 = " + model_for("utf8") + "\n");
  ProgramResult got = run_program(
      "/bin/sh",
      {source_path("scripts/demo_display.sh"), std::string(LUMETH_BINARY_DIR) + "/bin",
       source_path("samples")},
      config.path(), {"LC_ALL=C.UTF-8"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(is_utf8(got.out)) << "not UTF-8";
  // 吾輩 (I) as one word, then 吾 as one character with its label.
  const size_t word = got.out.find("\n\xe5\x90\xbe\xe8\xbc\xa9\t");
  const size_t character = got.out.find("\n\xe5\x90\xbe\tB/");
  EXPECT_NE(word, std::string::npos) << got.out;
  EXPECT_NE(character, std::string::npos) << got.out;
  EXPECT_LT(word, character) << "the word format comes first";
}

// lumeth, and one program per tools/lumeth_NAME.cc.
std::vector<std::string> programs() {
  std::vector<std::string> names = {"lumeth"};
  for (const auto& entry : fs::directory_iterator(source_path("tools"))) {
    std::string name = entry.path().stem().string();
    if (entry.path().extension() != ".cc" || name.rfind("lumeth_", 0) != 0) continue;
    for (char& c : name) {
      if (c == '_') c = '-';
    }
    names.push_back(name);
  }
  return names;
}

// A page's text as it reads: "\-" is "-", font changes are nothing.
std::string page_text(const std::string& roff) {
  std::string text = std::regex_replace(roff, std::regex(R"(\\f[BIRP])"), "");
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// The options a program takes: lumeth's are the letters its scanner does
// not call invalid; every other program's are those its --help lists.
std::set<std::string> accepted_options(const std::string& program) {
  std::set<std::string> options;
  TempDir config;
  if (program == "lumeth") {
    const std::string letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (char letter : letters) {
      const std::string option = std::string("-") + letter;
      ProgramResult got = run_program(program, {option}, config.path());
      if (got.err.find(std::string("invalid option -- ") + letter) == std::string::npos) {
        options.insert(option);
      }
    }
    return options;
  }
  ProgramResult help = run_program(program, {"--help"}, config.path());
  EXPECT_EQ(help.status, 0) << program;
  const std::regex option(R"((^|[\s,\[|])(--?[A-Za-z0-9][A-Za-z0-9-]*))");
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end;
       ++it) {
    const std::string found = (*it)[2];
    // "-i FROM" in a synopsis names -i; a lone "-" in prose names nothing.
    if (found.size() >= 2) options.insert(found);
  }
  return options;
}

TEST(FirstContact, ManPageNamesEveryOption) {
  const std::vector<std::string> names = programs();
  EXPECT_GE(names.size(), 7u);
  for (const std::string& program : names) {
    SCOPED_TRACE(program);
    const std::string roff = read_file(source_path("man/" + program + ".1"));
    ASSERT_NE(roff, "") << "no man/" << program << ".1";
    EXPECT_EQ(roff.rfind(".TH ", 0), 0u);
    const std::string text = page_text(roff);
    const std::set<std::string> options = accepted_options(program);
    EXPECT_GE(options.size(), 3u);
    for (const std::string& option : options) {
      const std::regex named("(^|[^A-Za-z0-9-])" + option + "([^A-Za-z0-9-]|$)");
      EXPECT_TRUE(std::regex_search(text, named)) << option << " is not in its page";
    }
    // Every program but lumeth answers --help and --version alike.
    if (program == "lumeth") continue;
    TempDir config;
    ProgramResult version = run_program(program, {"--version"}, config.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind(program + " ", 0), 0u) << version.out;
    ProgramResult wrong = run_program(program, {"--no-such-option"}, config.path());
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err.rfind(program + ": ", 0), 0u) << wrong.err;
  }
}

// An installed copy: programs, pages, template and model where a Debian
// user looks for them; its per-user set-up records the models of every
// encoding, and lumeth from there works on the samples.
TEST(FirstContact, InstalledCopyWorks) {
  TempDir prefix, config;
  const std::string command = std::string(LUMETH_CMAKE_COMMAND) + " --install '" +
                              LUMETH_BINARY_DIR + "' --prefix '" + prefix.path() +
                              "' >'" + prefix.path() + "/install.log' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(prefix.path() + "/install.log");
  const std::string root = prefix.path() + "/";
  for (const std::string& program : programs()) {
    EXPECT_TRUE(fs::exists(root + "bin/" + program)) << program;
    EXPECT_TRUE(fs::exists(root + "share/man/man1/" + program + ".1")) << program;
  }
  const std::string model = root + "share/lumeth/models/default.sjis.model";
  for (const std::string& file :
       {root + "share/lumeth/lumeth.template", model, root + "share/lumeth/user_setup.sh",
        root + "share/lumeth/make_dictionary.sh"}) {
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  ProgramResult shipped = run_program(
      root + "bin/lumeth", {"-m", model, "-f", "word", source_path("samples/sample.sjis.txt")},
      config.path());
  EXPECT_EQ(shipped.status, 0) << shipped.err;
  EXPECT_EQ(shipped.err, "");
  EXPECT_NE(shipped.out.find("\n\x8c\xe1\x94\x79\t"), std::string::npos) << shipped.out;

  // The per-user set-up from there: dictionary, derived models, settings;
  // with the small model in the default one's place, to derive quickly.
  fs::copy_file(model_for("sjis"), model, fs::copy_options::overwrite_existing);
  ProgramResult setup =
      run_program("/bin/sh", {root + "share/lumeth/user_setup.sh"}, config.path(),
                  {"XDG_DATA_HOME=" + root + "data"});
  ASSERT_EQ(setup.status, 0) << setup.err;
  const std::string settings = read_file(config.path() + "/Halvory/lumeth.conf");
  EXPECT_NE(settings.find("model.utf8 = " + root + "data/lumeth/models/default.utf8.model"),
            std::string::npos)
      << settings;
  struct Case {
    std::vector<std::string> args;
    std::string word;  // 吾輩 (I) in the sample's encoding, cut as one word
  };
  const Case kCases[] = {
      {{"-f", "word", source_path("samples/sample.sjis.txt")}, "\x8c\xe1\x94\x79"},
      {{"-i", "utf8", "-f", "word", source_path("samples/sample.utf8.txt")},
       "\xe5\x90\xbe\xe8\xbc\xa9"},
      {{"-i", "euc", "-f", "word", source_path("samples/sample.euc.txt")}, "\xb8\xe3\xc7\xda"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.back());
    ProgramResult got = run_program(root + "bin/lumeth", c.args, config.path());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_NE(got.out.find("\n" + c.word + "\t"), std::string::npos) << got.out;
  }
}

}  // namespace
}  // namespace lumeth::testing
