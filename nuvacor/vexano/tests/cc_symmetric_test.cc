/*
 * Checks the symmetric ciphers (AES and Twofish in ECB and CBC, AES in GCM) through the string,
 * buffer, file and keyed-decryptor functions. Small helpers wrap the query-then-fill calls and
 * return a Result, which the tests compare with published vectors, with size formulas or with the
 * original plaintext. Keys and IVs are passed as hexadecimal text, and padding and encoding are
 * chosen per call. ccGetError holds the text of the latest failure, so each test reads it straight
 * after the call concerned. The file tests work in a scratch folder and also check what a failed
 * run leaves behind.
 */
#include "cc_symmetric.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using nuvacor_test::fromHex;
using nuvacor_test::readFile;
using nuvacor_test::ScratchDir;
using nuvacor_test::toHex;
using nuvacor_test::writeFile;

// Hexadecimal texts of 32 and 16 bytes; the 128-bit key is the first half of the 256-bit one.
const char kKey256[] = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
const char kKey128[] = "000102030405060708090A0B0C0D0E0F";
const char kIv[] = "0F0E0D0C0B0A09080706050403020100";

// Return code and output of one helper call; out is empty whenever rc is not VXEC_OK, so rc has to
// be checked before an empty output means anything.
struct Result {
  int32_t rc;
  std::string out;
};

/* Encrypts with the size query first, as the box engine does. */
Result encryptBytes(const char *alg, const std::string &in, const char *key, int pad, int encoding,
                    const char *iv) {
  // Length 0 with a null buffer is the size query. Another code than VXEC_OUT_OF_MEMORY means that
  // the arguments were refused, and it is passed on as the result.
  size_t len = 0;
  int32_t rc = ccEncryptBytes(alg, in.data(), in.size(), key, nullptr, &len, pad, encoding, iv);
  if (rc != VXEC_OUT_OF_MEMORY) return {rc, ""};
  std::string out(len, '\x7f');
  rc = ccEncryptBytes(alg, in.data(), in.size(), key, out.data(), &len, pad, encoding, iv);
  if (rc != VXEC_OK) return {rc, ""};
  // Encoded output ends in a NUL that len counts; raw output has none, so there every byte belongs
  // to the ciphertext.
  if (encoding != CC_ENC_RAW) {
    EXPECT_EQ(out[len - 1], '\0');
    --len;
  }
  out.resize(len);
  return {rc, out};
}

// Needs no size query: ccDecryptedSize gives an upper bound from the length of the encoded text,
// and the call then lowers len to the real count once padding is removed.
Result decryptBytes(const char *alg, const std::string &in, const char *key, int pad, int encoding,
                    const char *iv) {
  size_t len = ccDecryptedSize(in.size(), encoding);
  std::string out(len, '\x7f');
  const int32_t rc = ccDecryptBytes(alg, in.data(), in.size(), key, out.data(), &len, pad, encoding, iv);
  if (rc != VXEC_OK) return {rc, ""};
  out.resize(len);
  return {rc, out};
}

// The string functions write hexadecimal text, so len is two digits per ciphertext byte plus the
// NUL, which is cut off here.
Result encryptString(const char *alg, const char *in, const char *key, int pad, const char *iv) {
  size_t len = 0;
  int32_t rc = ccEncryptString(alg, in, key, nullptr, &len, pad, iv);
  if (rc != VXEC_OUT_OF_MEMORY) return {rc, ""};
  std::string out(len, '\x7f');
  rc = ccEncryptString(alg, in, key, out.data(), &len, pad, iv);
  if (rc != VXEC_OK) return {rc, ""};
  out.resize(len - 1);
  return {rc, out};
}

// The reverse of encryptString: takes hexadecimal text and returns the plaintext without the NUL
// that len counts.
Result decryptString(const char *alg, const char *in, const char *key, int pad, const char *iv) {
  size_t len = 0;
  int32_t rc = ccDecryptString(alg, in, key, nullptr, &len, pad, iv);
  if (rc != VXEC_OUT_OF_MEMORY) return {rc, ""};
  std::string out(len, '\x7f');
  rc = ccDecryptString(alg, in, key, out.data(), &len, pad, iv);
  if (rc != VXEC_OK) return {rc, ""};
  out.resize(len - 1);
  return {rc, out};
}

/* Known answers: FIPS-197 appendix C, SP 800-38A F.1 and F.2, and the
 * Twofish reference vectors (ecb_tbl / ecb_ival). Plaintext and ciphertext
 * are whole blocks, so no padding is involved. */
