/*
 * The GUI settings file: defaults, reads and writes through the real file,
 * a broken file kept aside, failed saves.
 */
#include "settings.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "shell.h"
#include "shell_files.h"

namespace {

using shell::Settings;
using shelltest::ReadText;
using shelltest::WriteText;

// Every test gets its own directory, log and Settings object. The settings file does not exist
// until the test writes it.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All paths in the tests hang below this directory, so without it no test may go on.
    ASSERT_FALSE(dir_.path().empty());
    shell_.PropagateLogger(log_.conf());
  }
  void TearDown() override { shell_.PropagateLogger(nullptr); }

  /* The files beside the settings file whose names start with `prefix`. */
  std::vector<std::string> Siblings(const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = entry.path().filename().string();
      // This is a prefix test. "boxGui.ini" finds the settings file together with its backups,
      // "boxGui.ini.broken-" only the backups.
      if (name.rfind(prefix, 0) == 0) out.push_back(entry.path().string());
    }
    return out;
  }

  // The order of these members counts: they are built from top to bottom, so dir_ must stand
  // before path_, and shell_ and path_ before settings_, which is built from both.
  shelltest::TempDir dir_;
  shelltest::LogLines log_;
  shell::Shell shell_;
  std::string path_ = dir_ / "boxGui.ini";
  Settings settings_{shell_, path_};
};

// A read hands back the caller's default and must not create the file as a side effect.
TEST_F(SettingsTest, MissingFileReadsDefaultsAndWritesNothing) {
  EXPECT_EQ(settings_.Read("common", "showFileNotifier", "1"), "1");
  EXPECT_EQ(settings_.ReadInt("mainWin", "w", 960), 960);
  EXPECT_TRUE(settings_.ReadBool("common", "foldersOnTop", true));
  EXPECT_FALSE(std::filesystem::exists(path_));

  ASSERT_TRUE(settings_.Write("mainWin", "x", "5"));
  EXPECT_EQ(settings_.ReadInt("mainWin", "y", 100), 100);
  // Comparing the whole text shows that y, read with default 100 just before, did not slip into
  // the file along with x.
  EXPECT_EQ(ReadText(path_), "[mainWin]\nx = 5\n") << "a default read is never written";
}

