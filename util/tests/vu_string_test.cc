/*
 * Pins down the behaviour of the C text functions: the growable vuString behind an opaque handle,
 * and the free functions that copy, compare, search, trim, replace, change case and parse. Return
 * values are checked together with what comes back on the side: status codes, end pointers,
 * lengths and the text of vuLastError. Newly allocated results mostly go through take, which frees
 * them and yields an optional, so NULL and the empty text stay distinct. For the handle itself,
 * record looks behind it at the capacity, which is how growth and reset are checked.
 */
#include "vu_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "vu_memory.h"
#include "vu_string_record.h"

namespace {

using Text = vu::UniqueText;

// Turns NULL into nullopt, because constructing a std::string from NULL is undefined and mapping
// it to "" would hide the difference the tests look for.
std::optional<std::string> str(const char *p) {
  if (p == nullptr) return std::nullopt;
  return std::string(p);
}

/* Takes ownership of a new text and gives its value. */
std::optional<std::string> take(char *p) {
  // The result is built before owned is destroyed, so the value has been copied by the time the
  // buffer is released.
  Text owned(p);
  return str(p);
}

// Reads the handle as the record it points to. Its len is the allocated size including the
// terminator, not the length of the text: an empty string has len 1.
const String *record(vuString s) { return reinterpret_cast<const String *>(s); }

TEST(GrowableString, ConstructionSizesAndRefusals) {
  vuString s = vuStringNew(nullptr);
  EXPECT_EQ(s, nullptr);
  EXPECT_STREQ(vuLastError(), "Ignoring bogus invocation with NULL instr and 0 size");

  s = vuStringNew("");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(vuStringGetCString(s), "");
  EXPECT_EQ(record(s)->len, 1u);
  s = vuStringFree(s, false);

  // Three bytes are taken and one is added for the terminator, which gives a capacity of 4.
  s = vuStringNewn("abcdef", 3);
  EXPECT_STREQ(vuStringGetCString(s), "abc");
  EXPECT_EQ(record(s)->len, 4u);
  vuStringFree(s, false);

  // A missing text with a size is accepted, unlike a missing text alone: it reserves that many
  // bytes and starts out empty.
  s = vuStringNewn(nullptr, 10);
  EXPECT_STREQ(vuStringGetCString(s), "");
  EXPECT_EQ(record(s)->len, 10u);
  vuStringFree(s, false);

  // The formatted text needs 5 bytes and a terminator; twice those 6 gives the capacity of 12.
  s = vuStringNewf("%s-%d", "ab", 12);
  EXPECT_STREQ(vuStringGetCString(s), "ab-12");
  EXPECT_EQ(record(s)->len, 12u);
  vuStringFree(s, false);

  EXPECT_EQ(vuStringNewf(nullptr), nullptr);
  EXPECT_STREQ(vuLastError(), "Ignoring bogus null format");
}

TEST(GrowableString, GrowsToTwiceWhatIsNeeded) {
  // The requested size may exceed the text. The 10 digits and their terminator need only 11 bytes,
  // so the 12 asked for become the capacity.
  vuString s = vuStringNewn("0123456789", 12);
  ASSERT_EQ(record(s)->len, 12u);
  EXPECT_EQ(vuStringAppend(s, "abcde"), VXEC_OK);
  // The joined text needs 10 + 5 + 1 = 16 bytes, more than the 12 at hand, so the buffer grows to
  // 2 * 16 = 32.
  EXPECT_EQ(record(s)->len, 32u);
  EXPECT_EQ(vuStringLen(s, nullptr), 15u);
  EXPECT_STREQ(vuStringGetCString(s), "0123456789abcde");
  vuStringFree(s, false);
}

TEST(GrowableString, AppendsAndResets) {
  vuString s = vuStringNew("x");
  EXPECT_EQ(vuStringAppendn(s, "abcdef", 2), VXEC_OK);
  // The largest vusize stands for "up to the terminator", so both bytes are appended.
  EXPECT_EQ(vuStringAppendn(s, "yz", static_cast<vusize>(-1)), VXEC_OK);
  EXPECT_EQ(vuStringAppendf(s, "%d", 42), VXEC_OK);
  // Formatting to nothing is a success that leaves the text as it was, not an error.
  EXPECT_EQ(vuStringAppendf(s, "%s", ""), VXEC_OK);
  EXPECT_STREQ(vuStringGetCString(s), "xabyz42");

  EXPECT_EQ(vuStringAppend(s, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuStringAppendn(s, nullptr, 1), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuStringAppendf(s, nullptr), VXEC_PARAMETER_NOT_SET);

  int32_t code = -1;
  EXPECT_TRUE(vuStringEndsWith(s, "42", &code));
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_TRUE(vuStringEndsWith(s, "", &code));
  // A suffix longer than the text is an ordinary "no" with VXEC_OK; only the NULL suffix below
  // reports an error through the code.
  EXPECT_FALSE(vuStringEndsWith(s, "longer than the text", &code));
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_FALSE(vuStringEndsWith(s, nullptr, &code));
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);

  // Reset empties the text but keeps the buffer, so the capacity noted here must still be there
  // afterwards.
  const vusize capacity = record(s)->len;
  EXPECT_EQ(vuStringReset(s), VXEC_OK);
  EXPECT_EQ(vuStringLen(s, nullptr), 0u);
  EXPECT_EQ(record(s)->len, capacity);
  vuStringFree(s, false);
}

TEST(GrowableString, InvalidHandlesAreRefusedAndNeverRead) {
  // Address 1 is not NULL but cannot be read either, so a function that looked into the record
  // before testing the pointer value would crash here. NULL and such a handle get different codes.
  auto *bogus = reinterpret_cast<vuString>(1);
  int32_t code = 0;
  EXPECT_EQ(vuStringLen(bogus, &code), 0u);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuStringLen(nullptr, &code), 0u);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuStringAppend(bogus, "a"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuStringAppend(nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuStringReset(bogus), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuStringGetCString(bogus), nullptr);
  EXPECT_EQ(vuStringFree(bogus, false), nullptr);

  // This record can be read, but its type value is not that of a string, so here the refusal has
  // to come from the type check and not from the address.
  struct {
    vu_uint type = 2305;
  } otherRecord;
  EXPECT_EQ(vuStringAppend(reinterpret_cast<vuString>(&otherRecord), "a"), VXEC_INVALID_PARAMETER);
}

TEST(GrowableString, FreeCanHandTheBufferOver) {
  vuString s = vuStringNew("kept");
  // The pointer is fetched while the handle is still valid. Freeing with true releases the string
  // but leaves the buffer to the caller, so buffer is its one owner from then on; with false it
  // would be released twice.
  Text buffer(const_cast<char *>(vuStringGetCString(s)));
  EXPECT_EQ(vuStringFree(s, true), nullptr);
  EXPECT_STREQ(buffer.get(), "kept");
}

TEST(GrowableString, UriEncodingEscapesAllButUnreserved) {
  vuString s = vuStringNew("");
  // Escapes use lower-case hex and work byte by byte: the blank becomes %20, the slash %2f, and
  // the two UTF-8 bytes of one letter become %c3%bc. The tilde is unreserved and stays.
  EXPECT_EQ(vuStringAppendUriEncoded(s, "a b/\xc3\xbc~"), VXEC_OK);
  EXPECT_STREQ(vuStringGetCString(s), "a%20b%2f%c3%bc~");
  vuStringReset(s);
  // The buffer form goes by the given length, so the zero byte inside the six does not end the
  // input but is written as %00.
  EXPECT_EQ(vuBufferAppendUriEncoded(s, "A\0z-._", 6), VXEC_OK);
  EXPECT_STREQ(vuStringGetCString(s), "A%00z-._");
  EXPECT_EQ(vuStringAppendUriEncoded(s, nullptr), VXEC_PARAMETER_NOT_SET);
  vuStringFree(s, false);
}

TEST(Duplication, CopiesAndFormats) {
  EXPECT_EQ(take(vuStrDup(nullptr)), std::nullopt);
  EXPECT_EQ(take(vuStrDup("abc")), "abc");
  EXPECT_EQ(take(vuStrNDup("abcdef", 2)), "ab");
  // The count is an upper limit; copying still ends at the terminator.
  EXPECT_EQ(take(vuStrNDup("ab", 20)), "ab");
  EXPECT_EQ(vuStrLen(nullptr), 0u);
  EXPECT_EQ(take(vuDupPrintf("%s=%d", "x", 3)), "x=3");
  // A format that yields no characters gives NULL, not an empty text, so callers cannot tell it
  // from a missing format by the result.
  EXPECT_EQ(take(vuDupPrintf("%s", "")), std::nullopt);
  EXPECT_EQ(take(vuDupPrintf(nullptr)), std::nullopt);
  // The argument is a literal and take frees the result, so the slashes have to be changed in a
  // new copy.
  EXPECT_EQ(take(fixPath("a\\b\\c")), "a/b/c");
}

TEST(Comparison, NullsEmptinessAndCase) {
  // NULL sorts before every text, even the empty one, and equals only NULL. Results are exactly
  // -1, 0 or 1, so they can be compared with these constants.
  EXPECT_EQ(vuStrCmp(nullptr, ""), -1);
  EXPECT_EQ(vuStrCmp("", nullptr), 1);
  EXPECT_EQ(vuStrCmp(nullptr, nullptr), 0);
  EXPECT_EQ(vuStrCmp("b", "a"), 1);
  EXPECT_EQ(vuStrCaseCmp("ABC", "abd"), -1);
  EXPECT_EQ(vuStrCaseCmp("ABC", "abc"), 0);
  EXPECT_TRUE(vuStrEquals(nullptr, nullptr));
  EXPECT_FALSE(vuStrEquals(nullptr, ""));
  EXPECT_TRUE(vuStrCaseEquals("MiXed", "mixed"));

  // This is a prefix test: the length bounds the first text, and the second must fit into that
  // part. "ab" starts "abc", the first 3 bytes, but "abc" does not fit into "ab", the first 2.
  EXPECT_TRUE(vuStrNEquals("abcdef", 3, "ab"));
  EXPECT_FALSE(vuStrNEquals("abcdef", 2, "abc"));
  // With a length of 0 a NULL second text counts as a match, while a NULL first text with a length
  // does not.
  EXPECT_TRUE(vuStrNEquals("abc", 0, nullptr));
  EXPECT_FALSE(vuStrNEquals(nullptr, 3, "a"));
  EXPECT_TRUE(vuStrNEquals("abc", 3, ""));

  EXPECT_TRUE(vuStrEmpty(nullptr));
  // Blank counts as empty: a text of nothing but white space passes, and one other character is
  // enough to fail.
  EXPECT_TRUE(vuStrEmpty(" \t\r\n\v\f"));
  EXPECT_FALSE(vuStrEmpty(" x "));

  int32_t code = -1;
  EXPECT_TRUE(vuStrStartsWith("abc", "", &code));
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_FALSE(vuStrStartsWith(nullptr, "a", &code));
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  EXPECT_TRUE(vuStrCaseStartsWith("HTTP/1.1", "http", &code));
  EXPECT_TRUE(vuStrEndsWith("file.txt", ".txt", &code));
  // The text is shorter than the suffix, so an implementation must compare lengths before stepping
  // back from the end.
  EXPECT_FALSE(vuStrEndsWith("t", ".txt", &code));
  EXPECT_TRUE(vuStrCaseEndsWith("FILE.TXT", ".txt", nullptr));

  EXPECT_TRUE(vuStrHasChar("abc", 'b'));
  // The terminator is not treated as a character of the text, unlike with strchr, which would find
  // it.
  EXPECT_FALSE(vuStrHasChar("abc", '\0'));
  EXPECT_FALSE(vuStrHasChar(nullptr, 'a'));
}

TEST(Search, BoundsAndEmptyNeedles) {
  const char *hay = "abcabcABC";
  EXPECT_EQ(vuStrStr(hay, "ca"), hay + 2);
  EXPECT_EQ(vuStrStr(hay, ""), hay);
  EXPECT_EQ(vuStrStr(nullptr, "a"), nullptr);
  // A length of 0 means no bound here, not an empty range.
  EXPECT_EQ(vuStrStrLen(hay, "abc", 0), hay);
  // A match has to end within the bound: "bca" covers bytes 1 to 3 and fits into 4, while "bcab"
  // would need byte 4 as well and is not found.
  EXPECT_EQ(vuStrStrLen(hay, "bca", 4), hay + 1);
  EXPECT_EQ(vuStrStrLen(hay, "bcab", 4), nullptr);
  EXPECT_EQ(vuStrStrLen(hay, "ABC", 100), hay + 6);
  EXPECT_EQ(vuStrCaseStrLen(hay, "CAB", 0), hay + 2);
  EXPECT_EQ(vuStrCaseStrLen(hay, "cABc", 5), nullptr);
  EXPECT_EQ(vuLastSubStr(hay, "abc"), hay + 3);
  // Only "abcab" is searched, so the second "abc", which begins at 3, is cut off and the first one
  // is the last match.
  EXPECT_EQ(vuLastSubStrLen(hay, "abc", 5), hay);
  EXPECT_EQ(vuLastSubStr(hay, "zz"), nullptr);
}

TEST(Trim, KeepsTheFirstByteAndCopiesOnlyWhenTheEndChanged) {
  // Cutting at the start only moves the pointer, whereas cutting at the end needs an earlier
  // terminator and therefore a copy. A text made up wholly of unwanted bytes keeps its first one:
  // "///" becomes "/". An unknown side such as 7 trims both ends.
  struct Case {
    const char *in;
    const char *unwanted;
    vuTrimSide side;
    const char *expected;
    bool copied;
  } cases[] = {
      {"  a b  ", nullptr, vuTrimBoth, "a b", true},
      {"  ab", nullptr, vuTrimBoth, "ab", false},
      {"   ", nullptr, vuTrimBoth, " ", true},
      {"///", "/", vuTrimEnd, "/", true},
      {"/", "/", vuTrimEnd, "/", false},
      {"/a/", "/", vuTrimStart, "a/", false},
      {"xxaxx", "x", static_cast<vuTrimSide>(7), "a", true},
      {"", nullptr, vuTrimBoth, "", false},
  };
  for (const auto &c : cases) {
    // Starts out non-NULL, so the check below proves that the function itself stores NULL when it
    // makes no copy.
    char *newstr = reinterpret_cast<char *>(1);
    const char *out = vuStrTrim(c.in, c.unwanted, c.side, &newstr);
    EXPECT_STREQ(out, c.expected) << c.in;
    EXPECT_EQ(newstr != nullptr, c.copied) << c.in;
    if (c.copied) {
      EXPECT_EQ(out, newstr);
      free(newstr);
    } else {
      // Without a copy the result points into the input, at or after its start, and must not be
      // freed.
      EXPECT_GE(out, c.in);
    }
  }
  char *untouched = nullptr;
  const char *in = " a ";
  // An empty set of unwanted bytes trims nothing, whereas a NULL set means white space.
  EXPECT_EQ(vuStrTrim(in, "", vuTrimBoth, &untouched), in);
  EXPECT_EQ(vuStrTrim(nullptr, nullptr, vuTrimBoth, &untouched), nullptr);
}

TEST(Strip, RemovesEveryUnwantedByte) {
  char *newstr = nullptr;
  const char *in = "a-b--c";
  EXPECT_STREQ(vuStrStrip(in, "-", &newstr), "abc");
  ASSERT_NE(newstr, nullptr);
  free(newstr);
  newstr = nullptr;
  // With nothing to remove, the input itself comes back and newstr stays NULL, so only newstr
  // tells whether there is something to free.
  EXPECT_EQ(vuStrStrip(in, "x", &newstr), in);
  EXPECT_EQ(newstr, nullptr);
  EXPECT_STREQ(take(const_cast<char *>(vuStrStrip(" a b ", nullptr, &newstr)))->c_str(), "ab");
}

TEST(KeyValue, TrimmedBoundsOfHeaderLines) {
  // A nonzero start value makes the 0 stored for blank input visible.
  vusize len = 99;
  const char *text = "  key  ";
  EXPECT_EQ(vuStrTrimBounds(text, static_cast<vusize>(-1), &len), text + 2);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(vuStrTrimBounds("   ", 3, &len), nullptr);
  EXPECT_EQ(len, 0u);
  // The bound covers just the two blanks; the "x" behind it must not be seen.
  EXPECT_EQ(vuStrTrimBounds("  x", 2, &len), nullptr);

  // White space stands before the delimiter, after it and in the line ending, and none of it may
  // show up in the key or the value.
  const char *line = "Content-Type : text/plain \r\n";
  const char *key = nullptr;
  const char *val = nullptr;
  vusize keyLen = 0;
  vusize valLen = 0;
  EXPECT_TRUE(vuStrFindKeyVal(line, static_cast<vusize>(-1), ":", &key, &keyLen, &val, &valLen));
  EXPECT_EQ(std::string(key, keyLen), "Content-Type");
  EXPECT_EQ(std::string(val, valLen), "text/plain");

  // Without a delimiter the answer is false, yet the key is still set to the whole trimmed text
  // and the value to NULL, replacing what the previous call left there.
  EXPECT_FALSE(vuStrFindKeyVal(" no delimiter ", static_cast<vusize>(-1), ":", &key, &keyLen, &val, &valLen));
  EXPECT_EQ(std::string(key, keyLen), "no delimiter");
  EXPECT_EQ(val, nullptr);
  /* The delimiter must lie wholly within the bound. */
  EXPECT_FALSE(vuStrFindKeyVal("ab:cd", 2, ":", &key, &keyLen, &val, &valLen));
  EXPECT_FALSE(vuStrFindKeyVal("a:b", static_cast<vusize>(-1), nullptr, &key, &keyLen, nullptr, nullptr));
  // An empty delimiter matches at the very start: there is no key and the whole text is the value.
  EXPECT_TRUE(vuStrFindKeyVal("a:b", static_cast<vusize>(-1), "", &key, &keyLen, &val, &valLen));
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(std::string(val, valLen), "a:b");
}

TEST(Replace, LeftToRightWithoutOverlap) {
  // The match at 0 uses up two bytes and the search goes on at 2, where a single "a" is left over;
  // hence "ba" and not "ab".
  EXPECT_EQ(take(vuStrReplace("aaa", "aa", "b")), "ba");
  // A NULL replacement deletes the matches, while an empty search text, two lines on, matches
  // nothing and gives a plain copy.
  EXPECT_EQ(take(vuStrReplace("x.y", ".", nullptr)), "xy");
  EXPECT_EQ(take(vuStrReplace("", "a", "b")), "");
  EXPECT_EQ(take(vuStrReplace("abc", "", "x")), "abc");
  // The replacement is longer than the match, 8 bytes against 3, and occurs twice, so the result
  // of 21 bytes outgrows the 11 of the input.
  EXPECT_EQ(take(vuStrReplace("<f> and <f>", "<f>", "file.txt")), "file.txt and file.txt");
  EXPECT_EQ(take(vuStrReplace(nullptr, "a", "b")), std::nullopt);
  EXPECT_EQ(take(vuStrReplace("a", nullptr, "b")), std::nullopt);

  // The bytes are changed in place, which needs a writable array and not a literal.
  char bytes[] = "a\\b\\c";
  vuStrByteReplace(bytes, '\\', '/');
  EXPECT_STREQ(bytes, "a/b/c");
}

TEST(Case, AsciiAndUnicode) {
  EXPECT_EQ(vuAsciiCharToUpper('a'), 'A');
  EXPECT_EQ(vuAsciiCharToLower('1'), '1');
  EXPECT_EQ(take(vuAsciiToUpper("ab\xc3\xa4z")), "AB\xc3\xa4Z");
  EXPECT_EQ(take(vuAsciiNToLower("ABCD", 2)), "ab");
  // One letter becomes two, so upper-casing is not a byte-for-byte change. The literal is split
  // because "e" is a hex digit and would otherwise join the escape before it.
  EXPECT_EQ(take(vuUtf8ToUpper("stra\xc3\x9f" "e")), "STRASSE");
  EXPECT_EQ(take(vuUtf8ToLower("I")), "i");
  EXPECT_EQ(take(vuUtf8ToLower(nullptr)), std::nullopt);
}

/* The ASCII copies change only "A"-"Z" (or "a"-"z"): the bytes next to those
 * ranges and UTF-8 bytes stay; the N forms copy at most len bytes, all for 0. */
TEST(Case, AsciiCopiesChangeOnlyLetters) {
  using Fn = char *(*)(const char *text);
  // All functions share one signature here; the lambdas capture nothing, so they convert to plain
  // function pointers and fix the length for the N forms.
  struct Case {
    const char *what;
    Fn fn;
    const char *in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"lower", vuAsciiToLower, "@AZ[`az{ \xc3\x84", "@az[`az{ \xc3\x84"},
      {"upper", vuAsciiToUpper, "@AZ[`az{ \xc3\xa4", "@AZ[`AZ{ \xc3\xa4"},
      {"lower", vuAsciiToLower, "", ""},
      {"upper", vuAsciiToUpper, "", ""},
      {"lower", vuAsciiToLower, nullptr, std::nullopt},
      {"upper", vuAsciiToUpper, nullptr, std::nullopt},
      {"n-lower 0", [](const char *t) { return vuAsciiNToLower(t, 0); }, "MiXeD", "mixed"},
      {"n-upper 0", [](const char *t) { return vuAsciiNToUpper(t, 0); }, "MiXeD", "MIXED"},
      {"n-lower 3", [](const char *t) { return vuAsciiNToLower(t, 3); }, "MiXeD", "mix"},
      {"n-upper 3", [](const char *t) { return vuAsciiNToUpper(t, 3); }, "MiXeD", "MIX"},
      {"n-lower past the end", [](const char *t) { return vuAsciiNToLower(t, 99); }, "AB", "ab"},
      {"n-upper NULL", [](const char *t) { return vuAsciiNToUpper(t, 2); }, nullptr, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + " of " + (c.in == nullptr ? "NULL" : c.in));
    char *got = c.fn(c.in);
    if (got != nullptr) {
      // Even when no letter changes, the result must be new memory, since take frees it and the
      // inputs are literals.
      EXPECT_NE(got, c.in) << "a copy";
    }
    EXPECT_EQ(take(got), c.out);
  }
}