struct KnownAnswer {
  // All but alg are hexadecimal texts; iv is null for ECB, which takes none.
  const char *alg, *key, *iv, *plain, *cipher;
};
// The four-block AES entries share one plaintext, so ECB and CBC differ only by IV and chaining.
// The second ecb-tf-128 entry uses the ciphertext of the first as its key.
const KnownAnswer kKnownAnswers[] = {
    {"ecb-aes-128", "000102030405060708090a0b0c0d0e0f", nullptr, "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"ecb-aes-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", nullptr,
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"ecb-aes-128", "2b7e151628aed2a6abf7158809cf4f3c", nullptr,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"ecb-aes-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", nullptr,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"cbc-aes-128", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"cbc-aes-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"ecb-tf-128", "00000000000000000000000000000000", nullptr, "00000000000000000000000000000000",
     "9f589f5cf6122c32b6bfec2f2ae8c35a"},
    {"ecb-tf-128", "9f589f5cf6122c32b6bfec2f2ae8c35a", nullptr, "d491db16e7b1c39e86cb086b789f5419",
     "019f9809de1711858faac3a3ba20fbc3"},
    {"ecb-tf-256", "0000000000000000000000000000000000000000000000000000000000000000", nullptr,
     "00000000000000000000000000000000", "57ff739d4dc92c1bd7fc01700cc8216f"},
    {"ecb-tf-256", "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff", nullptr,
     "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
};

TEST(CcCipherKnownAnswers, StandardVectorsEncryptAndDecrypt) {
  for (const auto &k : kKnownAnswers) {
    const std::string plain = fromHex(k.plain);
    // Lower-case output is asked for because the table is in lower case and the comparison is
    // exact.
    Result r = encryptBytes(k.alg, plain, k.key, CC_PAD_NONE, CC_ENC_HEX_LOWER, k.iv);
    ASSERT_EQ(r.rc, VXEC_OK) << k.alg << ": " << ccGetError();
    EXPECT_EQ(r.out, k.cipher) << k.alg << " " << k.key;
    // The lower-case table text is decoded under CC_ENC_HEX, so decoding has to take digits of
    // either case.
    r = decryptBytes(k.alg, k.cipher, k.key, CC_PAD_NONE, CC_ENC_HEX, k.iv);
    ASSERT_EQ(r.rc, VXEC_OK) << k.alg;
    EXPECT_EQ(r.out, plain) << k.alg;
  }
}

TEST(CcCipherKnownAnswers, GcmUsesTheFirst8IvBytesAndA12ByteTag) {
  /* Computed with OpenSSL: AES-256-GCM, 64-bit IV cafebabefacedbad, no
   * additional data, tag cut to 12 bytes. */
  const char *iv1 = "CAFEBABEFACEDBAD0000000000000000";
  // Equal to iv1 in the first 8 bytes and different in all later ones; the same expected text for
  // both proves that the rest is ignored.
  const char *iv2 = "CAFEBABEFACEDBADFFFFFFFFFFFFFFFF";
  const char *text = "The quick brown fox jumps over the lazy dog";
  const std::string expected =
      "2A1EC4B395FA655432A558DE756B30DDF36E24E06BDCEAAF52FEE16CE2FDC10260ACC395D25DE59A811890918894F84BD70BDFAE6A7E62";
  for (const char *iv : {iv1, iv2}) {
    Result r = encryptString("gcm-aes-256", text, kKey256, CC_PAD_NONE, iv);
    ASSERT_EQ(r.rc, VXEC_OK) << ccGetError();
    EXPECT_EQ(r.out, expected);
    // 43 characters give 86 digits, and the 12-byte tag adds 24, 110 in all.
    EXPECT_EQ(r.out.size(), 2 * std::strlen(text) + 24);
    r = decryptString("gcm-aes-256", expected.c_str(), kKey256, CC_PAD_NONE, iv);
    ASSERT_EQ(r.rc, VXEC_OK);
    EXPECT_EQ(r.out, text);
  }
  // With no plaintext only the tag is left, 12 bytes or 24 digits.
  const Result empty = encryptBytes("gcm-aes-128", "", "feffe9928665731c6d6a8f9467308308", CC_PAD_NONE,
                                    CC_ENC_HEX, iv1);
  EXPECT_EQ(empty.out, "E94AB9535C72BEA9E089C93D");
}

// Padded length times two, plus the NUL. With zeros 5 bytes become 16, giving 33, and 16 stay 16;
// PKCS adds a whole block to 16, giving 32 bytes and 65. GCM pads nothing but adds its tag: 5 + 12
// = 17 bytes, giving 35. A result of 0 marks an error.
TEST(CcCipherSizes, StringAndBufferSizesFollowThePaddedLength) {
  EXPECT_EQ(ccEncryptedStringSize("cbc-aes-256", 5, CC_PAD_ZEROS), 33u);
  EXPECT_EQ(ccEncryptedStringSize("cbc-aes-256", 16, CC_PAD_ZEROS), 33u);
  EXPECT_EQ(ccEncryptedStringSize("cbc-aes-256", 16, CC_PAD_PKCS), 65u);
  EXPECT_EQ(ccEncryptedStringSize("cbc-aes-256", 0, CC_PAD_ZEROS), 1u);
  EXPECT_EQ(ccEncryptedStringSize("cbc-aes-256", 0, CC_PAD_PKCS), 33u);
  EXPECT_EQ(ccEncryptedStringSize("gcm-aes-256", 5, CC_PAD_NONE), 35u);
  EXPECT_EQ(ccEncryptedStringSize(nullptr, 5, CC_PAD_NONE), 0u);
  EXPECT_STREQ(ccGetError(), "Algoritm must be set.");

  // 100 bytes are padded to 112. That is 224 hex digits, 180 zbase32 or 152 Base64 characters,
  // each plus a NUL, or 112 raw bytes; 156 also counts line breaks. The order follows the values
  // of the encoding constants, which must stay consecutive.
  const size_t bySize[] = {225, 181, 156, 153, 112, 225};
  for (int encoding = CC_ENC_HEX; encoding <= CC_ENC_HEX_LOWER; ++encoding) {
    EXPECT_EQ(ccEncryptedSize("cbc-aes-256", 100, encoding, CC_PAD_PKCS), bySize[encoding - CC_ENC_HEX]);
  }
  // One byte short of 5 MiB, so PKCS adds a single byte to reach a whole block.
  EXPECT_EQ(ccEncryptedSize("cbc-aes-256", 5242879, CC_ENC_RAW, CC_PAD_PKCS), 5242880u);
  EXPECT_EQ(ccEncryptedSize("cbc-aes-256", 100, 19, CC_PAD_PKCS), 0u);
  EXPECT_STREQ(ccGetError(), "invalid encoding [19]");
  EXPECT_EQ(ccEncryptedSize("cbc-aes-256", 100, CC_ENC_HEX, 3), 0u);
  EXPECT_STREQ(ccGetError(), "unsupported padScheme [3].");

  // 18 is 33 halved and rounded up, plus a NUL; an empty text still needs the NUL.
  EXPECT_EQ(ccDecryptedStringSize(33), 18u);
  EXPECT_EQ(ccDecryptedStringSize(0), 1u);
  // 26 characters of 5 bits carry 130 bits, which hold 16 whole bytes.
  EXPECT_EQ(ccDecryptedSize(26, CC_ENC_ZBASE32), 16u);
  // Four characters give three bytes, so 24 give at most 18; '=' signs in the text would make the
  // real result shorter.
  EXPECT_EQ(ccDecryptedSize(24, CC_ENC_BASE64), 18u);
  EXPECT_EQ(ccDecryptedSize(0, CC_ENC_HEX), 0u);
}

// Combines every listed algorithm with each padding, encoding and length. One name is in upper
// case, since names are matched without regard to case, and the lengths lie on and around the
// block size of 16, where padding changes.
TEST(CcCipherRoundTrip, EveryAlgorithmPaddingAndEncoding) {
  const char *algs[] = {"ecb-aes-128", "ecb-aes-256", "cbc-aes-128", "CBC-AES-256", "ecb-tf-128",
                        "ecb-tf-256",  "cbc-tf-128",  "cbc-tf-256",  "gcm-aes-128", "gcm-aes-256"};
  const size_t lengths[] = {0, 1, 15, 16, 17, 100};
  for (const char *alg : algs) {
    const bool gcm = std::string(alg).rfind("gcm", 0) == 0;
    // The key must have the length that the algorithm's name calls for.
    const char *key = std::string(alg).find("128") != std::string::npos ? kKey128 : kKey256;
    for (int pad = CC_PAD_NONE; pad <= CC_PAD_PKCS; ++pad) {
      for (int encoding = CC_ENC_HEX; encoding <= CC_ENC_HEX_LOWER; ++encoding) {
        for (size_t n : lengths) {
          std::string plain(n, '\0');
          // A final zero byte would be stripped together with zero padding and break the
          // comparison; for n = 100 the last byte is 99 * 31 + 7 = 3076, which is 4 modulo 256.
          for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 31 + 7); /* never ends in 0 */
          const Result enc = encryptBytes(alg, plain, key, pad, encoding, kIv);
          // A block mode without padding refuses partial blocks. Length 0 passes, being a multiple
          // of 16, and GCM takes any length.
          if (!gcm && pad == CC_PAD_NONE && n % 16 != 0) {
            EXPECT_EQ(enc.rc, VXEC_INVALID_PARAMETER);
            continue;
          }
          ASSERT_EQ(enc.rc, VXEC_OK) << alg << " pad " << pad << " enc " << encoding << " n " << n << ": "
                                     << ccGetError();
          const size_t expected = ccEncryptedSize(alg, n, encoding, pad);
          if (encoding == CC_ENC_RAW) {
            // For an empty raw result the size function may say 1 while no byte is produced, so
            // that case is compared with 0.
            EXPECT_EQ(enc.out.size(), expected == 1 && n == 0 ? 0 : expected) << alg << " " << n;
          } else {
            EXPECT_EQ(enc.out.size() + 1, expected) << alg << " pad " << pad << " enc " << encoding << " n " << n;
          }
          const Result dec = decryptBytes(alg, enc.out, key, pad, encoding, kIv);
          ASSERT_EQ(dec.rc, VXEC_OK) << alg << " pad " << pad << " enc " << encoding << " n " << n << ": "
                                     << ccGetError();
          EXPECT_EQ(dec.out, plain) << alg << " pad " << pad << " enc " << encoding << " n " << n;
        }
      }
    }
  }
}

