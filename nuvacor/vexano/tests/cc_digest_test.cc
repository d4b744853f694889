/*
 * Checks message digests through four entry points: a C string, a memory block, a file, and a
 * handle that is initialised, updated and finished. Results are compared with published digests or
 * with one another. Callers share one size protocol: a null buffer with length 0 asks for the
 * size, which comes back in the length together with VXEC_OUT_OF_MEMORY, and a second call with a
 * buffer of that size writes the text. Since the length is both input and output, the tests set it
 * again wherever a call needs a different capacity.
 */
#include "cc_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using nuvacor_test::upper;

/* FIPS 180-4 and FIPS 202 digests of "abc" and of no bytes. */
struct KnownDigest {
  // Both digests are in lower-case hexadecimal; the upper-case form is derived with upper().
  const char *alg;
  const char *abc;
  const char *empty;
};
// Other tests refer to rows by index (0 is SHA-1, 2 is SHA-256, 6 is SHA3-256), so new algorithms
// belong at the end.
const KnownDigest kKnown[] = {
    {"SHA-1", "a9993e364706816aba3e25717850c26c9cd0d89d", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA-224", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
     "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {"SHA-256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA-384",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {"SHA-512",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"SHA3-224", "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf",
     "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
    {"SHA3-256", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532",
     "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {"SHA3-384",
     "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25",
     "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e058d5f004"},
    {"SHA3-512",
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0",
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
};

// Asks for the size, then hashes into a buffer of exactly that size. The size includes the closing
// NUL, which is cut off the result: 41 for SHA-1 in hexadecimal gives 40 characters. If the second
// call fails, the returned string is just the leftover buffer, so such callers must look at rc.
std::string stringHash(const char *data, const char *alg, int encoding, int32_t *rc = nullptr) {
  size_t len = 0;
  int32_t code = ccStringHash(data, alg, encoding, nullptr, &len);
  std::string out;
  if (code == VXEC_OUT_OF_MEMORY) {
    out.assign(len, '\x7f');
    code = ccStringHash(data, alg, encoding, out.data(), &len);
    if (code == VXEC_OK) {
      EXPECT_EQ(len, out.size()) << "a buffer of the size asked for is filled exactly";
      out.resize(len - 1);
    }
  }
  if (rc != nullptr) *rc = code;
  return out;
}

TEST(CcDigest, KnownAnswersOfAbcAndOfNothing) {
  for (const auto &k : kKnown) {
    EXPECT_EQ(stringHash("abc", k.alg, CC_ENC_HEX_LOWER), k.abc) << k.alg;
    EXPECT_EQ(stringHash("abc", k.alg, CC_ENC_HEX), upper(k.abc)) << k.alg;
    EXPECT_EQ(stringHash("", k.alg, CC_ENC_HEX_LOWER), k.empty) << k.alg;

    // SHA-512 is the longest digest here: 64 bytes make 128 hexadecimal digits, plus the NUL.
    char out[129];
    size_t len = sizeof out;
    ASSERT_EQ(ccMemoryHash("abc", 3, k.alg, CC_ENC_HEX_LOWER, out, &len), VXEC_OK);
    EXPECT_STREQ(out, k.abc);
    len = sizeof out;
    ASSERT_EQ(ccMemoryHash("", 0, k.alg, CC_ENC_HEX_LOWER, out, &len), VXEC_OK);
    EXPECT_STREQ(out, k.empty);
  }
}

TEST(CcDigest, NamesIgnoreCaseButNotSpelling) {
  EXPECT_EQ(stringHash("abc", "sha-1", CC_ENC_HEX_LOWER), kKnown[0].abc);
  EXPECT_EQ(stringHash("abc", "ShA3-256", CC_ENC_HEX_LOWER), kKnown[6].abc);
  // Only letter case is forgiven. A missing hyphen or a trailing blank makes the name unknown, and
  // the error repeats the name exactly as it was given.
  for (const char *name : {"SHA1", "SHA-256 ", "sha256", "md5"}) {
    int32_t rc = 0;
    stringHash("abc", name, CC_ENC_HEX, &rc);
    EXPECT_EQ(rc, VXEC_INVALID_PARAMETER) << name;
    EXPECT_EQ(ccGetError(), "Algorithm [" + std::string(name) + "] not found");
  }
}

TEST(CcDigest, SizesFollowTheBitLengthAndEncoding) {
  struct Row {
    const char *alg;
    // For the 20 bytes of SHA-1: 40 hexadecimal digits, 160 / 5 = 32 z-base-32 characters or 28
    // Base64 characters, each plus a NUL; the variant with lines adds one newline, giving 30. Raw
    // has no NUL and stays at 20. For SHA-512 the 88 Base64 characters take two lines, hence 88 +
    // 2 + 1 = 91.
    size_t sizes[6]; /* 20, 21, 22, 23, 24, 25 */
  } rows[] = {
      {"SHA-1", {41, 33, 30, 29, 20, 41}},
      {"SHA-256", {65, 53, 46, 45, 32, 65}},
      {"SHA-512", {129, 104, 91, 89, 64, 129}},
  };
  const int encodings[] = {20, 21, 22, 23, 24, 25};
  for (const auto &row : rows) {
    for (int i = 0; i < 6; ++i) {
      size_t len = 0;
      EXPECT_EQ(ccStringHash("x", row.alg, encodings[i], nullptr, &len), VXEC_OUT_OF_MEMORY);
      EXPECT_EQ(len, row.sizes[i]) << row.alg << " " << encodings[i];
    }
  }
  /* The box uid: z-base-32 of a SHA-1, 32 characters. */
  EXPECT_EQ(stringHash("https://p.example/:42", "SHA-1", CC_ENC_ZBASE32).size(), 32u);
  EXPECT_EQ(stringHash("abc", "SHA-1", CC_ENC_BASE64), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(stringHash("abc", "SHA-1", CC_ENC_BASE64_LINES), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\n");
}

TEST(CcDigest, ArgumentChecks) {
  char out[64];
  size_t len = 5;
  // A null buffer counts as a size query only with length 0; with 5 it is a missing argument.
  EXPECT_EQ(ccStringHash("abc", "SHA-1", CC_ENC_HEX, nullptr, &len), VXEC_PARAMETER_NOT_SET);
  len = sizeof out;
  // Null data is refused even for zero bytes, whereas "" with length 0 is a valid empty input.
  EXPECT_EQ(ccMemoryHash(nullptr, 0, "SHA-1", CC_ENC_HEX, out, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccStringHash("abc", nullptr, CC_ENC_HEX, out, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccStringHash("abc", "SHA-1", CC_ENC_HEX, out, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccStringHash("abc", "SHA-1", 19, out, &len), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "invalid encoding [19]");
  // 40 bytes hold the digits but not the NUL, so the call refuses and puts the full 41 into len.
  len = 40;
  EXPECT_EQ(ccStringHash("abc", "SHA-1", CC_ENC_HEX, out, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 41u);
}

// The size query knows every encoding, but each function writes only some of them. A caller can
// therefore get a size and still fail on the second call, so both return codes are checked.
TEST(CcDigest, EncodingsAFunctionDoesNotWriteFailAfterTheSizeQuery) {
  struct Case {
    const char *what;
    int encoding;
    int32_t rc;
  } cases[] = {
      {"string", CC_ENC_RAW, VXEC_GENERAL},    {"memory", CC_ENC_BASE64, VXEC_GENERAL},
      {"memory", CC_ENC_BASE64_LINES, VXEC_GENERAL}, {"memory", CC_ENC_RAW, VXEC_GENERAL},
      {"finish", CC_ENC_BASE64, VXEC_GENERAL},  {"finish", CC_ENC_RAW, VXEC_GENERAL},
  };
  for (const auto &c : cases) {
    const std::string what = c.what;
    // Filled beforehand to show that the failing call empties the buffer rather than leaving old
    // text a caller might take for a digest.
    char out[64] = "previous";
    size_t len = 0;
    int32_t query, rc;
    if (what == "string") {
      query = ccStringHash("abc", "SHA-1", c.encoding, nullptr, &len);
      rc = ccStringHash("abc", "SHA-1", c.encoding, out, &len);
    } else if (what == "memory") {
      query = ccMemoryHash("abc", 3, "SHA-1", c.encoding, nullptr, &len);
      rc = ccMemoryHash("abc", 3, "SHA-1", c.encoding, out, &len);
    } else {
      void *ctx = nullptr;
      ASSERT_EQ(ccHashInit("SHA-1", &ctx), VXEC_OK);
      query = ccHashFinish(ctx, c.encoding, nullptr, &len);
      rc = ccHashFinish(ctx, c.encoding, out, &len); /* releases the handle */
    }
    EXPECT_EQ(query, VXEC_OUT_OF_MEMORY) << what << " " << c.encoding;
    EXPECT_EQ(rc, c.rc) << what << " " << c.encoding;
    EXPECT_STREQ(ccGetError(), "invalid encoding");
    EXPECT_STREQ(out, "");
  }
}

TEST(CcDigest, IncrementalEqualsOneShotAndSurvivesARefusedFinish) {
  // Starts as a non-null value so that the next check proves a failed init stores null.
  void *ctx = reinterpret_cast<void *>(1);
  EXPECT_EQ(ccHashInit("SHA2-256", &ctx), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(ctx, nullptr);
  ASSERT_EQ(ccHashInit("SHA-256", &ctx), VXEC_OK);
  ASSERT_EQ(ccHashUpdate(ctx, "a", 1), VXEC_OK);
  ASSERT_EQ(ccHashUpdate(ctx, "", 0), VXEC_OK);
  ASSERT_EQ(ccHashUpdate(ctx, "bc", 2), VXEC_OK);
  // This refused update must not disturb the running digest; the final comparison with the digest
  // of "abc" would show it.
  EXPECT_EQ(ccHashUpdate(ctx, nullptr, 0), VXEC_PARAMETER_NOT_SET);
  char out[65];
  size_t len = sizeof out;
  // An unknown encoding number and a short buffer are both refused before the digest is completed,
  // so the handle stays usable. The short-buffer call also raises len from 10 to 65, which is
  // exactly the capacity the last finish needs.
  EXPECT_EQ(ccHashFinish(ctx, 30, out, &len), VXEC_INVALID_PARAMETER);
  len = 10;
  EXPECT_EQ(ccHashFinish(ctx, CC_ENC_HEX_LOWER, out, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 65u);
  ASSERT_EQ(ccHashFinish(ctx, CC_ENC_HEX_LOWER, out, &len), VXEC_OK);
  EXPECT_STREQ(out, kKnown[2].abc);
  EXPECT_EQ(len, 65u);
}

TEST(CcDigest, AHandleThatIsNeverFinishedCanBeReleased) {
  void *ctx = nullptr;
  ASSERT_EQ(ccHashInit("SHA3-512", &ctx), VXEC_OK);
  ASSERT_EQ(ccHashUpdate(ctx, "abc", 3), VXEC_OK);
  // Taking the returned null back into ctx keeps the caller from holding a released handle.
  ctx = ccHashFree(ctx); /* the leak checker of the sanitised build watches this */
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(ccHashFree(nullptr), nullptr);
}

TEST(CcFileHash, DigestsTheWholeFileAndNamesAMissingOne) {
  nuvacor_test::ScratchDir dir;
  const std::string path = dir.file("data.bin");
  std::string content(300000, '\0');
  // Adding i / 256 makes neighbouring 256-byte blocks differ: byte 0 is 0 and byte 256 is 1.
  // Without it, every block would be the same, and skipping one and reading another twice would go
  // unnoticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 256);
  nuvacor_test::writeFile(path, content);

  char fromFile[41], fromMemory[41];
  size_t len = sizeof fromFile;
  ASSERT_EQ(ccFileHash(path.c_str(), "SHA-1", CC_ENC_HEX, fromFile, &len), VXEC_OK);
  len = sizeof fromMemory;
  ASSERT_EQ(ccMemoryHash(content.data(), content.size(), "SHA-1", CC_ENC_HEX, fromMemory, &len), VXEC_OK);
  EXPECT_STREQ(fromFile, fromMemory);

  nuvacor_test::writeFile(path, "abc");
  len = sizeof fromFile;
  ASSERT_EQ(ccFileHash(path.c_str(), "SHA-1", CC_ENC_HEX_LOWER, fromFile, &len), VXEC_OK);
  EXPECT_STREQ(fromFile, kKnown[0].abc);

  const std::string missing = dir.file("missing.bin");
  len = sizeof fromFile;
  EXPECT_EQ(ccFileHash(missing.c_str(), "SHA-1", CC_ENC_HEX, fromFile, &len), VXEC_CANT_OPEN_FILE);
  EXPECT_NE(std::string(ccGetError()).find(missing), std::string::npos) << ccGetError();
  // The buffer still held the digest from the call before, so the empty text shows it was cleared.
  EXPECT_STREQ(fromFile, "");

  char wide[64];
  len = sizeof wide;
  // The file exists here, yet the code is VXEC_CANT_OPEN_FILE, where ccMemoryHash answers
  // VXEC_GENERAL for the same encoding. Only the error text tells this case from a missing file.
  EXPECT_EQ(ccFileHash(path.c_str(), "SHA-1", CC_ENC_BASE64, wide, &len), VXEC_CANT_OPEN_FILE);
  EXPECT_STREQ(ccGetError(), "invalid encoding");
}

}  // namespace
