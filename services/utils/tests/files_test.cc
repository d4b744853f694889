/*
 * File helpers on real files in a temporary folder: tests, size, SHA-1,
 * and the copy, refused onto the source itself however it is reached.
 */
#include "utils.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace vx::utils;

// Checks the file helpers by their effect on disk: what a copy leaves in the destination, the
// source and the folder around them. Each test works in a fresh folder, dir_, made in SetUp and
// removed in TearDown, so tests share no files. Write and Read go around the code under test, and
// Names lists the folder to reveal leftovers. Expected error codes are written as plain numbers,
// so a changed constant makes a test fail.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vxutils-files-XXXXXX").string();
    // mkdtemp writes the unique name over the X characters in place, hence the mutable buffer. If
    // it fails, the assertion ends SetUp and the test body does not run.
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overloads keep a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string &name, const std::string &content) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Read(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  /* The names in the folder, to see that no temporary file is left. */
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting allows comparison with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(FilesTest, TestsSizeAndSha1OfRealFiles) {
  const std::string abc = Write("abc", "abc");
  const std::string empty = Write("empty", "");
  fs::create_symlink(abc, dir_ / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");

  EXPECT_TRUE(IsFile(abc));
  // The tests follow links: one to a regular file counts as a file, while the dangling one fails
  // because its target is gone.
  EXPECT_TRUE(IsFile((dir_ / "link").string()));
  EXPECT_FALSE(IsFile(dir_.string()));
  EXPECT_FALSE(IsFile((dir_ / "dangling").string()));
  EXPECT_FALSE(IsFile(""));
  EXPECT_TRUE(IsDir(dir_.string()));
  EXPECT_FALSE(IsDir(abc));
  EXPECT_FALSE(IsDir((dir_ / "missing").string()));

  EXPECT_EQ(FileSha1(abc).value, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(FileSha1(empty).value, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Larger than the 64 KiB read buffer: 15 full reads make 983040 bytes and a last one brings
  // 16960, so the digest must carry over between reads.
  const std::string big = Write("big", std::string(1000000, 'a'));
  EXPECT_EQ(FileSha1(big).value, "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(FileSize(big).value, 1000000);

  const auto missing = FileSha1((dir_ / "missing").string());
  ASSERT_TRUE(missing.err);
  // 60 is what openCode picks for ENOENT, VXEC_FILE_NOT_FOUND.
  EXPECT_EQ(missing.err->Code(), 60);
  EXPECT_NE(missing.err->Description().find("missing"), std::string::npos);
  const auto folder = FileSha1(dir_.string());  // opens, but a folder cannot be read
  ASSERT_TRUE(folder.err);
  EXPECT_TRUE(folder.value.empty());
  EXPECT_TRUE(FileSize((dir_ / "missing").string()).err);
}

TEST_F(FilesTest, CopyReplacesTheDestinationWholeAndAcceptsFileUrls) {
  // 300003 bytes take four full 65536-byte buffers and a rest of 37859. The "end" marker lies in
  // that rest, so a lost tail would show.
  const std::string src = Write("src", std::string(300000, 'x') + "end");
  const std::string dst = Write("dst", "old content");
  // Mode 0640, which must survive although the copy renames a new file over this one.
  fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  auto [copied, err] = CopyFile("file://" + src, dst);
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(copied, 300003);
  EXPECT_EQ(Read(dst), Read(src));
  EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Here the scheme is on the destination, and no file exists there yet.
  const auto fresh = CopyFile(src, "file://" + (dir_ / "fresh").string());
  ASSERT_FALSE(fresh.err);
  EXPECT_EQ(Read((dir_ / "fresh").string()), Read(src));
  // No temporary file may remain beside the results after the two copies.
  EXPECT_EQ(Names(), (std::vector<std::string>{"dst", "fresh", "src"}));
}

TEST_F(FilesTest, CopyOntoItselfIsRefusedAndTheSourceStaysIntact) {
  const std::string content = "the only copy";
  const std::string src = Write("src", content);
  // A hard link has another name but the same device and inode, the pair CopyFile compares;
  // comparing paths would miss it.
  fs::create_hard_link(src, dir_ / "hard");
  fs::create_symlink(src, dir_ / "soft");
  // Must exist for the path "sub/../src" below to resolve.
  fs::create_directory(dir_ / "sub");

  for (const std::string &dst : {src, "file://" + src, (dir_ / "hard").string(), (dir_ / "soft").string(),
                                 (dir_ / "sub" / ".." / "src").string()}) {
    const auto [copied, err] = CopyFile(src, dst);
    ASSERT_TRUE(err) << dst;
    // 73 is VXEC_FAILED_TO_COPY, the refusal made before anything is read or a temporary file
    // created, hence also the zero count.
    EXPECT_EQ(err->Code(), 73) << dst;
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(Read(src), content) << dst;
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"hard", "soft", "src", "sub"}));
}

TEST_F(FilesTest, CopyFailuresLeaveTheDestinationAsItWas) {
  const std::string dst = Write("dst", "keep me");
  // The missing source fails at open. The folder and /dev/null do open for reading and are turned
  // away by the regular-file test that follows.
  const struct {
    std::string source;
    int64_t code;
    const char *text;
  } cases[] = {
      {(dir_ / "missing").string(), 60, "missing"},
      {dir_.string(), 73, " is not a regular file"},
      {"/dev/null", 73, "/dev/null is not a regular file"},
  };
  for (const auto &c : cases) {
    const auto [copied, err] = CopyFile(c.source, dst);
    ASSERT_TRUE(err) << c.source;
    EXPECT_EQ(err->Code(), c.code) << c.source;
    EXPECT_NE(err->Description().find(c.text), std::string::npos) << err->Description();
    EXPECT_EQ(Read(dst), "keep me");
  }

  // A destination folder that cannot be written: no temporary file can be
  // made, the old destination stays. (Root ignores the mode; skip there.)
  if (geteuid() != 0) {
    const std::string src = Write("src", "new");
    fs::create_directory(dir_ / "ro");
    std::ofstream((dir_ / "ro" / "dst").string()) << "old";
    // Mode 0500 lets the folder be searched and read but no name be added. The old file in it
    // stays writable, so a copy that wrote in place would succeed and change it.
    fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    const auto [copied, err] = CopyFile(src, (dir_ / "ro" / "dst").string());
    ASSERT_TRUE(err);
    // 70 is VXEC_CANT_WRITE, returned when the temporary file cannot be opened.
    EXPECT_EQ(err->Code(), 70);
    EXPECT_EQ(Read((dir_ / "ro" / "dst").string()), "old");
  }
}

}  // namespace