// 5242879 bytes take one byte of PKCS padding and become 5242880, which is 327680 whole blocks. A
// chunk one byte longer would need a further block.
TEST(CcCipherRoundTrip, ContentChunkGrowsByExactlyOneBlock) {
  std::string chunk(5242879, '\0');
  // Mixing in i >> 9 makes each 512-byte stretch differ from the next, so misplaced data would be
  // noticed.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i ^ (i >> 9));
  const Result enc = encryptBytes("cbc-aes-256", chunk, kKey256, CC_PAD_PKCS, CC_ENC_RAW, kIv);
  ASSERT_EQ(enc.rc, VXEC_OK);
  EXPECT_EQ(enc.out.size(), 5242880u);
  const Result dec = decryptBytes("cbc-aes-256", enc.out, kKey256, CC_PAD_PKCS, CC_ENC_RAW, kIv);
  ASSERT_EQ(dec.rc, VXEC_OK);
  // EXPECT_TRUE keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(dec.out == chunk);
}

// PKCS turns an empty text into a full block, 32 digits, while zero padding leaves it empty.
TEST(CcEncryptString, PaddingRulesOfTheStringFunctions) {
  EXPECT_EQ(encryptString("cbc-aes-256", "", kKey256, CC_PAD_PKCS, kIv).out.size(), 32u);
  const Result empty = encryptString("cbc-aes-256", "", kKey256, CC_PAD_ZEROS, kIv);
  EXPECT_EQ(empty.rc, VXEC_OK);
  EXPECT_EQ(empty.out, "");

  EXPECT_EQ(encryptString("cbc-aes-256", "hello", kKey256, CC_PAD_NONE, kIv).rc, VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "instr is [5] bytes, but not a multiple of the block size [16].");
  // Five bytes are filled up with 11 zeros to one block; decryption strips them, so the text comes
  // back exactly.
  const Result five = encryptString("cbc-aes-256", "hello", kKey256, CC_PAD_ZEROS, kIv);
  ASSERT_EQ(five.rc, VXEC_OK);
  EXPECT_EQ(five.out.size(), 32u);
  EXPECT_EQ(decryptString("cbc-aes-256", five.out.c_str(), kKey256, CC_PAD_ZEROS, kIv).out, "hello");
  /* Lower-case digits decrypt alike. */
  EXPECT_EQ(decryptString("cbc-aes-256", nuvacor_test::upper(five.out).c_str(), kKey256, CC_PAD_ZEROS, kIv).out,
            "hello");

  /* A size query does not look at the padding scheme; the encryption does. */
  size_t len = 0;
  EXPECT_EQ(ccEncryptString("cbc-aes-256", "hello", kKey256, nullptr, &len, 7, kIv), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 33u);
  std::string out(len, '\0');
  EXPECT_EQ(ccEncryptString("cbc-aes-256", "hello", kKey256, out.data(), &len, 7, kIv), VXEC_INVALID_PARAMETER);

  len = 0;
  // A missing algorithm is reported even when only the size is asked for.
  EXPECT_EQ(ccEncryptString(nullptr, "hello", kKey256, nullptr, &len, 1, kIv), VXEC_PARAMETER_NOT_SET);
  EXPECT_STREQ(ccGetError(), "cipher must be set");
  EXPECT_EQ(ccEncryptString("cbc-aes-256", nullptr, kKey256, out.data(), &len, 1, kIv), VXEC_PARAMETER_NOT_SET);
}

