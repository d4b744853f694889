/*
 * What the temporary folders of the tests have in common: the name, not to
 * be copied, with paths below it; and a whole-file read. Making and
 * removing the folder is the owner's part.
 */
#ifndef VX_TESTS_SUPPORT_TEMP_DIR_H
#define VX_TESTS_SUPPORT_TEMP_DIR_H

#include <fstream>
#include <sstream>
#include <string>

namespace vxtest {

class TempDirName {
 public:
  TempDirName() = default;
  TempDirName(const TempDirName &) = delete;
  TempDirName &operator=(const TempDirName &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 protected:
  ~TempDirName() = default;
  std::string path_;
};

/* The bytes of the file at `path`; "" when it cannot be read. */
inline std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vxtest

#endif
