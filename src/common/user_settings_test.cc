/*
 * Checks the settings lookup against real files in a temporary config directory. The fixture
 * points XDG_CONFIG_HOME there before each test, tests write files below its Halvory directory,
 * and the lookups then find them through the environment as in normal use. The last test needs no
 * files, as it gives its text straight to find_setting_in_text.
 */
#include "common/user_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace lumeth {
namespace {

namespace fs = std::filesystem;

// Points $XDG_CONFIG_HOME at a fresh private directory for one test.
class UserSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; leftovers under the
    // same name are removed first.
    dir_ = fs::temp_directory_path() /
           ("lumeth_settings_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Halvory");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    // Binary mode keeps "\r\n" and zero bytes exactly as the test gives them.
    std::ofstream(dir_ / "Halvory" / name, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(UserSettingsTest, MapsKeysToFiles) {
  EXPECT_EQ(user_setting_file("Software\\Halvory\\lumeth"),
            (dir_ / "Halvory" / "lumeth.conf").string());
  EXPECT_EQ(user_setting_file("Software\\Halvory\\Tessra"),
            (dir_ / "Halvory" / "Tessra.conf").string());
  EXPECT_EQ(user_setting_file("Software\\..\\x"), "");
}

TEST_F(UserSettingsTest, FallsBackToHomeConfig) {
  // Set to empty rather than unset, to show that an empty value also falls back to HOME.
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(user_setting_file("Software\\Halvory\\lumeth"),
            "/home/someone/.config/Halvory/lumeth.conf");
}

TEST_F(UserSettingsTest, ReadsNameValueLines) {
  write("lumeth.conf",
        "# comment\n\n  model =  /m/a model.crf  \r\nother=1\nmodel=/m/b\n");
  EXPECT_EQ(read_user_setting("Software\\Halvory\\lumeth", "model"), "/m/b");
  EXPECT_EQ(read_user_setting("Software\\Halvory\\lumeth", "other"), "1");
  EXPECT_EQ(read_user_setting("Software\\Halvory\\lumeth", "missing"),
            std::nullopt);
  // No Tessra.conf was written, so this takes the path for a missing file.
  EXPECT_EQ(read_user_setting("Software\\Halvory\\Tessra", "grammar"),
            std::nullopt);
}

TEST_F(UserSettingsTest, TreatsLongValuesAsMissing) {
  // 255 bytes is the longest value accepted and 256 the shortest refused.
  write("lumeth.conf", "a=" + std::string(255, 'x') + "\nb=" +
                           std::string(256, 'x') + "\nc=" +
                           std::string(300, 'x') + "\n");
  EXPECT_EQ(read_user_setting("Software\\Halvory\\lumeth", "a")->size(), 255u);
  EXPECT_EQ(read_user_setting("Software\\Halvory\\lumeth", "b"), std::nullopt);
  EXPECT_EQ(read_user_setting("Software\\Halvory\\lumeth", "c"), std::nullopt);
}

TEST_F(UserSettingsTest, ValueEndsAtAZeroByte) {
  // The explicit length of 12 carries the text past its zero byte; without it the string would end
  // after "ab".
  write("lumeth.conf", std::string("model=ab\0cd\n", 12));
  EXPECT_EQ(read_user_setting("Software\\Halvory\\lumeth", "model"), "ab");
}

TEST(FindSettingInText, IgnoresLinesWithoutEquals) {
  EXPECT_EQ(find_setting_in_text("model\n# model=x\nmodel = = y", "model"),
            "= y");
  EXPECT_EQ(find_setting_in_text("model=", "model"), "");
}

}  // namespace
}  // namespace lumeth