// 32 bytes hold the digits of one block but not the NUL. Unlike a size query, this failure leaves
// len as it was, and the message counts the digits without the NUL.
TEST(CcEncryptString, ResultThatDoesNotFitIs68AndLeavesTheLength) {
  char out[32];
  size_t len = sizeof out;
  EXPECT_EQ(ccEncryptString("cbc-aes-256", "hello", kKey256, out, &len, CC_PAD_ZEROS, kIv), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 32u);
  EXPECT_STREQ(ccGetError(), "Needed 32 but got 32");
}

TEST(CcEncryptBytes, SizeQueryAndMissingBuffer) {
  size_t len = 0;
  EXPECT_EQ(ccEncryptBytes("cbc-aes-256", "abc", 3, kKey256, nullptr, &len, CC_PAD_PKCS, CC_ENC_RAW, kIv),
            VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 16u);
  EXPECT_STREQ(ccGetError(), " ");
  // len still holds 16 from the query above, so the same null buffer is now a missing argument.
  // Setting len back to 0 would turn this into another query.
  EXPECT_EQ(ccEncryptBytes("cbc-aes-256", "abc", 3, kKey256, nullptr, &len, CC_PAD_PKCS, CC_ENC_RAW, kIv),
            VXEC_PARAMETER_NOT_SET);
  EXPECT_STREQ(ccGetError(), "outbuf not set");
  EXPECT_EQ(ccEncryptBytes(nullptr, "abc", 3, kKey256, nullptr, &len, CC_PAD_PKCS, CC_ENC_RAW, kIv),
            VXEC_PARAMETER_NOT_SET);
  const std::string text = ccGetError();
  EXPECT_EQ(text.rfind("All parameters must be set. We have alg:", 0), 0u);
  EXPECT_NE(text.find(" instr:"), std::string::npos);
  // The message lists the arguments, but the key must never show up in it, since error texts tend
  // to end up in logs.
  EXPECT_EQ(text.find(kKey256), std::string::npos);
  char out[64];
  len = sizeof out;
  EXPECT_EQ(ccEncryptBytes("cbc-aes-256", "abc", 3, kKey256, out, &len, CC_PAD_PKCS, 30, kIv),
            VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "invalid encoding [30]");
  EXPECT_EQ(ccDecryptBytes("cbc-aes-256", "abc", 3, kKey256, out, &len, -1, CC_ENC_HEX, kIv),
            VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "unsupported padScheme [-1].");
}

