/*
 * Checks how cipher names such as "cbc-aes-256" are split, and how getCipherComps turns a name, a
 * hexadecimal key and an IV into a cipher object and its sizes. The getCipherComps tests go
 * through resolve(), which gathers the outputs in a Resolution, except the missing-argument test,
 * which calls the function directly to pass null. Refusals are checked by return code and by the
 * text from ccGetError(), which has to be read before another call replaces it.
 */
#include "cc_cipher.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kKey128[] = "000102030405060708090a0b0c0d0e0f";
const char kKey256[] = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
const char kIv[] = "0F0E0D0C0B0A09080706050403020100";

// A name needs exactly three parts, and the last must begin with a number once blanks are skipped:
// " 128" and "256bits" pass, "bits" does not. The number is decimal, so "0256" is 256 and not
// octal. A malformed name clears all three values, while "cbc--256" is well formed and merely has
// an empty cipher.
TEST(CipherDef, ParsesThreePartsInEitherCase) {
  struct Case {
    const char *alg;
    const char *mode, *cipher;
    size_t keyLength;
  } cases[] = {
      {"cbc-aes-256", "cbc", "aes", 256},   {"CBC-AES-256", "cbc", "aes", 256},
      {"cbc-aes-0256", "cbc", "aes", 256},  {"cbc-aes-256bits", "cbc", "aes", 256},
      {"ecb-tf-128", "ecb", "tf", 128},     {"gcm-aes- 128", "gcm", "aes", 128},
      {"cbc--256", "cbc", "", 256},         {"cbc-aes-256-x", "", "", 0},
      {"cbcaes256", "", "", 0},             {"cbc-aes-", "", "", 0},
      {"cbc-aes-bits", "", "", 0},          {"", "", "", 0},
  };
  for (const auto &c : cases) {
    const CipherDef def(c.alg);
    EXPECT_EQ(def.getMode(), c.mode) << c.alg;
    EXPECT_EQ(def.getCipher(), c.cipher) << c.alg;
    EXPECT_EQ(def.getKeyLength(), c.keyLength) << c.alg;
  }
  EXPECT_EQ(CipherDef(static_cast<const char *>(nullptr)).getKeyLength(), 0u);
  EXPECT_EQ(CipherDef(std::string("ECB-TF-256")).getCipher(), "tf");
}

// Owns whichever cipher object the call creates, so a Resolution can be moved but not copied. The
// arrays fit the largest case, a 256-bit key (32 bytes) and a 16-byte IV.
struct Resolution {
  int32_t rc;
  std::unique_ptr<CryptoPP::StreamTransformation> st;
  std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> asc;
  size_t blockSize = 0, keySize = 0;
  uint8_t key[32] = {}, iv[16] = {};
  CryptoPP::BlockPaddingSchemeDef::BlockPaddingScheme bps{};
};

// Starts from an empty Resolution each time, so nothing from an earlier call can satisfy a later
// check. With allowGcm false the authenticated output is passed as null.
Resolution resolve(const char *alg, const char *key, const char *iv, int pad = CC_PAD_PKCS, bool allowGcm = true) {
  Resolution r;
  r.rc = getCipherComps(alg, key, iv, pad, true, &r.st, allowGcm ? &r.asc : nullptr, &r.blockSize, &r.keySize,
                        r.key, r.iv, &r.bps);
  return r;
}

// The rows also fix the order of the checks: "ofb-aes-256" without an IV reports the missing IV,
// and only with one is its mode refused. Lengths are counted in hexadecimal characters, so a
// 256-bit key needs 256 / 8 * 2 = 64 and the text of 63 is refused.
TEST(GetCipherComps, RefusesWithCodeAndText) {
  struct Case {
    const char *alg, *key, *iv;
    int pad;
    int32_t rc;
    std::string text;
  } cases[] = {
      {"cbc-aes-256-x", kKey256, kIv, 2, VXEC_INVALID_PARAMETER, "unsupported cipher []."},
      {"cbcaes256", kKey256, kIv, 2, VXEC_INVALID_PARAMETER, "unsupported cipher []."},
      {"cbc-aes-", kKey256, kIv, 2, VXEC_INVALID_PARAMETER, "unsupported cipher []."},
      {"cbc--256", kKey256, kIv, 2, VXEC_INVALID_PARAMETER, "unsupported cipher []."},
      {"cbc-des-256", kKey256, kIv, 2, VXEC_INVALID_PARAMETER, "unsupported cipher [des]."},
      {"cbc-aes-192", kKey256, kIv, 2, VXEC_INVALID_PARAMETER, "unsupported keysize [192]."},
      {"gcm-tf-256", kKey256, kIv, 2, VXEC_INVALID_PARAMETER, "unsupported mode [gcm]."},
      {"ofb-aes-256", kKey256, nullptr, 2, VXEC_PARAMETER_NOT_SET,
       "cbc requires the initialization vector to be set."},
      {"gcm-aes-256", kKey256, nullptr, 2, VXEC_PARAMETER_NOT_SET,
       "cbc requires the initialization vector to be set."},
      {"ofb-aes-256", kKey256, kIv, 2, VXEC_INVALID_PARAMETER, "unsupported mode [ofb]."},
      {"cbc-aes-256", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1", kIv, 2,
       VXEC_INVALID_PARAMETER, "key length is [63] bytes, but not a multiple of the key size [64]."},
      {"cbc-aes-128", kKey256, kIv, 2, VXEC_INVALID_PARAMETER,
       "key length is [64] bytes, but not a multiple of the key size [32]."},
      {"cbc-aes-128", kKey128, "0F0E0D0C0B0A0908070605040302010", 2, VXEC_PARAMETER_NOT_SET,
       "Initialization vector is the wrong size it is [31] bytes, but should be [32] bytes."},
      {"cbc-aes-128", kKey128, kIv, 3, VXEC_INVALID_PARAMETER, "unsupported padScheme [3]."},
      {"cbc-aes-128", kKey128, kIv, -1, VXEC_INVALID_PARAMETER, "unsupported padScheme [-1]."},
  };
  for (const auto &c : cases) {
    const Resolution r = resolve(c.alg, c.key, c.iv, c.pad);
    EXPECT_EQ(r.rc, c.rc) << c.alg;
    EXPECT_EQ(ccGetError(), c.text) << c.alg;
    // A refusal must leave both cipher pointers empty.
    EXPECT_EQ(r.st, nullptr);
    EXPECT_EQ(r.asc, nullptr);
  }
}

