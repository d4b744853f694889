/*
 * The configuration folder: migration of the older layout into "lib"
 * (never over an existing file), the old error log merged, folder creation.
 */
#include "config_dir.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "shell.h"
#include "shell_files.h"

namespace {

namespace fs = std::filesystem;
using shelltest::ReadText;
using shelltest::WriteText;

// Each test runs on its own temporary folder as the configuration folder. "lib" is only named
// here, not created, so a test decides by the files it writes which layout Migrate() finds.
class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on paths built
    // from an empty folder name.
    ASSERT_FALSE(dir_.path().empty());
    shell_.confDir = dir_.path();
    shell_.libDir = dir_ / "lib";
    shell_.PropagateLogger(log_.conf());
  }
  void TearDown() override { shell_.PropagateLogger(nullptr); }

  // Keeps the whole status, so a test can check code and reason after the plain yes or no; the
  // next call replaces it.
  bool Migrate() {
    status_ = shell::Migrate(shell_);
    return status_.ok();
  }

  // Members are destroyed in reverse order, so shell_ goes before the log and the folder it was
  // pointed at.
  shelltest::TempDir dir_;
  shelltest::LogLines log_;
  shell::Shell shell_;
  shell::Status status_;
};

/* How many times `text` occurs in `all`. */
size_t Count(const std::string &all, const std::string &text) {
  size_t n = 0;
  // The search resumes behind the whole match, so overlaps count once: "aa" occurs once in "aaa".
  // `text` must not be empty, or `at` would never advance.
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

TEST_F(ConfigDirTest, OlderLayoutMovesIntoLibWithoutOverwriting) {
  // This file marks the older layout: without it the cache folder would stay where it is, as
  // NewLayoutIsLeftAlone shows.
  WriteText(dir_ / "koravel.ini", "[koravel]\nboxRoot = /old\n");
  WriteText(dir_ / "cache/chunk", "cached");
  WriteText(dir_ / "koravel.sqlite", "old database");
  WriteText(dir_ / "Logo.png", "logo");
  WriteText(dir_ / "boxGui.ini", "[mainWin]\n");
  WriteText(dir_ / "unrelated.txt", "stays");
  // Already in the new place: never overwritten.
  WriteText(dir_ / "lib/koravel.sqlite", "new database");

  // A file whose place is already taken costs a warning, not the migration: the status is still ok
  // and the other files move.
  ASSERT_TRUE(Migrate()) << status_.reason;

  EXPECT_EQ(ReadText(dir_ / "lib/koravel.ini"), "[koravel]\nboxRoot = /old\n");
  EXPECT_EQ(ReadText(dir_ / "lib/cache/chunk"), "cached");
  EXPECT_EQ(ReadText(dir_ / "lib/Logo.png"), "logo");
  EXPECT_FALSE(fs::exists(dir_ / "koravel.ini"));
  EXPECT_FALSE(fs::exists(dir_ / "cache"));

  EXPECT_EQ(ReadText(dir_ / "lib/koravel.sqlite"), "new database");
  EXPECT_EQ(ReadText(dir_ / "koravel.sqlite"), "old database") << "the older file is left where it was";
  EXPECT_TRUE(log_.Has("WARN"));
  // Told once, where the migration decides to go on past it.
  EXPECT_EQ(Count(log_.All(), "failed renaming '" + dir_ / "koravel.sqlite" + "' to '" + dir_ / "lib/koravel.sqlite" +
                                  "' error: File exists"),
            1u)
      << log_.All();

  EXPECT_EQ(ReadText(dir_ / "boxGui.ini"), "[mainWin]\n");
  EXPECT_EQ(ReadText(dir_ / "unrelated.txt"), "stays");

  // A second start finds nothing to move and logs no warning.
  fs::remove(dir_ / "koravel.sqlite");
  // A fresh log is needed because log_ still holds the warning of the first run.
  shelltest::LogLines again;
  shell_.PropagateLogger(again.conf());
  ASSERT_TRUE(Migrate());
  EXPECT_FALSE(again.Has("WARN")) << again.All();
}

TEST_F(ConfigDirTest, NewLayoutIsLeftAlone) {
  // The same entry moves in the test above; here only koravel.ini is missing.
  WriteText(dir_ / "cache/chunk", "not ours to move");
  ASSERT_TRUE(Migrate());
  EXPECT_TRUE(fs::exists(dir_ / "cache/chunk")) << "without koravel.ini nothing moves";
  EXPECT_FALSE(fs::exists(dir_ / "lib"));
}

TEST_F(ConfigDirTest, LibThatCannotBeMadeFailsWithItsReasonUnlogged) {
  WriteText(dir_ / "koravel.ini", "x = 1\n");
  WriteText(dir_ / "lib", "a file where the folder should be");
  EXPECT_FALSE(Migrate());
  EXPECT_EQ(status_.code, VXEC_FILE_EXISTS) << status_.reason;
  EXPECT_NE(status_.reason.find(std::string("'").append(dir_ / "lib").append("'")), std::string::npos) << status_.reason;
  // The start-up makes the one complaint of it.
  EXPECT_EQ(log_.All(), "");
  // The failure comes before koravel.ini is moved, so the older layout can still be recognised at
  // a later start.
  EXPECT_TRUE(fs::exists(dir_ / "koravel.ini"));
}

// No koravel.ini is written in this test: the old error log is taken over without that mark.
TEST_F(ConfigDirTest, OldErrorLogIsAppendedOrMoved) {
  // Beside an existing warning log: appended to it, then deleted.
  WriteText(dir_ / "errors.log", "old line 1\nold line 2\n");
  WriteText(dir_ / "lib/error.log.txt", "new line\n");
  ASSERT_TRUE(Migrate());
  // The old lines land behind the newer ones, so the merged log is not in order of time.
  EXPECT_EQ(ReadText(dir_ / "lib/error.log.txt"), "new line\nold line 1\nold line 2\n");
  EXPECT_FALSE(fs::exists(dir_ / "errors.log"));

  // Without one: moved there.
  fs::remove(dir_ / "lib/error.log.txt");
  WriteText(dir_ / "errors.log", "only line\n");
  ASSERT_TRUE(Migrate());
  EXPECT_EQ(ReadText(dir_ / "lib/error.log.txt"), "only line\n");
  EXPECT_FALSE(fs::exists(dir_ / "errors.log"));

  // The target is a folder: no append, no move, the old log stays.
  fs::remove(dir_ / "lib/error.log.txt");
  fs::create_directories(dir_ / "lib/error.log.txt");
  WriteText(dir_ / "errors.log", "kept\n");
  ASSERT_TRUE(Migrate());
  EXPECT_EQ(ReadText(dir_ / "errors.log"), "kept\n");
  // log_ collects all three runs, so a count of one also shows that the append and the move before
  // logged no such failure.
  EXPECT_EQ(Count(log_.All(), "failed renaming '" + dir_ / "errors.log" + "'"), 1u) << log_.All();
}

TEST_F(ConfigDirTest, FoldersAndAbsolutePaths) {
  // None of the three levels exists yet, so the parents have to be made too.
  shell::Status made = shell::MakeFolder(dir_ / "a/b/c", 0775);
  EXPECT_TRUE(made.ok()) << made.reason;
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  EXPECT_TRUE(shell::MakeFolder(dir_ / "a/b/c", 0775).ok()) << "an existing folder is fine";
  WriteText(dir_ / "file", "x");
  EXPECT_FALSE(shell::MakeFolder(dir_ / "file", 0775).ok());
  shell::Status below = shell::MakeFolder(dir_ / "file/below", 0775);
  EXPECT_FALSE(below.ok());
  // The closing quote right after "file" matters: the reason must name the part in the way, and
  // '.../file/below' would not match.
  EXPECT_NE(below.reason.find(std::string("'").append(dir_ / "file").append("'")), std::string::npos) << "the part that failed: " << below.reason;

  std::string out;
  ASSERT_TRUE(shell::AbsolutePath("/abs/x", out).ok());
  EXPECT_EQ(out, "/abs/x");
  ASSERT_TRUE(shell::AbsolutePath("./rel/x", out).ok());
  // The leading "./" is dropped and the rest joined to the working directory; nothing here creates
  // rel/x, so the path need not exist.
  EXPECT_EQ(out, fs::current_path().string() + "/rel/x");
}

}  // namespace
