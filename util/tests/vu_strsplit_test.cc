/*
 * Checks how a text is cut at a delimiter into a vuList, with a limit on the number of pieces or
 * on the length looked at. The tables hold the expected pieces as vectors, and pieces copies a
 * result into one and frees the list, so a list must not be used after that call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vu_list.h"
#include "vu_string.h"

namespace {

using Strings = std::vector<std::string>;

/* The pieces of a split, released with the list. */
Strings pieces(vuList list) {
  Strings out;
  vuListElmt e = vuListHead(list, nullptr);
  // The cursor e, not the item, tells when the list is at its end.
  for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
    out.emplace_back(static_cast<const char *>(item));
  }
  vuListFree(list);
  return out;
}

TEST(StrSplit, PiecesBetweenDelimiters) {
  // A positive maxCnt limits the pieces and the last one keeps the rest unsplit; 0 and below mean
  // no limit. Matching runs left to right, so "b:::c" at "::" leaves ":c".
  struct Case {
    const char *text;
    const char *delim;
    int32_t maxCnt;
    Strings expected;
  } cases[] = {
      {",a,,", ",", 0, {"", "a", "", ""}},
      {"a,b,c", ",", 2, {"a", "b,c"}},
      {"a,b,c", ",", 1, {"a,b,c"}},
      {"a,b,c", ",", 0, {"a", "b", "c"}},
      {"a,b,c", ",", -1, {"a", "b", "c"}},
      {"a,b,c", ",", 9, {"a", "b", "c"}},
      {"abc", ",", 0, {"abc"}},
      {"", ",", 0, {""}},
      {"a::b:::c", "::", 0, {"a", "b", ":c"}},
      {"::", "::", 0, {"", ""}},
  };
  for (const auto &c : cases) {
    vuList list = vuStrSplit(c.text, c.delim, c.maxCnt);
    ASSERT_NE(list, nullptr) << c.text;
    EXPECT_EQ(pieces(list), c.expected) << "'" << c.text << "' at '" << c.delim << "' max " << c.maxCnt;
  }
}

TEST(StrSplit, RefusedInputs) {
  EXPECT_EQ(vuStrSplit(nullptr, ",", 0), nullptr);
  EXPECT_EQ(vuStrSplit("a,b", "", 0), nullptr);
  EXPECT_EQ(vuStrSplit("a,b", nullptr, 0), nullptr);
  // A length of 0 is refused, although an empty text is accepted and gives one empty piece.
  EXPECT_EQ(vuStrNSplit("a,b", 0, ",", 0), nullptr);
}

TEST(StrNSplit, OnlyDelimitersBeginningWithinTheBoundCount) {
  struct Case {
    const char *text;
    // Bounds where a delimiter may begin, not where it must end; the largest value means the whole
    // text.
    vusize inlen;
    const char *delim;
    Strings expected;
  } cases[] = {
      {"a,b,c", 3, ",", {"a", "b"}},          // the comma at 3 lies outside
      {"a,b,c", 4, ",", {"a", "b", ""}},      // the comma at 3 counts
      {"ab,,cd", 3, ",,", {"ab", "cd"}},      // a straddling delimiter leaves the rest
      {"a,b", 100, ",", {"a", "b"}},          // never past the terminator
      {"", static_cast<vusize>(-1), ",", {""}},
  };
  for (const auto &c : cases) {
    vuList list = vuStrNSplit(c.text, c.inlen, c.delim, 0);
    ASSERT_NE(list, nullptr) << c.text;
    EXPECT_EQ(pieces(list), c.expected) << "'" << c.text << "' inlen " << c.inlen;
  }
}

}  // namespace
