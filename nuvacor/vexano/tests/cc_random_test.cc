/*
 * Checks random data in several encodings and modular powers g^e mod m on hexadecimal texts that
 * end in h, using Google Test. Both functions share one calling rule: a null buffer with length 0
 * asks for the size, which is answered with VXEC_OUT_OF_MEMORY and the needed length, and a second
 * call with a buffer of that length fills it. Text sizes include the closing NUL. The helper
 * remainder wraps both calls for the modular tests.
 */
#include "cc_random.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// The sizes follow from the encoding: 16 bytes are 32 hex digits plus a NUL, 33; 8 bytes are 12
// Base64 characters plus a NUL, 13; 20 bytes are 160 bits, so 32 zbase32 characters plus a NUL,
// 33.
TEST(CcGenerateRandom, SizesAndTextsPerEncoding) {
  struct Case {
    int32_t count;
    int encoding;
    size_t size;
  } cases[] = {
      {16, CC_ENC_HEX, 33},    {16, CC_ENC_HEX_LOWER, 33}, {8, CC_ENC_BASE64, 13},
      {192, CC_ENC_HEX, 385},  {20, CC_ENC_RAW, 20},       {20, CC_ENC_ZBASE32, 33},
      {54, CC_ENC_BASE64_LINES, 74},
  };
  for (const auto &c : cases) {
    size_t len = 0;
    EXPECT_EQ(ccGenerateRandom(c.count, c.encoding, nullptr, &len), VXEC_OUT_OF_MEMORY);
    EXPECT_EQ(len, c.size) << c.count << " in " << c.encoding;
    // Four spare bytes preset to 0x7f make a write past the raw result visible at out[20].
    std::string out(len + 4, '\x7f');
    // The call is told the exact size, not the larger real one, so success proves that the
    // reported size is enough.
    len = c.size;
    ASSERT_EQ(ccGenerateRandom(c.count, c.encoding, out.data(), &len), VXEC_OK);
    EXPECT_EQ(len, c.size);
    if (c.encoding == CC_ENC_RAW) {
      EXPECT_EQ(out[20], '\x7f') << "raw bytes get no NUL";
      continue;
    }
    // Reading up to the first NUL means the length check below fails both for a NUL that comes too
    // early and for a missing one.
    const std::string text(out.c_str());
    EXPECT_EQ(text.size() + 1, c.size);
    for (char ch : text) {
      if (c.encoding == CC_ENC_HEX) {
        EXPECT_TRUE(std::isdigit(ch) || (ch >= 'A' && ch <= 'F')) << text;
      } else if (c.encoding == CC_ENC_HEX_LOWER) {
        EXPECT_TRUE(std::isdigit(ch) || (ch >= 'a' && ch <= 'f')) << text;
      }
    }
    // 8 bytes split into groups of 3, 3 and 2, and the short last group must end in one '='.
    if (c.encoding == CC_ENC_BASE64) {
      EXPECT_EQ(text.back(), '=');
    }
  }
}