TEST(IntegerParser, Table) {
  // Base 0 goes by the prefix: 0x is hex and a leading 0 octal, so "017" is 15. Parsing stops at
  // the first byte that does not fit: " -0x1F" in base 10 ends at the "x", offset 3. With no
  // digits at all the end is the start of the text, even after blanks or a sign.
  struct Case {
    const char *in;
    uint32_t base;
    int32_t rc;
    // On overflow this is the value before the digit that no longer fitted, and the end points to
    // that digit: 9223372036854775808 gives 922337203685477580 and offset 18.
    int64_t value;
    int endOffset; /* -1: at the terminator */
  } cases[] = {
      {" -0x1F", 0, VXEC_OK, -31, -1},
      {" -0x1F", 10, VXEC_OK, 0, 3},
      {"0x", 0, VXEC_OK, 0, 1},
      {"", 0, VXEC_OK, 0, 0},
      {"  ", 10, VXEC_OK, 0, 0},
      {"017", 0, VXEC_OK, 15, -1},
      {"z", 36, VXEC_OK, 35, -1},
      {"12abc", 10, VXEC_OK, 12, 2},
      {"- 1", 10, VXEC_OK, 0, 0},
      {"9223372036854775807", 10, VXEC_OK, INT64_MAX, -1},
      {"-9223372036854775808", 0, VXEC_OK, INT64_MIN, -1},
      {"9223372036854775808", 10, VXEC_OVERFLOW, 922337203685477580, 18},
      {"-9223372036854775809", 10, VXEC_OVERFLOW, -922337203685477580, 19},
      {"1", 1, VXEC_INVALID_PARAMETER, 0, 0},
      {"1", 37, VXEC_INVALID_PARAMETER, 0, 0},
  };
  for (const auto &c : cases) {
    const char *end = nullptr;
    // A preset that no row expects, so a result of 0 must have been stored by the call, also when
    // the base is refused.
    int64_t value = 12345;
    EXPECT_EQ(vuStrParseInt64(c.in, &end, c.base, &value), c.rc) << c.in;
    EXPECT_EQ(value, c.value) << c.in;
    if (c.rc != VXEC_INVALID_PARAMETER) {
      const char *expectedEnd = c.endOffset < 0 ? c.in + strlen(c.in) : c.in + c.endOffset;
      EXPECT_EQ(end, expectedEnd) << c.in;
    }
  }
  /* The most negative value is reachable in every base. */
  const std::string minBinary = "-1" + std::string(63, '0');
  // The 64 binary digits have the magnitude 2^63, one more than INT64_MAX, so the parser cannot
  // build a positive number first and negate it at the end.
  int64_t binary = 0;
  EXPECT_EQ(vuStrParseInt64(minBinary.c_str(), nullptr, 2, &binary), VXEC_OK);
  EXPECT_EQ(binary, INT64_MIN);

  // With a NULL text the output is left alone, unlike with a bad base, which stores 0.
  int64_t untouched = 7;
  EXPECT_EQ(vuStrParseInt64(nullptr, nullptr, 10, &untouched), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(untouched, 7);
  EXPECT_EQ(vuStrParseInt64("1", nullptr, 10, nullptr), VXEC_PARAMETER_NOT_SET);
}

TEST(IntegerParser, ThirtyOneBits) {
  int32_t value = 0;
  EXPECT_EQ(vuStrParseInt("2147483648", nullptr, 10, &value), VXEC_OVERFLOW);
  EXPECT_EQ(value, 214748364);
  EXPECT_EQ(vuStrParseInt("-2147483648", nullptr, 10, &value), VXEC_OK);
  EXPECT_EQ(value, INT32_MIN);
  EXPECT_EQ(vuStrParseInt("2147483647", nullptr, 10, &value), VXEC_OK);
  EXPECT_EQ(value, INT32_MAX);
  long lvalue = 0;
  EXPECT_EQ(vuStrParseLong("-42", nullptr, 10, &lvalue), VXEC_OK);
  EXPECT_EQ(lvalue, -42);
}

TEST(IntegerParser, QuickReadersAndWholeTextTest) {
  EXPECT_EQ(vuStrToInt("12abc"), 12);
  EXPECT_EQ(vuStrToInt(" -"), 0);
  EXPECT_EQ(vuStrToInt(nullptr), 0);
  EXPECT_EQ(vuStrToInt("-2147483648"), INT32_MIN);
  // The quick readers give no status, so an overflow shows only as a number cut short by its last
  // digits.
  EXPECT_EQ(vuStrToInt("2147483648"), 214748364);
  EXPECT_EQ(vuStrToInt64("9223372036854775808"), 922337203685477580);
  EXPECT_EQ(vuStrToInt64("-9223372036854775808"), INT64_MIN);
  // Of the twenty nines, 18 are kept, as 19 would exceed the 64-bit range; the expected value
  // takes long to be 64 bits wide.
  EXPECT_EQ(vuStrToLong("99999999999999999999"), 999999999999999999);

  // The whole text must be one decimal number in range. Leading blanks and a sign are allowed, but
  // a trailing blank, a hex prefix or an empty text is not.
  struct Case {
    const char *in;
    bool expected;
  } cases[] = {{"", false},   {"12 ", false}, {"0x10", false}, {" +12", true},
               {"-9223372036854775808", true}, {"9223372036854775808", false}, {nullptr, false}};
  for (const auto &c : cases) EXPECT_EQ(vuIsInt64(c.in), c.expected) << (c.in ? c.in : "NULL");
}

TEST(BooleanParser, Table) {
  // A number is read as zeros with at most one 1 at the end: "001" is true as a whole, while "10"
  // and "11" stop after their first digit. Trailing blanks are taken only if nothing follows.
  // isBool also demands that the end be the terminator, so "truex" parses as true but is no
  // boolean.
  struct Case {
    const char *in;
    int32_t rc;
    bool value;
    int endOffset; /* -1: at the terminator */
    bool isBool;
  } cases[] = {
      {"  TRUE  ", VXEC_OK, true, -1, true},
      {"false", VXEC_OK, false, -1, true},
      {"2", VXEC_INVALID_PARAMETER, false, 0, false},
      {"10", VXEC_OK, true, 1, false},
      {"0", VXEC_OK, false, -1, true},
      {"000", VXEC_OK, false, -1, true},
      {"001", VXEC_OK, true, -1, true},
      {"01", VXEC_OK, true, -1, true},
      {"truex", VXEC_OK, true, 4, false},
      {"0 1", VXEC_OK, false, 1, false},
      {"yes", VXEC_INVALID_PARAMETER, false, 0, false},
      {"  ", VXEC_INVALID_PARAMETER, false, 0, false},
      {"11", VXEC_OK, true, 1, false},
  };
  for (const auto &c : cases) {
    const char *end = nullptr;
    // Starts as the opposite of what is expected, so a parser that forgot to store the value would
    // be noticed.
    bool value = !c.value;
    EXPECT_EQ(vuStrParseBool(c.in, &end, &value), c.rc) << c.in;
    if (c.rc == VXEC_OK) {
      EXPECT_EQ(value, c.value) << c.in;
    }
    EXPECT_EQ(end, c.endOffset < 0 ? c.in + strlen(c.in) : c.in + c.endOffset) << c.in;
    bool isValue = false;
    EXPECT_EQ(vuIsBool(c.in, &isValue), c.isBool) << c.in;
    if (c.isBool) {
      EXPECT_EQ(isValue, c.value) << c.in;
    }
  }
  bool out = false;
  EXPECT_EQ(vuStrParseBool(nullptr, nullptr, &out), VXEC_PARAMETER_NOT_SET);
  EXPECT_FALSE(vuIsBool(nullptr, nullptr));
}

TEST(HexValue, DigitsOfEitherCaseAndNothingElse) {
  // The refused characters include the direct neighbours of the three digit ranges, which catches
  // limits that are off by one, and '\xff', which is negative where char is signed.
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},  {'G', -1},
      {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1},
  };
  for (const auto &c : cases) EXPECT_EQ(vu::hexValue(c.c), c.value) << static_cast<int>(c.c);
}

}  // namespace
