/*
 * Checks the conversion between bytes and text in hexadecimal, z-base-32 and Base64, together with
 * the functions that compute buffer sizes. The helpers encodeBytes and decodeBytes make the call
 * twice, first with a null buffer and length 0 to learn the size and then with a buffer of that
 * size, and most content checks go through them. An encoded size is exact and counts the closing
 * NUL, while a decoded size is an upper bound that the real call replaces with the true count.
 */
#include "cc_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The order is that of the numbers 20 to 25 and so of the columns in the size table below; moving
// an entry would compare the wrong column.
const int kAllEncodings[] = {CC_ENC_HEX, CC_ENC_ZBASE32, CC_ENC_BASE64_LINES, CC_ENC_BASE64, CC_ENC_RAW,
                             CC_ENC_HEX_LOWER};
// Raw is left out because it has a size but the encode and decode calls refuse it.
const int kTextEncodings[] = {CC_ENC_HEX, CC_ENC_ZBASE32, CC_ENC_BASE64_LINES, CC_ENC_BASE64, CC_ENC_HEX_LOWER};

/* Encodes with the size query first, as callers do. */
std::string encodeBytes(const std::string &bytes, int encoding, int32_t *rc = nullptr) {
  size_t len = 0;
  int32_t code = ccEncodeBytes(bytes.data(), bytes.size(), encoding, nullptr, &len);
  std::string out;
  if (code == VXEC_OUT_OF_MEMORY) {
    // The filler is not NUL, so the check of the last byte proves that the encoder wrote the
    // terminator itself.
    out.assign(len, '\x7f');
    code = ccEncodeBytes(bytes.data(), bytes.size(), encoding, out.data(), &len);
    if (code == VXEC_OK) {
      EXPECT_EQ(out[len - 1], '\0');
      out.resize(len - 1);
    }
  }
  if (rc != nullptr) *rc = code;
  return code == VXEC_OK ? out : std::string();
}

// Decoded bytes carry no NUL, so the result is cut to the returned count and not to one less. That
// count can be below the buffer size, as with padded Base64.
std::string decodeBytes(const std::string &text, int encoding, int32_t *rc = nullptr) {
  size_t len = 0;
  int32_t code = ccDecodeBytes(text.c_str(), encoding, nullptr, &len);
  std::string out;
  if (code == VXEC_OUT_OF_MEMORY) {
    out.assign(len, '\0');
    code = ccDecodeBytes(text.c_str(), encoding, out.data(), &len);
    if (code == VXEC_OK) out.resize(len);
  }
  if (rc != nullptr) *rc = code;
  return code == VXEC_OK ? out : std::string();
}

TEST(CcEncodedSize, FollowsTheTableForEveryEncoding) {
  struct Row {
    size_t n;
    // For 55 bytes: 110 hexadecimal digits, 440 / 5 = 88 z-base-32 characters, and 19 groups of 4
    // = 76 Base64 characters, each plus a NUL. With lines, 76 characters need two newlines, so 76
    // + 2 + 1 = 79. Empty input gets no newline, only the NUL.
    size_t sizes[6]; /* 20, 21, 22, 23, 24, 25 */
  } rows[] = {
      {0, {1, 1, 1, 1, 0, 1}},           {1, {3, 3, 6, 5, 1, 3}},
      {2, {5, 5, 6, 5, 2, 5}},           {3, {7, 6, 6, 5, 3, 7}},
      {5, {11, 9, 10, 9, 5, 11}},        {16, {33, 27, 26, 25, 16, 33}},
      {20, {41, 33, 30, 29, 20, 41}},    {32, {65, 53, 46, 45, 32, 65}},
      {54, {109, 88, 74, 73, 54, 109}},  {55, {111, 89, 79, 77, 55, 111}},
  };
  for (const auto &row : rows) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(ccEncodedSize(row.n, kAllEncodings[i]), row.sizes[i])
          << row.n << " bytes, encoding " << kAllEncodings[i];
      // Zero bytes are skipped because ccEncodeBytes refuses them, and raw because it cannot be
      // written as text.
      if (row.n > 0 && kAllEncodings[i] != CC_ENC_RAW) {
        /* The formula is the exact text size of real data. */
        std::string bytes(row.n, '\xa5');
        EXPECT_EQ(encodeBytes(bytes, kAllEncodings[i]).size() + 1, row.sizes[i]);
      }
    }
  }
}

