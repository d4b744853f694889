/*
 * Checks the regex calls against ICU's behaviour as callers see it: refused patterns, whole-text
 * match versus find, groups, replacement, handle checks, sharing between threads and the step
 * limit. A handle from vuRegexNew serves many calls and is freed at the end. Calls report through
 * a code as well as their result, because false or NULL can mean either no match or a failure. The
 * helpers groups and take copy results into C++ values and free the originals.
 */
#include "vu_regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vu_list.h"
#include "vu_string.h"

namespace {

/* The texts of a group list, freeing it; {} for NULL. */
std::vector<std::string> groups(vuList list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  vuListElmt e = vuListHead(list, nullptr);
  while (true) {
    auto *text = static_cast<const char *>(vuListNextData(&e, nullptr));
    // A group without text is still an item, so the end is read from e and not from the text.
    if (e == nullptr) break;
    out.emplace_back(text);
  }
  vuListFree(list);
  return out;
}

// Takes ownership of p and frees it. NULL becomes the word "NULL", which keeps a failed call apart
// from an empty result.
std::string take(char *p) {
  std::string s = p == nullptr ? "NULL" : p;
  free(p);
  return s;
}

TEST(Regex, RefusedPatterns) {
  int32_t code = -1;
  EXPECT_EQ(vuRegexNew(nullptr, VUREGEX_NULL, &code), nullptr);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuRegexNew("", VUREGEX_NULL, &code), nullptr);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  // An empty pattern is refused without any message, while a syntax error below leaves one.
  EXPECT_STREQ(vuLastError(), "");
  EXPECT_EQ(vuRegexNew("(", VUREGEX_NULL, &code), nullptr);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  // rfind with position 0 tests for a prefix, so the check does not depend on which ICU error name
  // follows.
  EXPECT_EQ(std::string(vuLastError()).rfind("Syntax error in regex? error=U_REGEX_", 0), 0u) << vuLastError();
  EXPECT_EQ(vuRegexNew("\\q", VUREGEX_ERROR_ON_UNKNOWN_ESCAPES, &code), nullptr);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
}

// One pattern and text with the expected answers of both calls. A whole match implies a find, so
// whole must not be true where found is false.
struct MatchCase {
  const char *pattern;
  vuRegexFlag flags;
  const char *text;
  bool whole;  // vuRegexMatch
  bool found;  // vuRegexFind
};

TEST(Regex, MatchVersusFindAndFlags) {
  // Rows sharing a pattern differ in flag or text, to isolate one effect. "^b$" on "a\nb" is found
  // only with VUREGEX_MULTILINE, and even then the whole text does not match. VUREGEX_LITERAL
  // makes "a+" mean those two characters, so "aa" fails. VUREGEX_COMMENTS drops the blanks and
  // everything from # on, which leaves "ab".
  const MatchCase cases[] = {
      {"b", VUREGEX_NULL, "abc", false, true},
      {"b", VUREGEX_NULL, "b", true, true},
      {"b", VUREGEX_NULL, "", false, false},
      {"thumbs\\.db", VUREGEX_CASE_INSENSITIVE, "Thumbs.DB", true, true},
      {"thumbs\\.db", VUREGEX_NULL, "Thumbs.DB", false, false},
      {"\xc3\xa9t\xc3\xa9", VUREGEX_CASE_INSENSITIVE, "\xc3\x89T\xc3\x89", true, true},  // été / ÉTÉ
      {"[\\\\/:*?\"<>|]", VUREGEX_NULL, "a:b", false, true},
      {"^b$", VUREGEX_NULL, "a\nb", false, false},
      {"^b$", VUREGEX_MULTILINE, "a\nb", false, true},
      {"a.b", VUREGEX_NULL, "a\nb", false, false},
      {"a.b", VUREGEX_DOTALL, "a\nb", true, true},
      {"a+", VUREGEX_LITERAL, "a+", true, true},
      {"a+", VUREGEX_LITERAL, "aa", false, false},
      {"a b # comment", VUREGEX_COMMENTS, "ab", true, true},
      {"a.b", VUREGEX_CASE_INSENSITIVE | VUREGEX_DOTALL, "A\nB", true, true},
  };
  for (const MatchCase &c : cases) {
    int32_t code = -1;
    vuRegex re = vuRegexNew(c.pattern, c.flags, &code);
    ASSERT_NE(re, nullptr) << c.pattern << ": " << vuLastError();
    EXPECT_EQ(vuRegexMatch(re, c.text, &code), c.whole) << c.pattern << " on " << c.text;
    EXPECT_EQ(code, VXEC_OK);
    // Reset so that the code left by vuRegexMatch cannot pass for the one from vuRegexFind.
    code = -1;
    EXPECT_EQ(vuRegexFind(re, c.text, &code), c.found) << c.pattern << " on " << c.text;
    EXPECT_EQ(code, VXEC_OK);
    vuRegexFree(re);
  }
}

