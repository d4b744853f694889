#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lnuvacor.h"
#include "tk_misc.h"
#include "vu_memory.h"

namespace {

std::string take(char *text) { return vu::takeText(text).value_or("<none>"); }

TEST(RemFromGEM, SmallKnownAnswers) {
  // Operands and results are hex texts: 0A is ten and 03E8 is 1000, so 1024 mod 1000 leaves 24,
  // written 18. A zero exponent gives 01, with its leading zero.
  struct Case {
    const char *g, *e, *m, *result;
  } cases[] = {
      {"02", "0A", "03E8", "18"},  // 2^10 mod 1000 = 24
      {"05", "00", "17", "01"},
      {"0b", "03", "FF", "38"},  // 1331 mod 255 = 56
      {"1234", "01", "FFFF", "1234"},
  };
  for (const auto &c : cases) {
    char *out = nullptr;
    ASSERT_EQ(tkRemFromGEM(c.g, c.e, c.m, &out, "test"), VXEC_OK) << c.g;
    EXPECT_EQ(take(out), c.result) << c.g << "^" << c.e << " % " << c.m;
  }
  // Starting from a non-null pointer tells "left alone" apart from "set to null".
  char *kept = strdup("kept");
  char *out = kept;
  EXPECT_NE(tkRemFromGEM("02", "03", "00", &out, "zero modulus"), VXEC_OK);
  EXPECT_EQ(out, kept) << "untouched on failure";
  free(kept);
  EXPECT_EQ(tkRemFromGEM(nullptr, "03", "05", &out, "x"), VXEC_PARAMETER_NOT_SET);
}

TEST(RsaSign, SignatureVerifiesWithThePublicKey) {
  size_t size = 615;
  std::string pub(size, '\0'), priv(size, '\0');
  ASSERT_EQ(ccGenerateRSAKey(1024, pub.data(), priv.data(), &size), VXEC_OK);
  pub.resize(strlen(pub.c_str()));
  priv.resize(strlen(priv.c_str()));
  const char *digest = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  char *sig = nullptr;
  ASSERT_EQ(tkRsaSign(priv.c_str(), digest, &sig), VXEC_OK);
  const std::string signature = take(sig);
  // A 1024-bit signature is 128 bytes, two hex digits each.
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_EQ(ccRSAVerify(pub.c_str(), digest, signature.c_str()), VXEC_OK);
  sig = nullptr;
  EXPECT_NE(tkRsaSign("ZZ", digest, &sig), VXEC_OK);
  EXPECT_EQ(sig, nullptr);
}

TEST(Random, TextsOfTheAskedSize) {
  EXPECT_EQ(take(tkRandom(16, CC_ENC_HEX)).size(), 32u);
  // 25 bytes are 200 bits, and zbase32 carries 5 bits a character: 40 characters.
  EXPECT_EQ(take(tkRandom(25, CC_ENC_ZBASE32)).size(), 40u);
  EXPECT_NE(take(tkRandom(16, CC_ENC_HEX)), take(tkRandom(16, CC_ENC_HEX)));
  EXPECT_EQ(tkRandom(16, 99), nullptr);
}

}  // namespace