TEST(GetCipherComps, RefusesKeyAndIvTextsThatAreNotHexadecimal) {
  /* Right length, but a blank where a digit belongs: never decoded short. */
  std::string badKey = kKey128;
  badKey[5] = ' ';
  Resolution r = resolve("ecb-aes-128", badKey.c_str(), nullptr);
  EXPECT_EQ(r.rc, VXEC_INVALID_PARAMETER);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // decoder's own reason open.
  EXPECT_EQ(std::string(ccGetError()).rfind("Failed to hexdecode the input: ", 0), 0u);
  std::string badIv = kIv;
  badIv[31] = 'g';
  r = resolve("cbc-aes-128", kKey128, badIv.c_str());
  EXPECT_EQ(r.rc, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(std::string(ccGetError()).rfind("Failed to hexdecode the input: ", 0), 0u);
}

TEST(GetCipherComps, FillsKeyIvAndOneCipher) {
  Resolution r = resolve("CBC-AES-128", kKey128, kIv);
  ASSERT_EQ(r.rc, VXEC_OK);
  EXPECT_NE(r.st, nullptr);
  EXPECT_EQ(r.asc, nullptr);
  EXPECT_EQ(r.blockSize, 16u);
  EXPECT_EQ(r.keySize, 16u);
  // The key counts up and the IV counts down, so the last key byte and the first IV byte are both
  // 0x0f; swapped or reversed bytes would show 0x00.
  EXPECT_EQ(r.key[15], 0x0f);
  EXPECT_EQ(r.iv[0], 0x0f);
  EXPECT_EQ(r.bps, CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);

  // ECB takes no IV, so null is accepted here, unlike in the CBC rows above.
  r = resolve("ecb-tf-256", kKey256, nullptr, CC_PAD_ZEROS);
  ASSERT_EQ(r.rc, VXEC_OK);
  EXPECT_EQ(r.keySize, 32u);
  EXPECT_EQ(r.bps, CryptoPP::BlockPaddingSchemeDef::ZEROS_PADDING);

  r = resolve("gcm-aes-256", kKey256, kIv, CC_PAD_NONE);
  ASSERT_EQ(r.rc, VXEC_OK);
  EXPECT_EQ(r.st, nullptr);
  EXPECT_NE(r.asc, nullptr);

  /* A caller that takes no authenticated cipher is not offered GCM. */
  r = resolve("gcm-aes-256", kKey256, kIv, CC_PAD_NONE, false);
  EXPECT_EQ(r.rc, VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "unsupported mode [gcm].");
}

TEST(GetCipherComps, MissingArgumentsShowTheKeyOnlyAsAPointer) {
  std::unique_ptr<CryptoPP::StreamTransformation> st;
  size_t blockSize, keySize;
  uint8_t key[32], iv[16];
  CryptoPP::BlockPaddingSchemeDef::BlockPaddingScheme bps;
  EXPECT_EQ(getCipherComps("cbc-aes-128", kKey128, kIv, 2, true, &st, nullptr, &blockSize, &keySize, key, iv,
                           nullptr),
            VXEC_PARAMETER_NOT_SET);
  // Copied into a string because the next failing call overwrites the thread's text.
  const std::string text = ccGetError();
  EXPECT_EQ(text.rfind("All parameters must be set. We have alg:cbc-aes-128", 0), 0u);
  EXPECT_EQ(text.find(kKey128), std::string::npos);
  EXPECT_EQ(getCipherComps(nullptr, kKey128, kIv, 2, true, &st, nullptr, &blockSize, &keySize, key, iv, &bps),
            VXEC_PARAMETER_NOT_SET);
}

}  // namespace