// GCM must notice a single flipped bit anywhere. The 33-byte text gives 45 bytes, and the offsets
// tried are 0 and 32, the ends of the ciphertext, and 44, the last byte of the tag.
TEST(CcEncryptBytes, TamperingAndWrongKeys) {
  const std::string plain = "an encrypted field of some length";
  Result gcm = encryptBytes("gcm-aes-256", plain, kKey256, CC_PAD_NONE, CC_ENC_RAW, kIv);
  ASSERT_EQ(gcm.rc, VXEC_OK);
  EXPECT_EQ(gcm.out.size(), plain.size() + 12);
  for (size_t at : {size_t{0}, plain.size() - 1, gcm.out.size() - 1}) {
    std::string bad = gcm.out;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    EXPECT_EQ(decryptBytes("gcm-aes-256", bad, kKey256, CC_PAD_NONE, CC_ENC_RAW, kIv).rc, VXEC_GENERAL) << at;
    EXPECT_EQ(std::string(ccGetError()).rfind("The crypto operation failed: ", 0), 0u);
  }
  /* Without padding a wrong key is not noticed: other bytes, same length. */
  const std::string blocks(32, 'b');
  const Result enc = encryptBytes("cbc-aes-128", blocks, kKey128, CC_PAD_NONE, CC_ENC_RAW, kIv);
  // This key differs from kKey128 in one bit, in its last digit.
  const Result wrong =
      decryptBytes("cbc-aes-128", enc.out, "000102030405060708090A0B0C0D0E0E", CC_PAD_NONE, CC_ENC_RAW, kIv);
  EXPECT_EQ(wrong.rc, VXEC_OK);
  EXPECT_EQ(wrong.out.size(), 32u);
  EXPECT_NE(wrong.out, blocks);
}

TEST(CcEncryptBytes, PkcsPaddingIsVerified) {
  const char *alg = "ecb-aes-128";
  /* A block whose decrypted last byte is 0x11 (17) or holds a wrong byte. */
  std::string badCount(16, '\x11');
  // The last byte 4 claims that bytes 12 to 15 are all 4, but byte 13 is 5.
  std::string badByte(16, '\x04');
  badByte[13] = 0x05;
  for (const std::string &plain : {badCount, badByte}) {
    // Encrypting without padding lets the test choose the exact bytes that the PKCS check will see
    // after decryption.
    const Result enc = encryptBytes(alg, plain, kKey128, CC_PAD_NONE, CC_ENC_RAW, nullptr);
    ASSERT_EQ(enc.rc, VXEC_OK);
    EXPECT_EQ(decryptBytes(alg, enc.out, kKey128, CC_PAD_PKCS, CC_ENC_RAW, nullptr).rc, VXEC_GENERAL);
    EXPECT_EQ(std::string(ccGetError()).rfind("Invalid padding at offset: ", 0), 0u) << ccGetError();
  }
  // The loop ended with badByte, so the offset is that of its wrong byte.
  EXPECT_STREQ(ccGetError(), "Invalid padding at offset: 13");
  /* An empty ciphertext has no padding at all: refused, not read before its start. */
  char out[16];
  size_t len = sizeof out;
  EXPECT_EQ(ccDecryptBytes(alg, "", 0, kKey128, out, &len, CC_PAD_PKCS, CC_ENC_RAW, nullptr), VXEC_GENERAL);
  /* A ciphertext that is not whole blocks fails in the cipher. */
  len = sizeof out;
  EXPECT_EQ(ccDecryptBytes(alg, "0123456789", 10, kKey128, out, &len, CC_PAD_PKCS, CC_ENC_RAW, nullptr),
            VXEC_GENERAL);
}

