/*
 * ZIP reading. Input: an archive. Unpacking must fail cleanly or give the
 * entry with its zero byte after it; the input packed as an archive must
 * unpack to itself.
 */
#include <stdlib.h>

#include <string>

#include "fuzz_input.h"
#include "tk_zip.h"

namespace {

bool unzip(const uint8_t *data, size_t size, std::string *out) {
  uint8_t *bytes = nullptr;
  vusize len = 0;
  if (tkUnzipSingle(data, size, &bytes, &len) != 0) {
    FUZZ_CHECK(bytes == nullptr, "a failed unpacking handed out memory");
    return false;
  }
  FUZZ_CHECK(bytes != nullptr && bytes[len] == 0, "the entry is not followed by a zero byte");
  out->assign(reinterpret_cast<char *>(bytes), len);
  free(bytes);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::string entry;
  (void)unzip(data, size, &entry);

  uint8_t *archive = nullptr;
  vusize archiveLen = 0;
  if (tkZipBytes("entry.bin", data, size, &archive, &archiveLen) != 0) fuzz::fail("cannot pack the input");
  std::string back;
  const bool ok = unzip(archive, archiveLen, &back);
  free(archive);
  FUZZ_CHECK(ok, "a packed input does not unpack");
  FUZZ_CHECK(back == std::string(reinterpret_cast<const char *>(data), size), "a packed input unpacks different");
  return 0;
}
