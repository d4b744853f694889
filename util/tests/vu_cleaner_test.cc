/*
 * Checks the string cleaner, which replaces registered search texts in a string, a writer callback
 * or a reader-to-writer run. Most cases register pairs, run a text through and compare the output;
 * others check the return codes for bad arguments and failing writes. Small callbacks stand in for
 * real input and output, so the tests can force short writes, errors and matches that cross buffer
 * borders. The last tests cover the dump order and the process-wide cleaner.
 */
#include "vu_cleaner.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Length 0 means the text is measured up to its terminator. The result is copied into a
// std::string before the vuString is freed, since the C string belongs to it.
std::string clean(vuCleaner c, const std::string &text, vusize length = 0) {
  vuString out = nullptr;
  EXPECT_EQ(vuCleanToString(c, text.c_str(), length, &out), VXEC_OK);
  std::string result = vuStringGetCString(out);
  vuStringFree(out, false);
  return result;
}

// GoogleTest builds a new fixture object for each test, so entries added in one test don't reach
// the next.
class CleanerTest : public ::testing::Test {
 protected:
  void TearDown() override { vuCleanFree(c_); }
  vuCleaner c_ = vuCleanNew(0);
};

TEST_F(CleanerTest, ReplacesLeftmostLongestWithFallBack) {
  EXPECT_EQ(clean(c_, "nothing registered"), "nothing registered");
  ASSERT_EQ(vuCleanAdd(c_, "ab", "X"), VXEC_OK);
  ASSERT_EQ(vuCleanAdd(c_, "abcd", "Y"), VXEC_OK);
  ASSERT_EQ(vuCleanAdd(c_, "aab", "Z"), VXEC_OK);
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"xaby", "xXy"},
      {"ab", "X"},
      {"abd", "Xd"},
      {"abcd", "Y"},
      {"abce", "Xce"}, /* the longer candidate failed: the shorter secret is still masked */
      {"aaab", "aZ"},  /* a match inside a failed candidate is still found */
      {"aabcd", "Zcd"},
      {"", ""},
  };
  // In "aaab" the try at index 0 fails on the third a, so one a is passed through and "aab"
  // matches from index 1. In "aabcd" the leftmost match "aab" wins over "abcd", which starts
  // later.
  for (const auto &c : cases) EXPECT_EQ(clean(c_, c.in), c.out) << c.in;
}

