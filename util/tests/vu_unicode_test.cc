#include "vu_unicode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <unicode/ucnv.h>

#include "vu_memory.h"

namespace {

using vu::FreeDeleter;

const auto take = vu::takeText;

const char kComposed[] = "\xc3\xa9";     /* é as one code point */
const char kDecomposed[] = "e\xcc\x81";  /* e + combining acute accent */

TEST(Normalisation, RoundTripsBetweenNfcAndNfd) {
  EXPECT_EQ(take(vuStrToNfd(kComposed)), kDecomposed);
  EXPECT_EQ(take(vuStrFromNfd(kDecomposed)), kComposed);
  EXPECT_EQ(take(vuStrToNfd(kDecomposed)), kDecomposed);
  EXPECT_EQ(take(vuStrFromNfd("caf\xc3\xa9/plain.txt")), "caf\xc3\xa9/plain.txt");
  EXPECT_EQ(take(vuStrToNfd("")), "");
  EXPECT_EQ(take(vuStrFromNfd("")), "");
  EXPECT_EQ(take(vuStrToNfd(nullptr)), std::nullopt);
}

TEST(Normalisation, ModesAndTheirErrors) {
  EXPECT_EQ(take(vuUtf8CaseNormalize(kDecomposed, VU_NORM_NFC, VU_CASE_UPPER)), "\xc3\x89");
  EXPECT_EQ(take(vuUtf8CaseNormalize("AbC", VU_NORM_NONE, VU_CASE_LOWER)), "abc");
  EXPECT_EQ(take(vuUtf8CaseNormalize("x", 3, VU_CASE_NONE)), std::nullopt);
  EXPECT_STREQ(vuLastError(), "invalid normMode");
  EXPECT_EQ(take(vuUtf8CaseNormalize("x", VU_NORM_NONE, 5)), std::nullopt);
  EXPECT_STREQ(vuLastError(), "casemode was invalid or failed");
}

/* The string forms, ASCII taken as it is without a conversion. */
TEST(Normalisation, NormalFormsOfNames) {
  EXPECT_EQ(vu::nfcOf(kDecomposed), kComposed);
  EXPECT_EQ(vu::nfdOf(kComposed), kDecomposed);
  EXPECT_EQ(vu::nfcOf("caf" + std::string(kDecomposed) + "/x.txt"), "caf" + std::string(kComposed) + "/x.txt");
  for (const char *ascii : {"", "plain name.txt"}) {
    EXPECT_EQ(vu::nfcOf(ascii), ascii);
    EXPECT_EQ(vu::nfdOf(ascii), ascii);
  }
  EXPECT_TRUE(vu::isAscii("plain name.txt"));
  EXPECT_TRUE(vu::isAscii(""));
  EXPECT_FALSE(vu::isAscii(kDecomposed));
  EXPECT_FALSE(vu::isAscii("\x80"));
}

/* The reader takes the shortest form of every code point up to U+10FFFF and
 * nothing else: each sequence at its first byte, and at the end of a text. */
TEST(Utf8Reader, TakesWellFormedSequencesOnly) {
  struct Case {
    const char *bytes;
    size_t length; /* 0: none there */
    uint32_t cp;
  } cases[] = {
      {"a", 1, 0x61},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},                 /* a stray continuation byte */
      {"\xc0\x80", 0, 0},            /* overlong forms */
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},        /* a surrogate */
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},    /* beyond U+10FFFF */
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xc3", 0, 0},                 /* cut short */
      {"\xe2\x82", 0, 0},
      {"\xf0\x90\x80", 0, 0},
      {"\xc3\x28", 0, 0},             /* no continuation byte */
      {"\xe2\x28\xac", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const std::string text = c.bytes;
    uint32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(vu::utf8At(text, 0, &cp), c.length);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp);
    }
    EXPECT_EQ(vu::wellFormedUtf8(text), c.length == text.size());
    /* The same after other text: the end of the text is the end of the sequence. */
    const std::string after = "ab" + text;
    EXPECT_EQ(vu::utf8At(after, 2, &cp), c.length);
    EXPECT_EQ(vu::wellFormedUtf8(after), c.length == text.size());
  }
  EXPECT_TRUE(vu::wellFormedUtf8(""));
  EXPECT_TRUE(vu::wellFormedUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
}

/* A converter of our own works like the one each conversion opens: UTF-8 to
 * UTF-16 and back without loss. */
TEST(Utf16, ConverterOfOurOwnConvertsBothWays) {
  std::unique_ptr<UConverter, void (*)(UConverter *)> conv(getConverter(), ucnv_close);
  ASSERT_NE(conv, nullptr);
  UErrorCode err = U_ZERO_ERROR;
  EXPECT_STREQ(ucnv_getName(conv.get(), &err), "UTF-8");
  EXPECT_TRUE(U_SUCCESS(err));
  const char text[] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  std::unique_ptr<char16_t, FreeDeleter> units(convToUni(conv.get(), text, -1));
  ASSERT_NE(units, nullptr);
  EXPECT_EQ(std::u16string(units.get()), u"caf\u00e9 \U0001F600");
  /* The same converter serves the way back, and a byte length may stop early. */
  EXPECT_EQ(take(convToStr(conv.get(), units.get(), -1)), text);
  EXPECT_EQ(take(convToStr(conv.get(), units.get(), 6)), "caf");
}

TEST(CaseMapping, FullMappingWithoutLanguageRules) {
  struct Case {
    const char *in;
    bool upper;
    const char *expected;
  } cases[] = {
      {"stra\xc3\x9f" "e", true, "STRASSE"},
      {"\xc4\xb0", false, "i\xcc\x87"}, /* İ grows from two bytes to three */
      {"I", false, "i"},                /* never the Turkish dotless i */
      {"", true, ""},
      {"\xc3\x84pfel", false, "\xc3\xa4pfel"},
  };
  for (const auto &c : cases) EXPECT_EQ(take(utf8SwitchCase(c.in, c.upper)), c.expected) << c.in;
  EXPECT_EQ(take(utf8SwitchCase(nullptr, true)), std::nullopt);
}

TEST(Utf16, ConversionsAndByteLengths) {
  std::unique_ptr<char16_t, FreeDeleter> units(vuStrToUtf16("a\xc3\xa9"));
  ASSERT_NE(units, nullptr);
  EXPECT_EQ(units.get()[0], u'a');
  EXPECT_EQ(units.get()[1], u'\u00e9');
  EXPECT_EQ(units.get()[2], 0);

  EXPECT_EQ(take(vuStrFromUtf16(units.get())), "a\xc3\xa9");
  EXPECT_EQ(take(vuStrFromNUtf16(units.get(), 6)), "a\xc3\xa9"); /* terminator included */
  EXPECT_EQ(take(vuStrFromNUtf16(units.get(), 4)), "a\xc3\xa9");
  EXPECT_EQ(take(vuStrFromNUtf16(units.get(), 3)), "a"); /* half a unit dropped */
  EXPECT_EQ(take(vuStrFromNUtf16(units.get(), 1)), "");
  EXPECT_EQ(take(vuStrFromUtf16(nullptr)), std::nullopt);

  std::unique_ptr<char16_t, FreeDeleter> prefix(vuStrNToUtf16("abc", 2));
  EXPECT_EQ(take(uniToChar(prefix.get())), "ab");

  std::unique_ptr<char16_t, FreeDeleter> upper(uniSwitchCase(units.get(), true));
  EXPECT_EQ(take(uniToChar(upper.get())), "A\xc3\x89");
}

}  // namespace