TEST_F(SettingsTest, BrokenFilesAreKeptAsideAndReadEmpty) {
  struct Case {
    const char *name;
    // The row with NUL bytes passes its length, since building the string from a plain literal
    // would stop at the first NUL, right after "ELF".
    std::string text;
  } cases[] = {
      {"binary with NUL bytes", std::string("\x7f" "ELF\0\0\x01[mainWin]\nw = 5\n", 20)},
      {"torn in a section header", "[common]\nlogging = 1\n[mainW"},
      {"a line without =", "[mainWin]\nw = 5\ngarbage here\n"},
      {"no UTF-8", "[mainWin]\nw = \xff\xfe\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The file and the backups of the row before must go, or the count of one backup below would
    // be wrong. Siblings returns a finished list, so removing files does not disturb a running
    // directory walk.
    for (const auto &old : Siblings("boxGui.ini")) std::filesystem::remove(old);
    WriteText(path_, c.text);

    // Nothing is salvaged from a broken file: the torn row holds logging = 1 in an intact line,
    // yet the read gives the default 0. The first read moves the file away and the second finds
    // none, which is why one backup results.
    EXPECT_EQ(settings_.ReadInt("mainWin", "w", 960), 960);
    EXPECT_EQ(settings_.ReadInt("common", "logging", 0), 0);
    auto kept = Siblings("boxGui.ini.broken-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadText(kept[0]), c.text) << "the broken file is kept unchanged";
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_TRUE(log_.Has("WARN"));
    EXPECT_TRUE(log_.Has("Failed to read ini file. I will re-create it..."));

    // A write on a broken file keeps it aside too and starts a fresh one.
    WriteText(path_, c.text);
    // This second backup follows moments after the first, so their names must differ even then.
    ASSERT_TRUE(settings_.Write("mainWin", "h", "640"));
    EXPECT_EQ(ReadText(path_), "[mainWin]\nh = 640\n");
    EXPECT_EQ(Siblings("boxGui.ini.broken-").size(), 2u) << "no backup is ever overwritten";
  }
}

TEST_F(SettingsTest, WritesReadBackAndEveryCallReadsTheFile) {
  ASSERT_TRUE(settings_.Write("mainWin", "w", "1024"));
  ASSERT_TRUE(settings_.Write("common", "foldersOnTop", "false"));
  ASSERT_TRUE(settings_.Write("mainWin", "treeState", "[\"a b\",\"c=d\"]"));
  ASSERT_TRUE(settings_.Write("mainWin", "w", "1100"));
  ASSERT_TRUE(settings_.Write("Box properties", "splitter_left", "  padded  "));
  ASSERT_TRUE(settings_.Write("messageTemplates", "uid1", "\"quoted\""));
  ASSERT_TRUE(settings_.Write("messageTemplates", "uid2", ""));

  EXPECT_EQ(settings_.ReadInt("mainWin", "w", 0), 1100);
  EXPECT_FALSE(settings_.ReadBool("common", "foldersOnTop", true));
  EXPECT_EQ(settings_.Read("mainWin", "treeState", ""), "[\"a b\",\"c=d\"]");
  EXPECT_EQ(settings_.Read("Box properties", "splitter_left", ""), "  padded  ");
  EXPECT_EQ(settings_.Read("messageTemplates", "uid1", ""), "\"quoted\"");
  EXPECT_EQ(settings_.Read("messageTemplates", "uid2", "default"), "") << "an empty value is a value";
  // Writing w again replaces 1024 by 1100 in its old place instead of adding a line. treeState
  // joins its own section although [common] was written in between, and the "=" inside its value
  // does no harm.
  EXPECT_EQ(ReadText(path_).rfind("[mainWin]\nw = 1100\ntreeState = [\"a b\",\"c=d\"]\n\n[common]\n", 0), 0u);
  EXPECT_TRUE(log_.Has("Set setting [mainWin][w]: to: '1100'"));
  EXPECT_TRUE(Siblings(".boxGui.ini.").empty()) << "no temporary file is left";

  // A change made by someone else is seen by the next read; another
  // Settings on the same file sees this one's writes.
  WriteText(path_, "; edited\n[mainWin]\nw = notanumber\nh=+70\n");
  EXPECT_EQ(settings_.ReadInt("mainWin", "w", 960), 0) << "a value that is no integer reads 0";
  EXPECT_EQ(settings_.ReadInt("mainWin", "h", 700), 70);
  Settings other(shell_, path_);
  ASSERT_TRUE(other.Write("mainWin", "x", "-3"));
  EXPECT_EQ(settings_.ReadInt("mainWin", "x", 100), -3);
  // The other object's write had to carry the odd w line along. Had it been dropped, this read
  // would give the default 960 and not 0.
  EXPECT_EQ(settings_.ReadInt("mainWin", "w", 960), 0);
}

TEST_F(SettingsTest, FailedSavesReturnFalseAndKeepTheFile) {
  // The parent directory does not exist, and Write does not create it.
  Settings nowhere(shell_, dir_ / "missing/boxGui.ini");
  EXPECT_FALSE(nowhere.Write("common", "logging", "1"));
  EXPECT_TRUE(log_.Has("Failed to save ini file"));

  // Texts that would not read back as written are refused; the file stays.
  ASSERT_TRUE(settings_.Write("common", "logging", "0"));
  const std::string before = ReadText(path_);
  // Each refused text would change the structure of the file: a line break in a value, "=" in a
  // key, "]" in a section name, and an empty key.
  EXPECT_FALSE(settings_.Write("common", "note", "two\nlines"));
  EXPECT_FALSE(settings_.Write("common", "a=b", "1"));
  EXPECT_FALSE(settings_.Write("com]mon", "a", "1"));
  EXPECT_FALSE(settings_.Write("common", "", "1"));
  EXPECT_EQ(ReadText(path_), before);
}

TEST(SettingTextTest, BooleansAndIntegers) {
  // The accepted spellings form a fixed list and not a case-blind match: "on", "On" and "ON" count
  // but "oN" does not, and "y" counts but "Y" does not.
  for (const char *yes : {"1", "t", "T", "y", "on", "On", "ON", "yes", "Yes", "YES", "true", "True", "TRUE"})
    EXPECT_TRUE(shell::SettingIsTrue(yes)) << yes;
  for (const char *no : {"", "0", "false", "FALSE", "n", "no", "oN", "tRUE", " true", "2", "Y"})
    EXPECT_FALSE(shell::SettingIsTrue(no)) << no;

  // The whole text has to be one integer, so "12px" gives 0 and not 12. The 20-digit number does
  // not fit into 64 bits and also gives 0 instead of the largest value.
  struct {
    const char *text;
    int64_t value;
  } ints[] = {{"960", 960}, {"-7", -7}, {"+12", 12}, {"", 0},          {"12px", 0},
              {"1.5", 0},   {"++1", 0}, {"x", 0},    {"99999999999999999999", 0}};
  for (const auto &c : ints) EXPECT_EQ(shell::SettingInt(c.text), c.value) << c.text;
}

}  // namespace