TEST(Regex, GroupsIncludingThoseThatTakeNoPart) {
  int32_t code = -1;
  vuRegex re = vuRegexNew("(a)(x?)b", VUREGEX_NULL, &code);
  // The first item is the whole match and the groups follow in order. Here (x?) matches nothing
  // and gives "".
  EXPECT_EQ(groups(vuRegexFindGroups(re, "zab", &code)), (std::vector<std::string>{"ab", "a", ""}));
  EXPECT_EQ(code, VXEC_OK);
  // The leading z rules out a whole match. The list is NULL but the code stays VXEC_OK, so only
  // the code tells this from an error.
  EXPECT_EQ(vuRegexMatchGroups(re, "zab", &code), nullptr);
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_EQ(groups(vuRegexMatchGroups(re, "axb", &code)), (std::vector<std::string>{"axb", "a", "x"}));
  vuRegexFree(re);

  re = vuRegexNew("(a)|(b)", VUREGEX_NULL, &code);
  // Group 1 takes no part but keeps its place as "", so an item's index stays equal to its group
  // number.
  EXPECT_EQ(groups(vuRegexMatchGroups(re, "b", &code)), (std::vector<std::string>{"b", "", "b"}));
  /* The leftmost match, not the first alternative. */
  EXPECT_EQ(groups(vuRegexFindGroups(re, "xba", &code)), (std::vector<std::string>{"b", "", "b"}));
  vuRegexFree(re);

  re = vuRegexNew("(\\w+)@(\\w+)\\.(\\w+)", VUREGEX_NULL, &code);
  EXPECT_EQ(groups(vuRegexFindGroups(re, "mail j\xc3\xb6rg@host.org now", &code)),
            (std::vector<std::string>{"j\xc3\xb6rg@host.org", "j\xc3\xb6rg", "host", "org"}));
  vuRegexFree(re);
}

TEST(Regex, ReplaceAll) {
  int32_t code = -1;
  vuRegex re = vuRegexNew("o", VUREGEX_NULL, &code);
  EXPECT_EQ(take(vuRegexReplace(re, "foo", "0", &code)), "f00");
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_EQ(take(vuRegexReplace(re, "bar", "0", &code)), "bar");
  EXPECT_EQ(take(vuRegexReplace(re, "", "0", &code)), "");
  EXPECT_EQ(take(vuRegexReplace(re, "foo", nullptr, &code)), "NULL");
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  vuRegexFree(re);

  // The pattern can match the whole text and then once more, empty, at its end; an empty
  // replacement gives "" in either case.
  re = vuRegexNew(".*", VUREGEX_NULL, &code);
  EXPECT_EQ(take(vuRegexReplace(re, "anything", "", &code)), "");
  EXPECT_EQ(code, VXEC_OK);
  vuRegexFree(re);

  re = vuRegexNew("(\\w+)@(\\w+)", VUREGEX_NULL, &code);
  // In the replacement \$ is a plain dollar sign and $1 a group, so a@b turns into "b at $a".
  EXPECT_EQ(take(vuRegexReplace(re, "a@b, c@d", "$2 at \\$$1", &code)), "b at $a, d at $c");
  // The pattern has only two groups, so $9 makes the replacement fail instead of inserting
  // nothing.
  EXPECT_EQ(take(vuRegexReplace(re, "a@b", "$9", &code)), "NULL");
  EXPECT_EQ(code, VXEC_GENERAL);
  EXPECT_EQ(std::string(vuLastError()).rfind("error in uregex_replaceAll error=", 0), 0u) << vuLastError();
  vuRegexFree(re);

  /* An empty subject is answered before the handle is looked at. */
  EXPECT_EQ(take(vuRegexReplace(reinterpret_cast<vuRegex>(1), "", "x", &code)), "");
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_EQ(take(vuRegexReplace(reinterpret_cast<vuRegex>(1), "a", "x", &code)), "NULL");
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
}

