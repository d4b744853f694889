/*
 * The binding's logging set-up over the native logger: silence until a
 * logger is set, the native level as a second filter, switching files,
 * and the engine's own warning log once the host logger is off.
 */
#include "koravel_fixture.h"
#include "vu_log.h"
#include "vxec.h"

namespace koraveltest {
namespace {

using namespace vx::koravel;

// The capture is open down to the debug level, so the native filter cannot be what keeps these
// lines out: a null logger alone silences even critical ones.
TEST(KoravelLog, TheDefaultLoggerWritesNothing) {
  SetLogger(nullptr, nullptr);
  kxtest::LogCapture native(VU_LOG_DBUG);
  Log()->Critf("%s", "not even critical lines");
  Log()->Warn("nor warnings");
  EXPECT_EQ(native.text(), "");
  EXPECT_EQ(Log()->Level(), vx::logger::LogNone);
}

// The host object is used directly and never handed to SetLogger. It allows everything from debug
// up while the native side stops at warnings, so a line must pass both levels to appear.
TEST(KoravelLog, TheNativeLevelDropsLinesTheHostLoggerAllows) {
  kxtest::LogCapture native(VU_LOG_WARN);
  const vx::logger::Conf host(vx::logger::LogDbug, "", LogClean);
  host.Verb("verbose line");
  host.Warnf("warning %d", 2);
  host.Critf("critical %d", 1);
  // Raw text brings its own line end, while Warnf and Critf add one, as the checks for "warning
  // 2\n" and "critical 1\n" show. The level filter applies to both ways.
  host.LogRaw(vx::logger::LogVerb, "raw verbose\n");
  host.LogRaw(vx::logger::LogWarn, "raw warning\n");
  const std::string text = native.text();
  EXPECT_EQ(text.find("verbose"), std::string::npos) << text;
  EXPECT_NE(text.find("WARN: "), std::string::npos) << text;
  EXPECT_NE(text.find("warning 2\n"), std::string::npos);
  EXPECT_NE(text.find("CRIT: "), std::string::npos);
  EXPECT_NE(text.find("critical 1\n"), std::string::npos);
  EXPECT_NE(text.find("raw warning\n"), std::string::npos);
}

TEST(KoravelLog, SameSettingsKeepTheLoggerAndANewPathSwitchesTheFile) {
  kxtest::TempDir tmp;
  const std::string one = tmp / "one.log", two = tmp / "two.log";
  SetLogger(vx::logger::New(vx::logger::LogVerb, one, LogClean), nullptr);
  // The pointer serves only as an identity: the second SetLogger with equal settings must leave
  // this very logger in place.
  const void *sink = vuGetLogCtx();
  ASSERT_NE(sink, nullptr);
  Log()->Verb("first line");
  SetLogger(vx::logger::New(vx::logger::LogVerb, one, LogClean), nullptr);
  EXPECT_EQ(vuGetLogCtx(), sink) << "same path and level: the same native logger";
  EXPECT_EQ(vuGetLogLevel(), static_cast<uint32_t>(VU_LOG_VERB));
  Log()->Verb("second line");
  SetLogger(vx::logger::New(vx::logger::LogDbug, two, LogClean), nullptr);
  EXPECT_EQ(vuGetLogLevel(), static_cast<uint32_t>(VU_LOG_DBUG));
  Log()->Logf(vx::logger::LogDbug, "%s", "third line");
  // The host logger is taken off and logging closed before either file is read, so both reads come
  // after the last write.
  SetLogger(nullptr, nullptr);
  LogClose(nullptr);

  const std::string first = kxtest::readFile(one), second = kxtest::readFile(two);
  EXPECT_NE(first.find("first line\n"), std::string::npos) << first;
  EXPECT_NE(first.find("second line\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("third line"), std::string::npos) << first;
  EXPECT_NE(second.find("DBUG: "), std::string::npos) << second;
  EXPECT_NE(second.find("third line\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("first line"), std::string::npos) << second;
}

TEST(KoravelLog, ALoggerAtLevelZeroRoutesEngineWarningsToItsOwnLog) {
  kxtest::TempDir tmp;
  auto [k, err] = NewInstance(tmp / "conf");
  ASSERT_FALSE(err) << err->Error();
  // Both calls name the same path and instance and differ only in level, so the change of target
  // below comes from the level alone.
  SetLogger(vx::logger::New(vx::logger::LogDbug, tmp / "host.log", LogClean), k.get());
  SetLogger(vx::logger::New(vx::logger::LogNone, tmp / "host.log", LogClean), k.get());
  // This line goes straight to the engine's log macro, not through Log(), so it stands for a
  // warning the engine raises itself.
  VU_LOG(VU_LOG_WARN, "an engine warning %d", 77);
  Log()->Critf("%s", "a host line at level 0");
  LogClose(k.get());
  const std::string warnings = kxtest::readFile(tmp / "conf/error.log.txt");
  EXPECT_NE(warnings.find("an engine warning 77"), std::string::npos) << warnings;
  // The two kinds of line stay apart: the host's line is dropped at level 0, and the engine's
  // warning does not fall back to the host's file.
  EXPECT_EQ(warnings.find("a host line"), std::string::npos);
  EXPECT_EQ(kxtest::readFile(tmp / "host.log").find("an engine warning"), std::string::npos);
  EXPECT_FALSE(k->Stop());
}

}  // namespace
}  // namespace koraveltest
