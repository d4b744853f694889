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

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    shell_.confDir = dir_.path();
    shell_.libDir = dir_ / "lib";
    shell_.PropagateLogger(log_.conf());
  }
  void TearDown() override { shell_.PropagateLogger(nullptr); }

  bool Migrate() {
    std::string complaint;
    bool ok = shell::Migrate(shell_, complaint);
    complaint_ = complaint;
    return ok;
  }

  shelltest::TempDir dir_;
  shelltest::LogLines log_;
  shell::Shell shell_;
  std::string complaint_;
};

TEST_F(ConfigDirTest, OlderLayoutMovesIntoLibWithoutOverwriting) {
  WriteText(dir_ / "koravel.ini", "[koravel]\nboxRoot = /old\n");
  WriteText(dir_ / "cache/chunk", "cached");
  WriteText(dir_ / "koravel.sqlite", "old database");
  WriteText(dir_ / "Logo.png", "logo");
  WriteText(dir_ / "boxGui.ini", "[mainWin]\n");
  WriteText(dir_ / "unrelated.txt", "stays");
  // Already in the new place: never overwritten.
  WriteText(dir_ / "lib/koravel.sqlite", "new database");

  ASSERT_TRUE(Migrate()) << complaint_;

  EXPECT_EQ(ReadText(dir_ / "lib/koravel.ini"), "[koravel]\nboxRoot = /old\n");
  EXPECT_EQ(ReadText(dir_ / "lib/cache/chunk"), "cached");
  EXPECT_EQ(ReadText(dir_ / "lib/Logo.png"), "logo");
  EXPECT_FALSE(fs::exists(dir_ / "koravel.ini"));
  EXPECT_FALSE(fs::exists(dir_ / "cache"));

  EXPECT_EQ(ReadText(dir_ / "lib/koravel.sqlite"), "new database");
  EXPECT_EQ(ReadText(dir_ / "koravel.sqlite"), "old database") << "the older file is left where it was";
  EXPECT_TRUE(log_.Has("WARN"));
  EXPECT_TRUE(log_.Has("failed renaming '" + dir_ / "koravel.sqlite" + "' to '" + dir_ / "lib/koravel.sqlite" +
                       "' error: File exists"))
      << log_.All();

  EXPECT_EQ(ReadText(dir_ / "boxGui.ini"), "[mainWin]\n");
  EXPECT_EQ(ReadText(dir_ / "unrelated.txt"), "stays");

  // A second start finds nothing to move and logs no warning.
  fs::remove(dir_ / "koravel.sqlite");
  shelltest::LogLines again;
  shell_.PropagateLogger(again.conf());
  ASSERT_TRUE(Migrate());
  EXPECT_FALSE(again.Has("WARN")) << again.All();
}

TEST_F(ConfigDirTest, NewLayoutIsLeftAlone) {
  WriteText(dir_ / "cache/chunk", "not ours to move");
  ASSERT_TRUE(Migrate());
  EXPECT_TRUE(fs::exists(dir_ / "cache/chunk")) << "without koravel.ini nothing moves";
  EXPECT_FALSE(fs::exists(dir_ / "lib"));
}

TEST_F(ConfigDirTest, LibThatCannotBeMadeIsAComplaint) {
  WriteText(dir_ / "koravel.ini", "x = 1\n");
  WriteText(dir_ / "lib", "a file where the folder should be");
  EXPECT_FALSE(Migrate());
  EXPECT_EQ(complaint_, "Failed creating libdir '" + dir_ / "lib" + "' for settings migration. Exiting.");
  EXPECT_TRUE(fs::exists(dir_ / "koravel.ini"));
}

TEST_F(ConfigDirTest, OldErrorLogIsAppendedOrMoved) {
  // Beside an existing warning log: appended to it, then deleted.
  WriteText(dir_ / "errors.log", "old line 1\nold line 2\n");
  WriteText(dir_ / "lib/error.log.txt", "new line\n");
  ASSERT_TRUE(Migrate());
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
  EXPECT_TRUE(log_.Has("failed renaming '" + dir_ / "errors.log" + "'")) << log_.All();
}

TEST_F(ConfigDirTest, FoldersAndAbsolutePaths) {
  std::string error;
  EXPECT_TRUE(shell::MakeFolder(dir_ / "a/b/c", 0775, error)) << error;
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  EXPECT_TRUE(shell::MakeFolder(dir_ / "a/b/c", 0775, error)) << "an existing folder is fine";
  WriteText(dir_ / "file", "x");
  EXPECT_FALSE(shell::MakeFolder(dir_ / "file", 0775, error));
  EXPECT_FALSE(shell::MakeFolder(dir_ / "file/below", 0775, error));

  std::string out;
  ASSERT_TRUE(shell::AbsolutePath("/abs/x", out, error));
  EXPECT_EQ(out, "/abs/x");
  ASSERT_TRUE(shell::AbsolutePath("./rel/x", out, error));
  EXPECT_EQ(out, fs::current_path().string() + "/rel/x");
}

}  // namespace