TEST(CcGenerateRandom, ShortBufferGivesTheSize) {
  char out[33];
  // 32 holds the digits of 16 bytes but not the NUL.
  size_t len = 32;
  EXPECT_EQ(ccGenerateRandom(16, CC_ENC_HEX, out, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 33u);
}

TEST(CcGenerateRandom, RefusesBadArguments) {
  char out[64];
  size_t len = sizeof out;
  EXPECT_EQ(ccGenerateRandom(0, CC_ENC_HEX, out, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccGenerateRandom(4, 0, out, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccGenerateRandom(4, CC_ENC_HEX, out, nullptr), VXEC_PARAMETER_NOT_SET);
  // len is 64 here, so the null buffer counts as a missing argument and not as a size query.
  EXPECT_EQ(ccGenerateRandom(4, CC_ENC_HEX, nullptr, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccGenerateRandom(4, 30, out, &len), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "invalid encoding [30]");
  /* A negative count is refused, not taken as a huge unsigned one. */
  EXPECT_EQ(ccGenerateRandom(-1, CC_ENC_HEX, out, &len), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(ccGenerateRandom(INT32_MIN, CC_ENC_RAW, out, &len), VXEC_INVALID_PARAMETER);
  // None of the refusals above may have touched the length.
  EXPECT_EQ(len, sizeof out);
}

TEST(CcGenerateRandom, CallsDoNotRepeatAndTheSeamFixesThem) {
  char a[33], b[33];
  size_t len = sizeof a;
  ASSERT_EQ(ccGenerateRandom(16, CC_ENC_HEX, a, &len), VXEC_OK);
  len = sizeof b;
  ASSERT_EQ(ccGenerateRandom(16, CC_ENC_HEX, b, &len), VXEC_OK);
  EXPECT_STRNE(a, b);
  {
    // The replacement source lasts until the end of this block; 4 bytes of 0xab must then read
    // "ABABABAB".
    nuvacor::ScopedRandomSource fixed([](uint8_t *out, size_t size) { std::memset(out, 0xab, size); });
    len = sizeof a;
    ASSERT_EQ(ccGenerateRandom(4, CC_ENC_HEX, a, &len), VXEC_OK);
    EXPECT_STREQ(a, "ABABABAB");
  }
  // With the block left, random bytes are back; 4 of them match the fixed text by chance once in
  // 2^32 runs.
  len = sizeof a;
  ASSERT_EQ(ccGenerateRandom(4, CC_ENC_HEX, a, &len), VXEC_OK);
  EXPECT_STRNE(a, "ABABABAB");
}

// Returns g^e mod m as text without its NUL, or an empty string on failure. The code goes to rc
// and the queried size, NUL included, to size; size stays unwritten if the query itself fails.
std::string remainder(const char *g, const char *e, const char *m, int32_t *rc = nullptr, size_t *size = nullptr) {
  size_t len = 0;
  int32_t code = ccGetRemainderFromGEM(g, e, m, nullptr, &len);
  std::string out;
  if (code == VXEC_OUT_OF_MEMORY) {
    if (size != nullptr) *size = len;
    out.assign(len, '\x7f');
    code = ccGetRemainderFromGEM(g, e, m, out.data(), &len);
    EXPECT_EQ(len, out.size());
    out.resize(len - 1);
  }
  if (rc != nullptr) *rc = code;
  return code == VXEC_OK ? out : std::string();
}

TEST(CcGetRemainderFromGEM, Examples) {
  struct Case {
    const char *g, *e, *m, *text;
  } cases[] = {
      {"2h", "Ah", "3E8h", "18h"},          /* 2^10 = 1024 = 24 mod 1000 */
      {"ABCh", "1h", "10000h", "0ABCh"},    /* an odd digit count gets a leading 0 */
      {"5h", "2h", "5h", "00h"},            /* zero */
      {"7h", "0h", "0Bh", "01h"},           /* exponent 0 */
      {"2h", "ah", "3e8h", "18h"},          /* lower-case digits */
      {"0x2h", "0A h", "3-E8h", "18h"},     /* other characters are skipped */
      {"-2h", "Ah", "3E8h", "18h"},         /* no sign in the hexadecimal form */
  };
  for (const auto &c : cases) EXPECT_EQ(remainder(c.g, c.e, c.m), c.text) << c.g << " " << c.e << " " << c.m;

  /* The key-agreement size: a 2048-bit group. */
  const std::string p = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD"
                        "3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE"
                        "9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F35620"
                        "8552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5"
                        "C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFFh";
  // A 2048-bit remainder is 256 bytes: 512 digits and the h make 513 characters, and the NUL makes
  // the queried size 514.
  size_t size = 0;
  const std::string y = remainder("2h", "1234567890ABCDEFh", p.c_str(), nullptr, &size);
  EXPECT_EQ(y.size(), 2 * 256 + 1u);
  EXPECT_EQ(size, y.size() + 1);
}

TEST(CcGetRemainderFromGEM, Failures) {
  int32_t rc = 0;
  remainder("2h", "Ah", "0h", &rc);
  EXPECT_EQ(rc, VXEC_GENERAL);
  EXPECT_STRNE(ccGetError(), " ");
  char out[8];
  size_t len = sizeof out;
  EXPECT_EQ(ccGetRemainderFromGEM(nullptr, "Ah", "3E8h", out, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccGetRemainderFromGEM("2h", "Ah", "3E8h", out, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccGetRemainderFromGEM("2h", "Ah", "3E8h", nullptr, &len), VXEC_PARAMETER_NOT_SET);
  // The result "18h" needs 4 bytes with its NUL, so 3 is one short and len is raised to 4.
  len = 3;
  EXPECT_EQ(ccGetRemainderFromGEM("2h", "Ah", "3E8h", out, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 4u);
}

}  // namespace
