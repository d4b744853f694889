/*
 * Small helpers shared by the cryptography library's tests: hexadecimal
 * conversion for known-answer constants and a scratch folder.
 */
#ifndef NUVACOR_TESTS_TEST_SUPPORT_H
#define NUVACOR_TESTS_TEST_SUPPORT_H

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace nuvacor_test {

// Digits are taken two at a time, so "4a6" gives the single byte 0x4a and the unpaired last digit
// is ignored. An empty string gives an empty result, and a pair in which std::stoi finds no number
// throws.
inline std::string fromHex(const std::string &hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string toHex(const std::string &bytes, bool upper = true) {
  static const char *digitsUpper = "0123456789ABCDEF";
  static const char *digitsLower = "0123456789abcdef";
  const char *digits = upper ? digitsUpper : digitsLower;
  std::string hex;
  // Reading each byte as unsigned keeps the shift and the mask within 0 to 15. 0xC7 indexes digits
  // 12 and 7 and gives "C7", where a negative char would index before the table.
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

inline std::string upper(std::string text) {
  // std::toupper is defined only for EOF and unsigned char values, hence the inner cast for bytes
  // of 0x80 and above.
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

/* A fresh folder under the system's temporary folder, removed with all it
 * holds when the object goes. */
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvacor-XXXXXX").string();
    // mkdtemp replaces the six X's inside pattern's own buffer, so path_ can be set only after
    // this call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing
    // filesystem_error out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string &name) const { return (path_ / name).string(); }
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // Reads to the end with zero bytes and newlines kept. A file that can't be opened gives an empty
  // string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace nuvacor_test

#endif