TEST(CcEncodedSize, RefusesUnknownEncodingsWithText) {
  // 0 is also the proper size of zero raw bytes, so the error text is what identifies a refusal.
  EXPECT_EQ(ccEncodedSize(10, 30), 0u);
  EXPECT_STREQ(ccGetError(), "invalid encoding [30]");
  EXPECT_EQ(ccDecodedSize(10, 19), 0u);
  EXPECT_STREQ(ccGetError(), "invalid encoding [19]");
  /* A size that does not fit saturates instead of wrapping. */
  EXPECT_EQ(ccEncodedSize(SIZE_MAX / 2, CC_ENC_HEX), SIZE_MAX);
}

// Hexadecimal rounds up, so 7 digits give 4. The others round down: 26 z-base-32 characters give
// 26 * 5 / 8 = 16. Base64 counts padding and newlines as if they were digits: 73 characters give
// 73 * 3 / 4 = 54.
TEST(CcDecodedSize, IsTheBoundOfTheTable) {
  struct Row {
    size_t n;
    int encoding;
    size_t bound;
  } rows[] = {
      {0, CC_ENC_HEX, 0},   {7, CC_ENC_HEX, 4},     {8, CC_ENC_HEX_LOWER, 4}, {26, CC_ENC_ZBASE32, 16},
      {32, CC_ENC_ZBASE32, 20}, {24, CC_ENC_BASE64, 18}, {73, CC_ENC_BASE64_LINES, 54}, {9, CC_ENC_RAW, 9},
  };
  for (const auto &row : rows) EXPECT_EQ(ccDecodedSize(row.n, row.encoding), row.bound) << row.n;
}

