/*
 * Checks clock, retry loop, date, URI, locale and child process helpers against the real system
 * clock, process environment and programs under /bin. The tests mostly feed literal inputs and
 * compare the returned code or text. Since the clock moves on between two reads, times are
 * compared by inequalities or with a margin. LocaleEnvironment saves, replaces and restores the
 * locale variables around each language case.
 */
#include "vu_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Clock, UnitsAgree) {
  // The coarsest unit is read first, so a later, finer reading can only be larger while the clock
  // runs forward. At 5.9996 s the readings are 5 and 5999, and 5000 <= 5999 holds; the reverse
  // order could fail when a second ticks over.
  const sec_t s = vuTimeSec();
  const msec_t ms = vuTimeMs();
  const usec_t us = vuTimeUs();
  EXPECT_LE(s * 1000, ms);
  EXPECT_LE(ms * 1000, us);
  EXPECT_EQ(vuGetTimeVal(nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_TRUE(vuTimeEllapsed(0));
  EXPECT_TRUE(vuTimeMsEllapsed(ms));
  // Two seconds ahead, not one, as the clock may tick over before the stamp is tested.
  EXPECT_FALSE(vuTimeEllapsed(vuTimeSec() + 2));
  EXPECT_EQ(vuClear(nullptr), nullptr);
  EXPECT_EQ(vuClear(malloc(3)), nullptr);
}

/* Each unit's deadline test: a zero stamp and a past one are reached, one two
 * seconds ahead is not. */
TEST(Clock, DeadlineTestsInEachUnit) {
  struct Case {
    const char *unit;
    bool (*ellapsed)(int64_t stamp);
    int64_t now;
    int64_t perSecond;
  };
  const Case cases[] = {
      {"s", [](int64_t t) { return vuTimeEllapsed(t); }, vuTimeSec(), 1},
      {"ms", [](int64_t t) { return vuTimeMsEllapsed(t); }, vuTimeMs(), 1000},
      {"us", [](int64_t t) { return vuTimeUsEllapsed(t); }, vuTimeUs(), 1000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.unit);
    EXPECT_TRUE(c.ellapsed(0));
    EXPECT_TRUE(c.ellapsed(c.now));
    EXPECT_TRUE(c.ellapsed(c.now - c.perSecond));
    EXPECT_FALSE(c.ellapsed(c.now + 2 * c.perSecond));
  }
}

TEST(TryLoop, NoTimeLeftEndsAtOnceAndTheLastPauseIsCut) {
  vuTryLoop loop{};
  vuTryLoopInit(&loop, 10, 0);
  const msec_t before = vuTimeMs();
  EXPECT_TRUE(vuTryLoopDone(&loop));
  EXPECT_LT(vuTimeMs() - before, 10);

  // The 250 ms pause is longer than the 100 ms limit. The first call already returns true, but not
  // before the clock has reached loop.finish.
  vuTryLoopInit(&loop, 250, 100);
  EXPECT_TRUE(vuTryLoopDone(&loop));
  EXPECT_GE(vuTimeMs(), loop.finish);

  vuTryLoopInit(&loop, 5, 1000);
  EXPECT_FALSE(vuTryLoopDone(&loop));
  EXPECT_TRUE(vuTryLoopDone(nullptr));
}

TEST(TimeFormat, NowGivesMicrosecondsAGivenTimeGivesZero) {
  char buffer[64];
  // A time of 0 stands for now, and the result is its microsecond part, 0 to 999999. That leaves
  // -1 free to report failure.
  const int64_t usec = vuUtcFormat("%Y", sizeof buffer, buffer, 0);
  EXPECT_GE(usec, 0);
  EXPECT_LE(usec, 999999);
  EXPECT_EQ(vuUtcFormat("%Y-%m-%d %H:%M:%S", sizeof buffer, buffer, 1700000000), 0);
  EXPECT_STREQ(buffer, "2023-11-14 22:13:20");
  EXPECT_EQ(vuUtcFormat("%Y", 0, buffer, 1), -1);
  EXPECT_EQ(vuUtcFormat(nullptr, sizeof buffer, buffer, 1), -1);
  EXPECT_EQ(vuTimeFormat("%Y", sizeof buffer, nullptr, 1), -1);

  // With no terminator among the four x's, the comparison with an empty string holds only if the
  // call itself writes one at the start. The date needs 11 bytes and can't fit in 4.
  char tiny[4] = {'x', 'x', 'x', 'x'};
  vuUtcFormat("%Y-%m-%d", sizeof tiny, tiny, 1700000000);
  EXPECT_STREQ(tiny, "");
}

TEST(TimeFormat, ParseRoundTripsInUtcAndLocalTime) {
  EXPECT_EQ(vuUtcParse("%Y-%m-%d %H:%M:%S", "2023-11-14 22:13:20"), 1700000000);
  EXPECT_EQ(vuUtcParse(nullptr, "x"), -1);
  EXPECT_EQ(vuTimeParse("%Y", nullptr), -1);

  char local[64];
  vuTimeFormat("%Y-%m-%d %H:%M:%S", sizeof local, local, 1700000000);
  EXPECT_EQ(vuTimeParse("%Y-%m-%d %H:%M:%S", local), 1700000000);
  EXPECT_EQ(vuTimeUtcToLocal(vuTimeLocalToUtc(1700000000)), 1700000000);
}

TEST(Uri, UnreservedCharacters) {
  for (char c : std::string("AZaz09-._~")) EXPECT_TRUE(isUnReserved(static_cast<unsigned char>(c))) << c;
  for (char c : std::string("/:@% +")) EXPECT_FALSE(isUnReserved(static_cast<unsigned char>(c))) << c;
  EXPECT_FALSE(isUnReserved(0xC3));
}

TEST(Language, TwoLettersOfTheLocale) {
  char *lang = vuGetLanguage();
  ASSERT_NE(lang, nullptr);
  EXPECT_LE(strlen(lang), 2u);
  free(lang);
}

/* Sets the three locale variables for one case and puts the test program's
 * own values back afterwards; nullptr leaves a variable unset. */
class LocaleEnvironment {
 public:
  LocaleEnvironment(const char *all, const char *messages, const char *lang) {
    for (const char *name : kNames) {
      const char *value = getenv(name);
      // The flag keeps an unset variable apart from an empty one, and the value is copied because
      // a later setenv may invalidate what getenv returned.
      saved_.emplace_back(value != nullptr, value != nullptr ? value : "");
    }
    const char *wanted[] = {all, messages, lang};
    for (size_t i = 0; i < 3; ++i) {
      if (wanted[i] != nullptr) setenv(kNames[i], wanted[i], 1);
      else unsetenv(kNames[i]);
    }
  }
  ~LocaleEnvironment() {
    for (size_t i = 0; i < 3; ++i) {
      if (saved_[i].first) setenv(kNames[i], saved_[i].second.c_str(), 1);
      else unsetenv(kNames[i]);
    }
  }

 private:
  // The order matters: the constructor's arguments and saved_ are matched to these names by index.
  static constexpr const char *kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<bool, std::string>> saved_;
};

TEST(Language, FromTheEnvironmentWithoutSetlocale) {
  // The test program never calls setlocale, so its process locale is "C"
  // throughout: every language below comes from the environment.
  struct Case {
    // An empty value counts as unset, so the two empty ones fall through to de_CH and give de.
    // LC_ALL set to C does count and wins over a German LANG.
    const char *all, *messages, *lang, *expected;
  } cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", "de"},
      {nullptr, nullptr, "zh_CN.UTF-8", "zh"},
      {nullptr, nullptr, "fr", "fr"},
      {nullptr, nullptr, "sr@latin", "sr"},
      {nullptr, "de_AT.UTF-8", "en_US.UTF-8", "de"},
      {"fr_FR.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", "fr"},
      {"", "", "de_CH", "de"},
      {nullptr, nullptr, nullptr, "C"},
      {nullptr, nullptr, "C.UTF-8", "C"},
      {nullptr, nullptr, "POSIX", "C"},
      {"C", nullptr, "de_DE.UTF-8", "C"},
  };
  for (const Case &c : cases) {
    LocaleEnvironment env(c.all, c.messages, c.lang);
    char *lang = vuGetLanguage();
    ASSERT_NE(lang, nullptr);
    EXPECT_STREQ(lang, c.expected) << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " "
                                   << (c.lang ? c.lang : "-");
    free(lang);
  }
}

