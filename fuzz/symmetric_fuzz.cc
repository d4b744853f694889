/*
 * Symmetric decryption of strings and buffers. Input: a selector byte (an
 * algorithm of the table, by its upper bits, and a padding scheme 0 to 3),
 * an encoding byte, then algorithm, key, IV, ciphertext and plaintext
 * separated by NUL bytes (an empty algorithm field takes the table's).
 * Decryption of any ciphertext must fail cleanly or stay within the size
 * it asked for; a plaintext encrypted with padding must decrypt to itself.
 */
#include <string.h>

#include <string>
#include <vector>

#include "cc_symmetric.h"
#include "fuzz_input.h"

namespace {

// The selector's upper six bits, modulo the eight entries, pick one; the last entry repeats the
// third in upper case, so both spellings are run.
const char *const kAlgorithms[] = {"cbc-aes-256", "ecb-aes-256", "gcm-aes-256", "cbc-tf-256",
                                   "ecb-tf-128",  "cbc-aes-128", "gcm-aes-128", "GCM-AES-256"};

// Asks for the size first (68 is the answer to a null buffer), then decrypts; any other code
// counts as a refusal and ends the check.
void decryptString(const char *alg, const std::string &cipher, const char *key, int pad, const char *iv) {
  size_t len = 0;
  if (ccDecryptString(alg, cipher.c_str(), key, nullptr, &len, pad, iv) != 68) return;
  // The spare byte keeps data() non-null even for a length of 0; a null pointer would turn the
  // second call into another size query.
  std::vector<char> out(len + 1, 'x');
  size_t have = len;
  if (ccDecryptString(alg, cipher.c_str(), key, out.data(), &have, pad, iv) != 0) return;
  FUZZ_CHECK(have >= 1 && have <= len, "ccDecryptString's length is outside the buffer");
  // The length counts the terminator: a text "abc" must report 4.
  FUZZ_CHECK(strlen(out.data()) + 1 == have, "ccDecryptString's length is not its text's");
}

void decryptBytes(const char *alg, const std::string &cipher, const char *key, int pad, int encoding,
                  const char *iv) {
  size_t len = 0;
  int32_t rc = ccDecryptBytes(alg, cipher.data(), cipher.size(), key, nullptr, &len, pad, encoding, iv);
  if (rc != 68) return;
  std::vector<uint8_t> out(len + 1);
  size_t have = len;
  rc = ccDecryptBytes(alg, cipher.data(), cipher.size(), key, out.data(), &have, pad, encoding, iv);
  // Unlike the string form, a length of 0 passes, and no terminator is looked for.
  if (rc == 0) FUZZ_CHECK(have <= len, "ccDecryptBytes wrote past the size it asked for");
}

// Padding is fixed at 1 here, whatever the selector says. A refused encryption ends the trip, but
// once it succeeds, decrypting with the same algorithm, key and IV has to succeed too.
void roundTripString(const char *alg, const std::string &plain, const char *key, const char *iv) {
  size_t len = 0;
  if (ccEncryptString(alg, plain.c_str(), key, nullptr, &len, 1, iv) != 68) return;
  std::vector<char> cipher(len);
  if (ccEncryptString(alg, plain.c_str(), key, cipher.data(), &len, 1, iv) != 0) return;
  size_t outLen = ccDecryptedStringSize(strlen(cipher.data()));
  std::vector<char> back(outLen + 1);
  const int32_t rc = ccDecryptString(alg, cipher.data(), key, back.data(), &outLen, 1, iv);
  FUZZ_CHECK(rc == 0, std::string(alg) + ": own string cipher does not decrypt, " + std::to_string(rc));
  // Compares up to the first NUL of the output, which suffices because the caller cuts the
  // plaintext at its first NUL.
  FUZZ_CHECK(back.data() == plain, std::string(alg) + ": " + fuzz::shown(plain) + " came back as " +
                                       fuzz::shown(back.data()));
}

void roundTripBytes(const char *alg, const std::string &plain, const char *key, int encoding, const char *iv) {
  if (plain.empty()) return;
  size_t len = ccEncryptedSize(alg, plain.size(), encoding, 2);
  if (len == 0) return;
  std::vector<uint8_t> cipher(len);
  if (ccEncryptBytes(alg, plain.data(), plain.size(), key, cipher.data(), &len, 2, encoding, iv) != 0) return;
  // Outside the raw encoding the length counts one byte after the text, which is not ciphertext:
  // 33 becomes 32.
  const size_t cipherLen = encoding == CC_ENC_RAW ? len : len - 1;
  size_t outLen = ccDecryptedSize(cipherLen, encoding);
  std::vector<uint8_t> back(outLen + 1);
  const int32_t rc = ccDecryptBytes(alg, cipher.data(), cipherLen, key, back.data(), &outLen, 2, encoding, iv);
  FUZZ_CHECK(rc == 0, std::string(alg) + ": own buffer cipher does not decrypt, " + std::to_string(rc));
  // Compared by length, so NUL bytes within the plaintext count.
  FUZZ_CHECK(std::string(reinterpret_cast<char *>(back.data()), outLen) == plain,
             std::string(alg) + " in encoding " + std::to_string(encoding) + ": " + fuzz::shown(plain) +
                 " came back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int pad = data[0] & 3;
  // For example, a first byte of 0x16 gives padding 2 and index 5, "cbc-aes-128".
  const char *tableAlg = kAlgorithms[(data[0] >> 2) % std::size(kAlgorithms)];
  const int encoding = CC_ENC_HEX + data[1] % 6;
  const std::vector<std::string> parts = fuzz::fields(data + 2, size - 2, 5, true);
  // alg, key and iv point into parts or the table, so parts must stay unchanged until the last
  // call.
  const char *alg = parts[0].empty() ? tableAlg : parts[0].c_str();
  const char *key = parts[1].c_str();
  const char *iv = parts[2].empty() ? nullptr : parts[2].c_str();
  decryptString(alg, parts[3], key, pad, iv);
  decryptBytes(alg, parts[3], key, pad, encoding, iv);
  // The string functions take no plaintext length, hence the cut at the first NUL; the buffer trip
  // below gets the whole field.
  roundTripString(alg, std::string(parts[4].c_str()), key, iv);
  roundTripBytes(alg, parts[4], key, encoding, iv);
  return 0;
}
