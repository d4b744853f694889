/*
 * The z-base-32 coder: Crypto++ filters for the human-oriented base-32
 * alphabet "ybndrfg8ejkmcpqxot1uwisza345h769", 5 bits per character from the
 * most significant bit of the first byte on, no padding characters. Crypto++'s
 * own Base32 coder uses another alphabet, so this one is built the same way
 * on Crypto++'s generic base-N encoder and decoder. Box uids are the
 * 32-character z-base-32 text of a SHA-1 digest.
 *
 * Encoding writes lower-case letters and fills the unused low bits of the
 * last character with zeros. Decoding takes the lower-case alphabet only:
 * every other character, upper-case letters included, is skipped, and bits
 * left over that do not fill a byte are dropped.
 */
#ifndef NUVACOR_ZBASE32_H
#define NUVACOR_ZBASE32_H

#include <string>

#include <cryptopp/basecode.h>
#include <cryptopp/cryptlib.h>

namespace nuvacor {

/* The 32 characters, by 5-bit value. */
extern const char kZBase32Alphabet[33];

}  // namespace nuvacor

/* Encodes the bytes it is given as z-base-32 text into the attachment, which
 * it owns. groupSize 0 writes no separators; the library always uses 0, ":"
 * and "". */
class ZBase32Encoder : public CryptoPP::SimpleProxyFilter {
 public:
  explicit ZBase32Encoder(CryptoPP::BufferedTransformation *attachment = nullptr, int groupSize = 0,
                          const std::string &separator = ":", const std::string &terminator = "");
  ~ZBase32Encoder() override;

  /* Sets the alphabet and 5 bits per character and passes the grouping on. */
  void IsolatedInitialize(const CryptoPP::NameValuePairs &parameters) override;
};

/* Decodes z-base-32 text into bytes for the attachment, which it owns. */
class ZBase32Decoder : public CryptoPP::BaseN_Decoder {
 public:
  explicit ZBase32Decoder(CryptoPP::BufferedTransformation *attachment = nullptr);
  ~ZBase32Decoder() override;

  /* Sets the lookup table and 5 bits per character. */
  void IsolatedInitialize(const CryptoPP::NameValuePairs &parameters) override;

  /* The table of 256 entries: the 5-bit value of each byte in the alphabet,
   * -1 for a byte outside it (upper-case letters included). Built once, on
   * first use, safely when threads race to it, and kept for the process's
   * life. */
  static const int *GetDefaultDecodingLookupArray();
};

#endif