TEST_F(CleanerTest, AddReplaceRemoveKeepOtherEntries) {
  EXPECT_EQ(vuCleanAdd(c_, "", "x"), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuCleanAdd(c_, "a", nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuCleanAdd(nullptr, "a", "b"), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuCleanAdd(reinterpret_cast<vuCleaner>(1), "a", "b"), VXEC_INVALID_PARAMETER);

  vuCleanAdd(c_, "ab", "1");
  vuCleanAdd(c_, "ab", "2");
  vuCleanAdd(c_, "abc", "3");
  EXPECT_EQ(clean(c_, "ab abc"), "2 3");
  EXPECT_EQ(vuCleanRemove(c_, "abc"), VXEC_OK);
  EXPECT_EQ(clean(c_, "ab abc"), "2 2c");
  // Neither "abx" nor "a" is an entry; "a" is merely a prefix of "ab". Removing them still
  // succeeds and must leave "ab" working.
  EXPECT_EQ(vuCleanRemove(c_, "abx"), VXEC_OK);
  EXPECT_EQ(vuCleanRemove(c_, "a"), VXEC_OK);
  EXPECT_EQ(clean(c_, "ab"), "2");
  vuCleanAdd(c_, "gone", "");
  EXPECT_EQ(clean(c_, "is gone?"), "is ?");
}

TEST_F(CleanerTest, LengthsAndZeroBytes) {
  vuCleanAdd(c_, "secret", "^^^S^^^");
  EXPECT_EQ(clean(c_, "a secret b", 8), "a ^^^S^^^");
  EXPECT_EQ(clean(c_, "a secr", 0), "a secr");
  const char withZero[] = "secret\0secret";
  vuString out = nullptr;
  // sizeof counts the terminator, so minus 1 passes 13 bytes, the inner zero included.
  EXPECT_EQ(vuCleanToString(c_, withZero, sizeof withZero - 1, &out), VXEC_OK);
  EXPECT_STREQ(vuStringGetCString(out), "^^^S^^^");
  vuStringFree(out, false);
  EXPECT_EQ(vuCleanToString(c_, nullptr, 0, &out), VXEC_PARAMETER_NOT_SET);
}

struct Sink {
  std::string text;
  vusize maxTake = 3;
  int failAfter = -1;
  int calls = 0;
};

vusize_s takeSome(perm_ptr ctx, trans_chars buffer, vusize length) {
  auto *s = static_cast<Sink *>(const_cast<void *>(ctx));
  // A negative failAfter turns failing off. With 2, two calls succeed and the third returns -1;
  // with 0, the first call already returns 0.
  if (s->failAfter >= 0 && s->calls++ >= s->failAfter) return s->failAfter == 0 ? 0 : -1;
  const vusize n = std::min(length, s->maxTake);
  s->text.append(buffer, n);
  return static_cast<vusize_s>(n);
}

TEST(Cleaner, MatchSpansOutputFlushesAndPartialWrites) {
  vuCleaner c = vuCleanNew(4); /* tiny buffers: many flushes */
  vuCleanAdd(c, "password", "^^^PW^^^");
  Sink sink;
  EXPECT_EQ(vuCleanToWriter(c, "my password is password!", 0, takeSome, &sink), VXEC_OK);
  EXPECT_EQ(sink.text, "my ^^^PW^^^ is ^^^PW^^^!");

  Sink failing;
  failing.failAfter = 2;
  EXPECT_EQ(vuCleanToWriter(c, "a long text that needs several writes", 0, takeSome, &failing), VXEC_CANT_WRITE);
  Sink stalled;
  stalled.failAfter = 0; /* takes nothing, forever */
  EXPECT_EQ(vuCleanToWriter(c, "text", 0, takeSome, &stalled), VXEC_CANT_WRITE);
  /* The next run starts without the earlier error. */
  Sink again;
  EXPECT_EQ(vuCleanToWriter(c, "password", 0, takeSome, &again), VXEC_OK);
  EXPECT_EQ(again.text, "^^^PW^^^");
  vuCleanFree(c);
}

struct Source {
  std::string text;
  vusize pos = 0;
  vusize piece = 3;
};

// Once the text is used up n is 0, which ends the input. pos never passes the size, so the
// subtraction can't wrap.
vusize_s readSome(perm_ptr ctx, char *buffer, vusize length) {
  auto *s = static_cast<Source *>(const_cast<void *>(ctx));
  /* Pieces shorter than asked would end the input: fill what is asked. */
  const vusize n = std::min(length, s->text.size() - s->pos);
  s->text.copy(buffer, n, s->pos);
  s->pos += n;
  return static_cast<vusize_s>(n);
}

TEST(Cleaner, BufferedRunFindsSecretsAcrossReads) {
  vuCleaner c = vuCleanNew(5);
  vuCleanAdd(c, "abcdefgh", "<S>");
  vuCleanAdd(c, "abc", "<s>");
  Source src{"xxabcdefghyyabcdzzabcdefg"};
  Sink sink;
  sink.maxTake = 1000;
  EXPECT_EQ(vuCleanIo(c, readSome, &src, takeSome, &sink), VXEC_OK);
  // The buffer size of 5 is below the 8 letters of the longer secret. The final "abcdefg" lacks
  // its h, so the match falls back to "abc" and "defg" comes out unchanged.
  EXPECT_EQ(sink.text, "xx<S>yy<s>dzz<s>defg");
  vuCleanFree(c);
}

// The "-" keeps a node without a replacement apart from one whose replacement is empty.
void collect(ptr ud, trans_chars search, trans_chars replacement) {
  static_cast<std::vector<std::pair<std::string, std::string>> *>(ud)->emplace_back(
      search, replacement == nullptr ? "-" : replacement);
}

TEST(Cleaner, DumpVisitsChildrenFirstAndTheRootLast) {
  vuCleaner c = vuCleanNew(0);
  vuCleanAdd(c, "ab", "1");
  vuCleanAdd(c, "b", "2");
  std::vector<std::pair<std::string, std::string>> nodes;
  EXPECT_EQ(vuCleanDump(c, collect, &nodes), VXEC_OK);
  EXPECT_EQ(nodes, (std::vector<std::pair<std::string, std::string>>{{"ab", "1"}, {"a", "-"}, {"b", "2"}, {"", "-"}}));
  vuCleanFree(c);
}

TEST(Cleaner, ProcessCleanerIsMadeOnceAndRemadeAfterFree) {
  vuCleaner first = vuGetCleaner();
  EXPECT_EQ(vuGetCleaner(), first);
  vuCleanFree(first);
  // Compared with null rather than with first, because the allocator may hand out the same address
  // again.
  EXPECT_NE(vuGetCleaner(), nullptr);
  EXPECT_EQ(vuCleanFree(reinterpret_cast<vuCleaner>(2)), nullptr);
}

}  // namespace
