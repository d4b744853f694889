/*
 * Algorithm strings and cipher resolution. A symmetric cipher is named by a
 * text of three parts joined by "-": mode ("ecb", "cbc", "gcm"), cipher
 * ("aes", "tf" for Twofish) and key length in bits (128, 256), in either
 * case, for example "cbc-aes-256". "gcm" exists for AES only. Keys are given
 * as hexadecimal text of twice the key's bytes, IVs as 32 hexadecimal digits
 * (every mode but "ecb" needs one; GCM uses only the first 8 bytes, a 64-bit
 * IV that stored data depends on).
 *
 * Every encryption and decryption of cc_symmetric.h resolves its cipher here
 * first, anew for each call; nothing is cached.
 */
#ifndef NUVACOR_CC_CIPHER_H
#define NUVACOR_CC_CIPHER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <cryptopp/cryptlib.h>
#include <cryptopp/filters.h>

#include "cc_conventions.h"

namespace nuvacor {

/* The block size of both ciphers, and the IV text's length. */
constexpr size_t kBlockSize = 16;
constexpr size_t kIvTextLength = 32;
/* GCM uses the first 8 IV bytes and a 12-byte tag after the ciphertext. */
constexpr size_t kGcmIvSize = 8;
constexpr size_t TAG_SIZE = 12;
/* Largest key in bytes. */
constexpr size_t kMaxKeySize = 32;

}  // namespace nuvacor

/* The parsed form of an algorithm string. A string that does not parse (not
 * exactly three parts, or no number in the third) gives empty mode and
 * cipher and a key length of 0. */
class CipherDef {
 public:
  /* Copies and parses the text; a NULL text parses as invalid. */
  explicit CipherDef(const char *alg);
  explicit CipherDef(std::string alg);

  /* Fills the three fields from the algorithm string: lower-cased, split at
   * every "-" (empty parts count), the key length read as a stream reads an
   * unsigned number (leading blanks skipped, stops at the first non-digit). */
  void init(std::string alg);

  std::string getMode() const { return m_mode; }
  std::string getCipher() const { return m_cipher; }
  size_t getKeyLength() const { return m_keyLength; }

 private:
  std::string m_mode;
  std::string m_cipher;
  size_t m_keyLength = 0;
};

/* Resolves a keyed cipher for one direction (doEncrypt) from the algorithm
 * string, key text, IV text (may be NULL for "ecb") and padding scheme.
 * On success exactly one of *st (ECB, CBC) and *asc (GCM; only when asc is
 * given) holds the new cipher, owned by the caller; *blockSize, *keySize
 * (bytes), key (at least 32 bytes), iv (at least 16 bytes) and *bps are
 * filled. Key and IV texts must be hexadecimal digits only.
 * Fails: 64 for missing arguments or IV (not "ecb") and an IV text that is
 * not 32 characters; 77 for an unknown cipher, key size, key text length,
 * padding scheme, mode, or a key or IV text that is not hexadecimal; 99 when
 * Crypto++ refuses the key. The thread's error tells which. */
int32_t getCipherComps(const char *alg, const char *keyStr, const char *ivector, int padScheme, bool doEncrypt,
                       std::unique_ptr<CryptoPP::StreamTransformation> *st,
                       std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> *asc, size_t *blockSize,
                       size_t *keySize, uint8_t *key, uint8_t *iv,
                       CryptoPP::BlockPaddingSchemeDef::BlockPaddingScheme *bps);

#endif
