/*
 * The host logger: the line layout, which calls write at which level, the
 * caller's name, and silence without a sink or at level 0.
 */
#include "logger.h"

#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace loggertest {

using vx::logger::Conf;
using vx::logger::LogLevel;

/* A sink that keeps what it gets. */
struct Lines {
  std::mutex mux;
  std::vector<std::pair<LogLevel, std::string>> got;
  // The lambda keeps a pointer to this object, so a Lines must outlive every Conf that was given
  // its sink.
  vx::logger::Sink sink() {
    return [this](LogLevel level, const std::string &line) {
      std::lock_guard lock(mux);
      got.emplace_back(level, line);
    };
  }
};

// A member function with a return type and parameters, so that CallerName has something to strip
// on both sides of the name.
struct Widget {
  std::string name(const Conf &log, int n) {
    log.Verbf("widget %d", n);
    return "w";
  }
};

TEST(Logger, LineLayoutNamesTheCallerFileAndLine) {
  Lines lines;
  const Conf log(vx::logger::LogDbug, "/tmp/x.log", lines.sink());
  // Must stay directly above the logging call, since the expected line number is counted from
  // here.
  const int line = __LINE__ + 1;
  log.Verbf("got %s and %d", std::string("text"), 42);
  ASSERT_EQ(lines.got.size(), 1u);
  EXPECT_EQ(lines.got[0].first, vx::logger::LogVerb);
  // The groups capture the process id and the line number, which are compared below. The class
  // name in front of TestBody is the one the TEST macro builds from the suite and test names.
  const std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[(\d+)\]:\[HOST\]: VERB: )"
                          R"(loggertest::Logger_LineLayoutNamesTheCallerFileAndLine_Test::TestBody)"
                          R"(\(logger_test\.cc:(\d+)\): got text and 42\n$)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(lines.got[0].second, parts, layout)) << lines.got[0].second;
  EXPECT_EQ(parts[1].str(), std::to_string(getpid()));
  EXPECT_EQ(parts[2].str(), std::to_string(line));

  Widget().name(log, 7);
  ASSERT_EQ(lines.got.size(), 2u);
  EXPECT_NE(lines.got[1].second.find(": VERB: loggertest::Widget::name(logger_test.cc:"), std::string::npos)
      << lines.got[1].second;
  // A call inside a lambda is reported under the enclosing function, because CallerName cuts at
  // the first "(" outside brackets, which is the one after TestBody.
  auto lambda = [&] { log.Warn("from a lambda"); };
  lambda();
  EXPECT_NE(lines.got[2].second.find(": WARN: loggertest::Logger_LineLayoutNamesTheCallerFileAndLine_Test::"
                                     "TestBody(logger_test.cc:"),
            std::string::npos)
      << lines.got[2].second;
}

// The expected lists follow the order of the calls in the loop, not the severity, so a new call
// must be added at the matching place in each list. The LogNone case has a working sink and shows
// that level 0 alone is enough for silence.
TEST(Logger, TheLevelDecidesWhatIsWritten) {
  const struct {
    LogLevel level;
    std::vector<std::string> written;
  } cases[] = {
      {vx::logger::LogNone, {}},
      {vx::logger::LogCrit, {"crit"}},
      {vx::logger::LogWarn, {"warn", "warnf", "crit"}},
      {vx::logger::LogInfo, {"warn", "warnf", "crit", "info"}},
      {vx::logger::LogVerb, {"verb", "verbf", "warn", "warnf", "crit", "info"}},
      {vx::logger::LogDbug, {"verb", "verbf", "warn", "warnf", "crit", "info", "dbug"}},
  };
  for (const auto &c : cases) {
    Lines lines;
    const Conf log(c.level, "", lines.sink());
    log.Verb("verb");
    log.Verbf("%s", "verbf");
    log.Warn("warn");
    log.Warnf("%s", "warnf");
    log.Critf("%s", "crit");
    log.Logf(vx::logger::LogInfo, "%s", "info");
    log.Logf(vx::logger::LogDbug, "%s", "dbug");
    std::vector<std::string> written;
    for (const auto &[level, line] : lines.got) {
      // Cuts the message out of the line: 2 skips the last ": " and 3 is that separator plus the
      // line feed. With ": " at position p, "warn" makes the line p + 7 long, which leaves 4
      // characters. The messages themselves must therefore not contain ": ".
      written.push_back(line.substr(line.rfind(": ") + 2, line.size() - line.rfind(": ") - 3));
      EXPECT_NE(line.find(std::string(": ") + std::string(vx::logger::LevelWord(level)) + ": "), std::string::npos);
    }
    EXPECT_EQ(written, c.written) << "level " << c.level;
    EXPECT_EQ(log.IsVerb(), c.level >= vx::logger::LogVerb);
  }
}

TEST(Logger, RawLinesPassUnchangedAndSilentLoggersWriteNothing) {
  Lines lines;
  const Conf log(vx::logger::LogCrit, "/tmp/x.log", lines.sink());
  // The logger stands at LogCrit, yet a LogDbug line gets through, and the sink receives the level
  // as given. The foreign tag in the text shows that no header is put in front.
  log.LogRaw(vx::logger::LogDbug, "2026-01-01 00:00:00.000000 [1]:[SCRIPT]: VERB: f(a.tis:1): as is\n");
  ASSERT_EQ(lines.got.size(), 1u);
  EXPECT_EQ(lines.got[0].first, vx::logger::LogDbug);
  EXPECT_EQ(lines.got[0].second, "2026-01-01 00:00:00.000000 [1]:[SCRIPT]: VERB: f(a.tis:1): as is\n");
  EXPECT_EQ(log.Path(), "/tmp/x.log");
  EXPECT_EQ(log.Level(), vx::logger::LogCrit);

  const Conf silent;
  // Stopped by the level test in Logf, while the raw line after it is stopped by the missing sink.
  silent.Critf("%s", "nothing");
  silent.LogRaw(vx::logger::LogCrit, "nothing");
  EXPECT_EQ(silent.Level(), vx::logger::LogNone);
  EXPECT_EQ(silent.Path(), "");
  // The level would let everything through here, so only the empty sink keeps the logger quiet.
  const auto shared = vx::logger::New(vx::logger::LogDbug, "", nullptr);
  shared->Critf("%s", "no sink");
  EXPECT_EQ(lines.got.size(), 1u);
}

TEST(Logger, LevelWords) {
  // The index is the level: 0 and 6 lie on either side of the levels that have a word.
  const char *const words[] = {"UNKN", "CRIT", "WARN", "INFO", "VERB", "DBUG", "UNKN"};
  for (int level = 0; level <= 6; level++) EXPECT_EQ(vx::logger::LevelWord(level), words[level]);
  EXPECT_EQ(vx::logger::LevelWord(-1), "UNKN");
}

}  // namespace loggertest
