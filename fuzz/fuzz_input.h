/*
 * What the fuzz targets share: the input cut into fields, a property check
 * that stops the run with a reason, a private folder per process, and the
 * texts of a list.
 *
 * A target's input is a few fields separated by NUL bytes, so that every field
 * is a C text and the seed files stay readable; a missing field is empty.
 */
#ifndef VX_FUZZ_INPUT_H
#define VX_FUZZ_INPUT_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vu_list.h"

namespace fuzz {

/* The input cut at its NUL bytes into at least `count` fields (empty ones
 * added); with `rest`, exactly `count`, the last keeping any further NULs. */
inline std::vector<std::string> fields(const uint8_t *data, size_t size, size_t count, bool rest = false) {
  std::vector<std::string> out;
  const std::string_view in(reinterpret_cast<const char *>(data), size);
  size_t start = 0;
  for (;;) {
    if (rest && out.size() + 1 == count) {
      out.emplace_back(in.substr(start));
      break;
    }
    const size_t nul = in.find('\0', start);
    out.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  while (out.size() < count) out.emplace_back();
  return out;
}

/* A property that fails stops the run with its reason; libFuzzer keeps the
 * input as a crash. */
[[noreturn]] inline void fail(const char *what, const std::string &detail = {}) {
  fprintf(stderr, "property violated: %s\n%s\n", what, detail.c_str());
  fflush(stderr);
  abort();
}
#define FUZZ_CHECK(cond, ...)                             \
  do {                                                    \
    if (!(cond)) ::fuzz::fail("" #cond, std::string{__VA_ARGS__}); \
  } while (0)

/* A folder of this process, made once (in /dev/shm when there is one, so
 * that the targets' fsyncs cost nothing) and removed at exit. */
inline const std::filesystem::path &scratch() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "vxfuzz.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) fail("cannot make a scratch folder", tmpl);
    static std::filesystem::path made;
    made = tmpl;
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return made;
  }();
  return dir;
}

/* The texts of a list of texts, in order. */
inline std::vector<std::string> texts(vuList list) {
  std::vector<std::string> out;
  vuListElmt e = vuListHead(list, nullptr);
  for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
    out.emplace_back(item == nullptr ? "" : static_cast<const char *>(item));
  }
  return out;
}

/* Printable form of a text for a failure report. */
inline std::string shown(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "\"";
}

}  // namespace fuzz

#endif
