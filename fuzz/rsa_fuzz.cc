/*
 * RSA key texts. Input: a mode byte, then a key text and a hexadecimal text
 * (message, ciphertext or signature) and, for verification, a signature,
 * separated by NUL bytes. Mode 0 verifies, 1 encrypts (public key texts),
 * 2 decrypts, 3 signs (private key texts). Any text must be refused or
 * used within the sizes the functions announce; the run's -max_len keeps
 * keys small, as the reading of huge keys is slow by nature.
 */
#include <string.h>

#include <string>
#include <vector>

#include "cc_rsa.h"
#include "fuzz_input.h"

namespace {

using RsaOp = int32_t (*)(const char *, const char *, char *, size_t *);

/* Runs an operation by the size rule: a size query, then the buffer. */
void sized(RsaOp op, const std::string &key, const std::string &text) {
  size_t len = 0;
  if (op(key.c_str(), text.c_str(), nullptr, &len) != 68) return;
  FUZZ_CHECK(len >= 1, "size query gave 0");
  std::vector<char> out(len, 'x');
  size_t have = len;
  if (op(key.c_str(), text.c_str(), out.data(), &have) != 0) return;
  FUZZ_CHECK(memchr(out.data(), '\0', len) != nullptr, "output not terminated within its size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::vector<std::string> parts = fuzz::fields(data + 1, size - 1, 3);
  switch (data[0] & 3) {
    case 0: (void)ccRSAVerify(parts[0].c_str(), parts[1].c_str(), parts[2].c_str()); break;
    case 1: sized(ccRSAEncrypt, parts[0], parts[1]); break;
    case 2: sized(ccRSADecrypt, parts[0], parts[1]); break;
    default: sized(ccRSASign, parts[0], parts[1]); break;
  }
  return 0;
}