// In z-base-32 the last group is filled with zero bits: 0xff splits into 11111 and 111 + 00,
// values 31 and 28, which are written "9" and "h". The single NUL byte is built with a count
// because a plain literal would end before it.
TEST(CcEncode, KnownTexts) {
  struct Case {
    std::string bytes;
    int encoding;
    std::string text;
  } cases[] = {
      {"abc", CC_ENC_HEX, "616263"},
      {"abc", CC_ENC_HEX_LOWER, "616263"},
      {"abc", CC_ENC_ZBASE32, "cftgg"},
      {"abc", CC_ENC_BASE64, "YWJj"},
      {"abc", CC_ENC_BASE64_LINES, "YWJj\n"},
      {std::string(1, '\0'), CC_ENC_ZBASE32, "yy"},
      {std::string(1, '\xff'), CC_ENC_ZBASE32, "9h"},
      {"\xab\xcd", CC_ENC_HEX, "ABCD"},
      {"\xab\xcd", CC_ENC_HEX_LOWER, "abcd"},
      /* RFC 4648, section 10. */
      {"f", CC_ENC_BASE64, "Zg=="},
      {"fo", CC_ENC_BASE64, "Zm8="},
      {"foo", CC_ENC_BASE64, "Zm9v"},
      {"foob", CC_ENC_BASE64, "Zm9vYg=="},
      {"fooba", CC_ENC_BASE64, "Zm9vYmE="},
      {"foobar", CC_ENC_BASE64, "Zm9vYmFy"},
      {"foobar", CC_ENC_HEX, "666F6F626172"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(encodeBytes(c.bytes, c.encoding), c.text) << c.text;
    // Each text is also decoded, so every row tests both directions.
    EXPECT_EQ(decodeBytes(c.text, c.encoding), c.bytes) << c.text;
  }
}

// 72 characters hold 72 / 4 * 3 = 54 bytes, so 54 bytes fill one line exactly and the 55th starts
// a second. The last line ends with a newline too: 76 + 2 = 78.
TEST(CcEncode, Base64LinesBreakAfter72Characters) {
  const std::string oneLine = encodeBytes(std::string(54, 'x'), CC_ENC_BASE64_LINES);
  ASSERT_EQ(oneLine.size(), 73u);
  EXPECT_EQ(oneLine.find('\n'), 72u);
  const std::string twoLines = encodeBytes(std::string(55, 'x'), CC_ENC_BASE64_LINES);
  ASSERT_EQ(twoLines.size(), 78u);
  EXPECT_EQ(twoLines[72], '\n');
  EXPECT_EQ(twoLines.back(), '\n');
  EXPECT_EQ(decodeBytes(twoLines, CC_ENC_BASE64_LINES), std::string(55, 'x'));
}

// ccEncodeString accepts empty text, although ccEncodeBytes refuses zero bytes. One byte is
// enough, for the NUL alone.
TEST(CcEncodeString, EmptyTextGivesEmptyTextInEveryTextEncoding) {
  for (int encoding : kTextEncodings) {
    char out[1] = {'x'};
    size_t len = sizeof out;
    EXPECT_EQ(ccEncodeString("", encoding, out, &len), VXEC_OK) << encoding;
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(len, 1u);
  }
}

TEST(CcEncode, RefusesMissingArgumentsAndBadEncodings) {
  char out[16];
  size_t len = sizeof out;
  EXPECT_EQ(ccEncodeBytes("a", 0, CC_ENC_HEX, out, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccEncodeBytes(nullptr, 1, CC_ENC_HEX, out, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccEncodeBytes("a", 1, CC_ENC_HEX, out, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccEncodeBytes("a", 1, CC_ENC_HEX, nullptr, &len), VXEC_PARAMETER_NOT_SET);
  // ccEncodeString treats encoding 0 as a missing argument, while ccEncodeBytes just below calls
  // it invalid.
  EXPECT_EQ(ccEncodeString("a", 0, out, &len), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(ccEncodeBytes("a", 1, 0, out, &len), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(ccEncodeBytes("a", 1, 26, out, &len), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "invalid encoding [26]");
}

TEST(CcEncode, RawIsNoTextEncoding) {
  size_t len = 0;
  // The query answers 3, without room for a NUL, even though the real call then refuses the
  // encoding.
  EXPECT_EQ(ccEncodeBytes("abc", 3, CC_ENC_RAW, nullptr, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 3u);
  char out[8];
  len = sizeof out;
  EXPECT_EQ(ccEncodeBytes("abc", 3, CC_ENC_RAW, out, &len), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "Encode error: invalid encoding");
  len = sizeof out;
  EXPECT_EQ(ccDecodeBytes("abc", CC_ENC_RAW, out, &len), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), "Decode error: invalid encoding");
}

TEST(CcEncode, SizeQueryAnswers68AndTheSize) {
  size_t len = 0;
  EXPECT_EQ(ccEncodeString("abc", CC_ENC_ZBASE32, nullptr, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 6u);
  // A size query leaves no error text, although its code is not VXEC_OK.
  EXPECT_STREQ(ccGetError(), " ");
  char out[6];
  // One byte short of "cftgg" and its NUL. The refusal stores 6 in len, which the next call uses
  // as its capacity.
  len = 5;
  EXPECT_EQ(ccEncodeString("abc", CC_ENC_ZBASE32, out, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(ccEncodeString("abc", CC_ENC_ZBASE32, out, &len), VXEC_OK);
  EXPECT_STREQ(out, "cftgg");
  EXPECT_EQ(len, 6u);
}

// Decoding is lenient, unlike the key and IV check of the ciphers: a lone last digit is dropped,
// so "414" gives only "A". Hexadecimal takes either case, but z-base-32 only lower case, so all of
// "CFTGG" is skipped.
TEST(CcDecode, SkipsForeignCharactersAndDropsLoneDigits) {
  EXPECT_EQ(decodeBytes("4142", CC_ENC_HEX), "AB");
  EXPECT_EQ(decodeBytes("41 42", CC_ENC_HEX), "AB");
  EXPECT_EQ(decodeBytes("414", CC_ENC_HEX), "A");
  EXPECT_EQ(decodeBytes("4a4B", CC_ENC_HEX), "JK");
  EXPECT_EQ(decodeBytes("CFTGG", CC_ENC_ZBASE32), "");
  EXPECT_EQ(decodeBytes("cftgg", CC_ENC_ZBASE32), "abc");
  EXPECT_EQ(decodeBytes("Zm9v\nYmFy", CC_ENC_BASE64), "foobar");
}

TEST(CcDecodeNBytes, TextShorterThanInLenIs77WithoutText) {
  char out[8];
  size_t len = sizeof out;
  EXPECT_EQ(ccDecodeNBytes("4142", 6, CC_ENC_HEX, out, &len), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(ccGetError(), " ");
  len = sizeof out;
  // Only the first 4 characters are read, so "43" is ignored although the text goes on.
  EXPECT_EQ(ccDecodeNBytes("414243", 4, CC_ENC_HEX, out, &len), VXEC_OK);
  EXPECT_EQ(std::string(out, len), "AB");
}

TEST(CcDecodeBytes, Base64AnswersTheBoundAndReturnsTheTrueCount) {
  const std::string text = encodeBytes(std::string(16, '\x5a'), CC_ENC_BASE64);
  // 16 bytes make 6 groups of 4 characters, the last padded with "==". The bound counts that
  // padding, hence 18 first and 16 after decoding.
  ASSERT_EQ(text.size(), 24u);
  ASSERT_EQ(text.substr(22), "==");
  size_t len = 0;
  EXPECT_EQ(ccDecodeBytes(text.c_str(), CC_ENC_BASE64, nullptr, &len), VXEC_OUT_OF_MEMORY);
  EXPECT_EQ(len, 18u);
  std::vector<char> out(len);
  EXPECT_EQ(ccDecodeBytes(text.c_str(), CC_ENC_BASE64, out.data(), &len), VXEC_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(ccDecodeBytes(nullptr, CC_ENC_BASE64, out.data(), &len), VXEC_PARAMETER_NOT_SET);
}

TEST(CcDecodeString, EndsAtTheFirstDecodedNul) {
  char out[16];
  size_t len = 0;
  EXPECT_EQ(ccDecodeString("41004200", CC_ENC_HEX, nullptr, &len), VXEC_OUT_OF_MEMORY);
  // Four decoded bytes plus a NUL. The real call then stops at the 00 after 41 and reports 2, for
  // "A" and its NUL.
  EXPECT_EQ(len, 5u);
  len = sizeof out;
  EXPECT_EQ(ccDecodeString("41004200", CC_ENC_HEX, out, &len), VXEC_OK);
  EXPECT_STREQ(out, "A");
  EXPECT_EQ(len, 2u);
}

TEST(CcEncode, RoundTripsInEveryTextEncoding) {
  std::string bytes;
  // Steps of 7 reach every remainder of division by 3 and by 5, so each way a Base64 or z-base-32
  // group can be left incomplete occurs.
  for (int n = 1; n < 200; n += 7) {
    bytes.assign(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i * 53 + n);
    for (int encoding : kTextEncodings) {
      const std::string text = encodeBytes(bytes, encoding);
      EXPECT_EQ(text.size() + 1, ccEncodedSize(bytes.size(), encoding));
      EXPECT_EQ(decodeBytes(text, encoding), bytes) << "encoding " << encoding << ", " << n << " bytes";
    }
  }
}

}  // namespace