TEST(Regex, HandleAndTextChecks) {
  int32_t code = -1;
  vuRegex re = vuRegexNew("a", VUREGEX_NULL, &code);
  EXPECT_FALSE(vuRegexMatch(re, nullptr, &code));
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  EXPECT_FALSE(vuRegexFind(nullptr, "a", &code));
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  EXPECT_FALSE(vuRegexMatch(reinterpret_cast<vuRegex>(0xFFFE), "a", &code));
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  // A live object of another type: its address is valid, yet the regex calls must refuse it.
  vuString other = vuStringNew("a");
  EXPECT_FALSE(vuRegexMatch(reinterpret_cast<vuRegex>(other), "a", &code));
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuRegexFindGroups(reinterpret_cast<vuRegex>(other), "a", &code), nullptr);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  // Must leave the string alone, because vuStringFree releases it on the next line.
  EXPECT_EQ(vuRegexFree(reinterpret_cast<vuRegex>(other)), nullptr);
  vuStringFree(other, false);
  EXPECT_EQ(vuRegexFree(re), nullptr);
  EXPECT_EQ(vuRegexFree(nullptr), nullptr);
}

TEST(Regex, OneHandleSharedByThreads) {
  int32_t code = -1;
  vuRegex re = vuRegexNew("key(\\d+)=(\\w*)", VUREGEX_CASE_INSENSITIVE, &code);
  ASSERT_NE(re, nullptr);
  constexpr int kThreads = 6;
  constexpr int kRounds = 400;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; re and wrong can be shared by reference
    // because the threads are joined before either goes away.
    threads.emplace_back([&, t] {
      const std::string id = std::to_string(t);
      // The indent differs by thread, so match positions mixed up between threads would give wrong
      // text. For t = 2 it is six blanks and "KEY2=value2 tail", with the groups "2" and "value2".
      const std::string subject = std::string(t * 3, ' ') + "KEY" + id + "=value" + id + " tail";
      const std::vector<std::string> expected{"KEY" + id + "=value" + id, id, "value" + id};
      for (int i = 0; i < kRounds; ++i) {
        int32_t rc = -1;
        if (groups(vuRegexFindGroups(re, subject.c_str(), &rc)) != expected || rc != VXEC_OK) ++wrong;
        // " tail" is left over, so a whole match must fail, though with VXEC_OK.
        if (vuRegexMatch(re, subject.c_str(), &rc) || rc != VXEC_OK) ++wrong;
        if (take(vuRegexReplace(re, subject.c_str(), "$2", &rc)) != std::string(t * 3, ' ') + "value" + id + " tail")
          ++wrong;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  vuRegexFree(re);
}

/* ICU never ends a whole-text match of a lazily repeated anchor over an
 * empty subject, and "(a+)+b" backtracks exponentially: both run out of
 * steps with 49, and the handle stays usable. */
TEST(Regex, MatchesThatNeverEndRunOutOfSteps) {
  struct Case {
    const char *pattern;
    const char *text;
    bool fully;
  };
  // Forty a's without a b make the pattern try every way of splitting them. The string must
  // outlive cases, which keeps its c_str pointer.
  const std::string as(40, 'a');
  const Case cases[] = {
      {"$+?x", "", true}, {"^+?x", "", true}, {"$*?x", "", true}, {"(a+)+b", as.c_str(), false}};
  for (const Case &c : cases) {
    int32_t code = -1;
    vuRegex re = vuRegexNew(c.pattern, VUREGEX_NULL, &code);
    ASSERT_NE(re, nullptr) << c.pattern;
    EXPECT_FALSE(vuRegexSearch(re, c.text, c.fully, nullptr, &code)) << c.pattern;
    // False alone would also fit an ordinary mismatch; the code shows that the limit stopped the
    // search.
    EXPECT_EQ(code, VXEC_LIMIT_REACHED_OR_EXCEEDED) << c.pattern;
    EXPECT_STREQ(vuLastError(), "error in uregex_matches64 error=U_REGEX_TIME_OUT") << c.pattern;
    // The result is ignored because it depends on the pattern; what counts is that the same handle
    // works again.
    vuRegexFind(re, "xaab", &code);
    EXPECT_EQ(code, VXEC_OK) << c.pattern;
    vuRegexFree(re);
  }

  int32_t code = -1;
  vuRegex re = vuRegexNew("(a+)+b", VUREGEX_NULL, &code);
  EXPECT_EQ(vuRegexReplace(re, as.c_str(), "", &code), nullptr);
  EXPECT_EQ(code, VXEC_LIMIT_REACHED_OR_EXCEEDED);
  EXPECT_STREQ(vuLastError(), "error in uregex_replaceAll error=U_REGEX_TIME_OUT");
  // After the failed replacement the handle still works: "aab" matches as a whole and becomes "-".
  EXPECT_EQ(take(vuRegexReplace(re, "aab", "-", &code)), "-");
  vuRegexFree(re);
}

}  // namespace