TEST(RunProg, ExitStatusTimeOutAndFailedExec) {
  char truePath[] = "/bin/true";
  char falsePath[] = "/bin/false";
  char shPath[] = "/bin/sh";
  char dashC[] = "-c";
  // exec replaces the shell with sleep, so the started process is itself the one that sleeps, with
  // no child of its own.
  char sleepCmd[] = "exec sleep 30";
  char missing[] = "/nonexistent/program";

  char *trueArgv[] = {truePath, nullptr};
  EXPECT_EQ(vuRunProg(trueArgv, 0), 0);
  char *falseArgv[] = {falsePath, nullptr};
  EXPECT_EQ(vuRunProg(falseArgv, 0), 1);
  char *missingArgv[] = {missing, nullptr};
  // Negative results can't be mistaken for an exit status: -2 is a failed exec here, -3 below a
  // time-out.
  EXPECT_EQ(vuRunProg(missingArgv, 0), -2);
  char *sleepArgv[] = {shPath, dashC, sleepCmd, nullptr};
  EXPECT_EQ(vuRunProg(sleepArgv, 1), -3);
  char shortSleep[] = "exec sleep 1";
  char *detachedArgv[] = {shPath, dashC, shortSleep, nullptr};
  EXPECT_EQ(vuRunProg(detachedArgv, -1), 0);
}

}  // namespace
