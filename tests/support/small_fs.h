/*
 * A small file system of a test's own, for what the code does when a disk
 * has no room left: a tmpfs of a given size mounted on a folder. Only root
 * may mount; without it `mounted()` is false and the test skips, saying
 * why. It is unmounted when it goes out of scope, after what was declared
 * after it (an engine instance writing into it) is gone.
 *
 *   vxtest::SmallFileSystem small(conf, "16m");
 *   if (!small.mounted()) GTEST_SKIP() << small.why();
 */
#ifndef VX_TESTS_SUPPORT_SMALL_FS_H
#define VX_TESTS_SUPPORT_SMALL_FS_H

#include <errno.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

namespace vxtest {

/* The bytes free for a user on the file system of `folder`; 0 when it
 * cannot be read. */
inline uint64_t freeBytes(const std::string &folder) {
  struct statvfs fs {};
  return statvfs(folder.c_str(), &fs) == 0 ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
}

/* Fills the file system of `path` to its last byte with the file `path`:
 * big blocks first, then byte by byte, unbuffered, until a write fails. */
inline void fillToTheLastByte(const std::string &path) {
  FILE *out = fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr) << path;
  const std::string block(1u << 16, 'x');
  while (fwrite(block.data(), 1, block.size(), out) == block.size()) {
  }
  setvbuf(out, nullptr, _IONBF, 0);
  while (fwrite("x", 1, 1, out) == 1) {
  }
  fclose(out);
}

class SmallFileSystem {
 public:
  /* A tmpfs of `size` ("16m") on `folder`, made when missing; `flags` as
   * mount(2) takes them (MS_RDONLY). */
  SmallFileSystem(std::string folder, const std::string &size, unsigned long flags = 0) : folder_(std::move(folder)) {
    std::error_code made;
    std::filesystem::create_directories(folder_, made);
    mounted_ = mount("tmpfs", folder_.c_str(), "tmpfs", flags, ("size=" + size).c_str()) == 0;
    if (!mounted_) why_ = "a small file system of its own needs root to mount: " + std::string(std::strerror(errno));
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem &) = delete;
  SmallFileSystem &operator=(const SmallFileSystem &) = delete;

  bool mounted() const { return mounted_; }
  const std::string &why() const { return why_; }
  const std::string &folder() const { return folder_; }
  uint64_t freeBytes() const { return vxtest::freeBytes(folder_); }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace vxtest

#endif  // VX_TESTS_SUPPORT_SMALL_FS_H