// 4 letters and 20 zeros are 24 bytes, padded with 8 more zeros to 32. Decryption cannot tell the
// two kinds of zero apart and strips at most 15, leaving 17 bytes: "data" and 13 zeros. Plaintext
// that ends in zeros therefore does not survive this padding unchanged.
TEST(CcEncryptBytes, ZeroPaddingLosesAtMost15TrailingZeros) {
  std::string plain = "data";
  plain.append(20, '\0');
  const Result enc = encryptBytes("cbc-aes-256", plain, kKey256, CC_PAD_ZEROS, CC_ENC_RAW, kIv);
  ASSERT_EQ(enc.out.size(), 32u);
  const Result dec = decryptBytes("cbc-aes-256", enc.out, kKey256, CC_PAD_ZEROS, CC_ENC_RAW, kIv);
  ASSERT_EQ(dec.rc, VXEC_OK);
  EXPECT_EQ(dec.out, plain.substr(0, plain.size() + 8 - 15));
}

/* A decryptor keyed once gives what ccDecryptBytes gives for every text,
 * each under its own IV, in every mode and padding it takes. */
TEST(CcDecryptor, ManyTextsUnderOneKeyDecryptAsOneByOne) {
  struct Case {
    const char *alg;
    const char *key;
    int pad;
  };
  const Case cases[] = {{"cbc-aes-256", kKey256, CC_PAD_ZEROS}, {"cbc-aes-128", kKey128, CC_PAD_PKCS},
                        {"cbc-aes-256", kKey256, CC_PAD_NONE},  {"ecb-aes-128", kKey128, CC_PAD_PKCS},
                        {"ecb-aes-256", kKey256, CC_PAD_ZEROS}};
  // The first IV returns after a different one, so chaining state left over from an earlier text
  // would spoil the third result.
  const char *ivs[] = {kIv, "00112233445566778899aabbccddeeff", kIv};
  // A short text, whole blocks, and a text with a NUL inside; the last needs its length 9 spelled
  // out, or the string would stop after "inner".
  const std::string texts[] = {"docs/a.txt", std::string(32, 'x'), std::string("inner\0nul", 9)};
  for (const Case &c : cases) {
    ccDecryptor *dec = nullptr;
    ASSERT_EQ(ccDecryptorNew(c.alg, c.key, c.pad, &dec), VXEC_OK) << c.alg;
    for (size_t i = 0; i < std::size(texts); ++i) {
      // Without padding the text must fill whole blocks, so 48 equal letters stand in for the
      // shorter samples.
      const std::string plain = c.pad == CC_PAD_NONE ? std::string(48, static_cast<char>('a' + i)) : texts[i];
      const bool ecb = std::string(c.alg).rfind("ecb", 0) == 0;
      const char *iv = ecb ? nullptr : ivs[i];
      const Result enc = encryptBytes(c.alg, plain, c.key, c.pad, CC_ENC_RAW, iv);
      ASSERT_EQ(enc.rc, VXEC_OK) << c.alg << " " << i;
      const Result one = decryptBytes(c.alg, enc.out, c.key, c.pad, CC_ENC_RAW, iv);
      // As large as the ciphertext, which the decryptor asks for; len is then lowered to the
      // plaintext's length.
      std::string out(enc.out.size(), '\x7f');
      size_t len = out.size();
      ASSERT_EQ(ccDecryptorRun(dec, enc.out.data(), enc.out.size(), iv, out.data(), &len), one.rc) << c.alg << " " << i;
      out.resize(len);
      EXPECT_EQ(out, one.out) << c.alg << " " << i;
    }
    // ccDecryptorFree returns null, so assigning its result leaves no dangling pointer behind.
    dec = ccDecryptorFree(dec);
    EXPECT_EQ(dec, nullptr);
  }
}

// GCM, an unknown padding, a null algorithm and an unreadable key are refused at creation, and the
// pointer stays null. Later refusals, of a small buffer, partial blocks or a bad IV, must not harm
// a decryptor that already exists.
TEST(CcDecryptor, RefusalsAndWhatItDoesNotTake) {
  ccDecryptor *dec = nullptr;
  EXPECT_EQ(ccDecryptorNew("gcm-aes-256", kKey256, CC_PAD_NONE, &dec), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(dec, nullptr);
  EXPECT_EQ(ccDecryptorNew("cbc-aes-256", kKey256, 7, &dec), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(ccDecryptorNew(nullptr, kKey256, CC_PAD_NONE, &dec), VXEC_PARAMETER_NOT_SET);
  EXPECT_NE(ccDecryptorNew("cbc-aes-256", "not a key", CC_PAD_NONE, &dec), VXEC_OK);
  EXPECT_EQ(dec, nullptr);
  ASSERT_EQ(ccDecryptorNew("cbc-aes-256", kKey256, CC_PAD_PKCS, &dec), VXEC_OK);
  const Result enc = encryptBytes("cbc-aes-256", "name", kKey256, CC_PAD_PKCS, CC_ENC_RAW, kIv);
  ASSERT_EQ(enc.rc, VXEC_OK);
  char out[16];
  // 8 bytes would hold "name", but the whole 16-byte ciphertext length is required, and len is
  // raised to it.
  size_t len = 8;
  EXPECT_EQ(ccDecryptorRun(dec, enc.out.data(), enc.out.size(), kIv, out, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 16u);
  len = sizeof out;
  // ccDecryptBytes with PKCS reports partial blocks as VXEC_GENERAL; the decryptor reports them as
  // a bad parameter.
  EXPECT_EQ(ccDecryptorRun(dec, enc.out.data(), 10, kIv, out, &len), VXEC_INVALID_PARAMETER) << "not whole blocks";
  // One digit short, the right length but with letters that are not hex digits, and empty.
  for (const char *iv : {"0F0E0D0C0B0A0908070605040302010", "0F0E0D0C0B0A09080706050403020IOO", ""}) {
    len = sizeof out;
    EXPECT_EQ(ccDecryptorRun(dec, enc.out.data(), enc.out.size(), iv, out, &len), VXEC_INVALID_PARAMETER) << iv;
  }
  len = sizeof out;
  EXPECT_EQ(ccDecryptorRun(dec, enc.out.data(), enc.out.size(), kIv, out, &len), VXEC_OK) << "the same after refusals";
  EXPECT_EQ(std::string(out, len), "name");
  ccDecryptorFree(dec);
}

// 16 bytes are 26 zbase32 characters, which is no multiple of 16, so a check on the encoded length
// would wrongly refuse this text.
TEST(CcEncryptBytes, BlockCheckLooksAtDecodedBytes) {
  const std::string block(16, 'z');
  const Result enc = encryptBytes("cbc-aes-256", block, kKey256, CC_PAD_NONE, CC_ENC_ZBASE32, kIv);
  ASSERT_EQ(enc.out.size(), 26u);
  EXPECT_EQ(decryptBytes("cbc-aes-256", enc.out, kKey256, CC_PAD_NONE, CC_ENC_ZBASE32, kIv).out, block);
  EXPECT_EQ(encryptBytes("cbc-aes-256", "short", kKey256, CC_PAD_NONE, CC_ENC_RAW, kIv).rc, VXEC_INVALID_PARAMETER);
}

// Gives each test its own scratch folder and three paths in it; no file exists until a test writes
// it. dir_ must stay the first member, because the initialisers of the paths call it and members
// are built in the order of declaration.
class CcEncryptFile : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string in_ = dir_.file("in.bin");
  std::string enc_ = dir_.file("enc.bin");
  std::string out_ = dir_.file("out.bin");
};

// 100000 bytes are exactly 6250 blocks, so PKCS has to add a full block. The same three files
// serve each algorithm in turn, so a result must also replace a longer or shorter one from the
// round before.
TEST_F(CcEncryptFile, RoundTripEveryMode) {
  std::string content(100000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + 1);
  writeFile(in_, content);
  for (const char *alg : {"ecb-aes-256", "cbc-aes-128", "cbc-tf-256", "gcm-aes-256"}) {
    const int pad = std::string(alg).rfind("gcm", 0) == 0 ? CC_PAD_NONE : CC_PAD_PKCS;
    const char *key = std::string(alg).find("128") != std::string::npos ? kKey128 : kKey256;
    ASSERT_EQ(ccEncryptFile(alg, in_.c_str(), key, enc_.c_str(), pad, kIv), VXEC_OK) << alg << ccGetError();
    ASSERT_EQ(ccDecryptFile(alg, enc_.c_str(), key, out_.c_str(), pad, kIv), VXEC_OK) << alg << ccGetError();
    EXPECT_TRUE(readFile(out_) == content) << alg;
    /* The file is the bare ciphertext, as the buffer functions make it. */
    const Result bytes = encryptBytes(alg, content, key, pad, CC_ENC_RAW, kIv);
    EXPECT_TRUE(readFile(enc_) == bytes.out) << alg;
  }
}

// 17 bytes are refused by CBC without padding, and the target is found empty afterwards:
// encryption, unlike decryption, does not keep the old content. GCM takes the same input and
// writes 17 + 12 = 29 bytes.
TEST_F(CcEncryptFile, WholeBlocksWithoutPadding) {
  writeFile(in_, std::string(17, 'q'));
  writeFile(out_, "old content");
  EXPECT_EQ(ccEncryptFile("cbc-aes-256", in_.c_str(), kKey256, out_.c_str(), CC_PAD_NONE, kIv),
            VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "file length is [17] bytes, but not a multiple of the block size [16].");
  EXPECT_EQ(readFile(out_), "");
  ASSERT_EQ(ccEncryptFile("gcm-aes-256", in_.c_str(), kKey256, out_.c_str(), CC_PAD_NONE, kIv), VXEC_OK);
  EXPECT_EQ(std::filesystem::file_size(out_), 29u);
}

TEST_F(CcEncryptFile, MissingInputAndArguments) {
  EXPECT_EQ(ccEncryptFile("cbc-aes-256", in_.c_str(), kKey256, out_.c_str(), CC_PAD_PKCS, kIv), VXEC_GENERAL);
  EXPECT_EQ(ccGetError(), "Unable to stat [" + in_ + "].");
  EXPECT_EQ(ccEncryptFile("cbc-aes-256", nullptr, kKey256, out_.c_str(), CC_PAD_PKCS, kIv), VXEC_PARAMETER_NOT_SET);
  // The input has to exist now, so that the failure below comes from the missing output folder.
  writeFile(in_, "x");
  const std::string noFolder = dir_.file("none/out.bin");
  EXPECT_EQ(ccEncryptFile("cbc-aes-256", in_.c_str(), kKey256, noFolder.c_str(), CC_PAD_PKCS, kIv), VXEC_GENERAL);
}

TEST_F(CcEncryptFile, FailedGcmDecryptionLeavesNoPlaintextAndKeepsTheTarget) {
  writeFile(in_, std::string(5000, 's'));
  ASSERT_EQ(ccEncryptFile("gcm-aes-256", in_.c_str(), kKey256, enc_.c_str(), CC_PAD_NONE, kIv), VXEC_OK);
  std::string tampered = readFile(enc_);
  // Byte 100 lies in the ciphertext, far before the tag at the end of the file.
  tampered[100] = static_cast<char>(tampered[100] ^ 0x40);
  writeFile(enc_, tampered);
  writeFile(out_, "previous version");

  EXPECT_EQ(ccDecryptFile("gcm-aes-256", enc_.c_str(), kKey256, out_.c_str(), CC_PAD_NONE, kIv), VXEC_GENERAL);
  EXPECT_EQ(readFile(out_), "previous version");
  // Expected are the input, the encrypted file and the old target.
  size_t files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 3u) << "no temporary file may remain";
}

/* Without GCM, decryption wrote straight into its target: a failure halfway
 * left part of the plaintext there in place of the old file. */
TEST_F(CcEncryptFile, FailedDecryptionInAnyModeKeepsTheTargetAndLeavesNoTemporary) {
  writeFile(in_, std::string(5000, 'p'));
  ASSERT_EQ(ccEncryptFile("cbc-aes-256", in_.c_str(), kKey256, enc_.c_str(), CC_PAD_PKCS, kIv), VXEC_OK);
  // 5000 bytes are padded to 5008; one byte less leaves 5007, which is no whole number of blocks.
  std::string cut = readFile(enc_);
  cut.pop_back();
  const std::string cutFile = dir_.file("cut.bin");
  writeFile(cutFile, cut);
  struct Case {
    int pad;
    int32_t rc;
  };
  // The same cut file gives two codes: with PKCS the cipher itself fails, while without padding
  // the length is refused as a bad parameter.
  for (const Case c : {Case{CC_PAD_PKCS, VXEC_GENERAL}, Case{CC_PAD_NONE, VXEC_INVALID_PARAMETER}}) {
    writeFile(out_, "previous version");
    EXPECT_EQ(ccDecryptFile("cbc-aes-256", cutFile.c_str(), kKey256, out_.c_str(), c.pad, kIv), c.rc) << c.pad;
    EXPECT_EQ(readFile(out_), "previous version") << c.pad;
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
      // Temporary files carry this mark in their names, so one left behind is named in the
      // failure.
      EXPECT_EQ(entry.path().filename().string().find(".vxtmp-"), std::string::npos) << entry.path();
      ++files;
    }
    // The input, the encrypted file, the cut copy and the target.
    EXPECT_EQ(files, 4u) << c.pad;
  }
}

TEST_F(CcEncryptFile, DecryptionReplacesTheTargetWithItsPermissionsOrMakesItOwnerOnly) {
  namespace fs = std::filesystem;
  writeFile(in_, "the plaintext");
  ASSERT_EQ(ccEncryptFile("cbc-aes-256", in_.c_str(), kKey256, enc_.c_str(), CC_PAD_PKCS, kIv), VXEC_OK);
  writeFile(out_, "previous version");
  // The group's read right sets this apart from the owner-only default, so losing the old
  // permissions would show.
  fs::permissions(out_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_EQ(ccDecryptFile("cbc-aes-256", enc_.c_str(), kKey256, out_.c_str(), CC_PAD_PKCS, kIv), VXEC_OK);
  EXPECT_EQ(readFile(out_), "the plaintext");
  EXPECT_EQ(fs::status(out_).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // With no earlier file to copy permissions from, the plaintext must be readable and writable by
  // its owner alone.
  const std::string fresh = dir_.file("fresh.bin");
  ASSERT_EQ(ccDecryptFile("cbc-aes-256", enc_.c_str(), kKey256, fresh.c_str(), CC_PAD_PKCS, kIv), VXEC_OK);
  EXPECT_EQ(readFile(fresh), "the plaintext");
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
