/*
 * Instances in processes of their own (engine_host): two on one folder and
 * which one gives way, a clean stop that frees the folder at once (on a full
 * disk too), a start on a full disk after a kill -9, the fatal stop as the
 * host sees it, and a kill -9 in the middle of settings writes.
 */
#include <sys/stat.h>

#include <string>

#include "db_rows.h"
#include "host_process.h"
#include "kx_fixture.h"
#include "small_fs.h"
#include "vu_ini.h"
#include "vxec.h"

using kxtest::HostProcess;
using kxtest::TempDir;

namespace {

bool replied(HostProcess &host, const std::string &command, int32_t rc) {
  const auto line = host.command(command);
  return line && line->find("\"rc\":" + std::to_string(rc) + "}") != std::string::npos;
}

/* Two hosts on one folder, ready, ordered by process id. */
struct Pair {
  std::unique_ptr<HostProcess> low, high;
};

Pair twoHosts(const std::string &dir) {
  auto a = std::make_unique<HostProcess>(std::vector<std::string>{dir, "--force"});
  auto b = std::make_unique<HostProcess>(std::vector<std::string>{dir, "--force"});
  EXPECT_TRUE(a->lineWith("{\"reply\":\"new\",\"rc\":0}"));
  EXPECT_TRUE(b->lineWith("{\"reply\":\"new\",\"rc\":0}"));
  if (a->pid() < b->pid()) return {std::move(a), std::move(b)};
  return {std::move(b), std::move(a)};
}

TEST(KxHost, LowerProcessIdStartedFirstKeepsTheFolder) {
  TempDir tmp;
  Pair hosts = twoHosts(tmp.path());
  ASSERT_TRUE(replied(*hosts.low, "start", VXEC_OK));
  EXPECT_TRUE(replied(*hosts.high, "start", VXEC_CCA_SHUTDOWN)) << "the higher id gives way";
  EXPECT_TRUE(replied(*hosts.high, "stop", VXEC_OK));
  EXPECT_TRUE(replied(*hosts.low, "stop", VXEC_OK));

  /* Without force, creation itself gives way while the other runs. */
  HostProcess first({tmp.path()});
  ASSERT_TRUE(first.lineWith("{\"reply\":\"new\",\"rc\":0}"));
  ASSERT_TRUE(replied(first, "start", VXEC_OK));
  HostProcess second({tmp.path()});
  const int32_t expected = second.pid() > first.pid() ? VXEC_CCA_SHUTDOWN : VXEC_OK;
  EXPECT_EQ(kxtest::replyRc(second.lineWith("{\"reply\":\"new\",")), expected);
  if (expected == VXEC_CCA_SHUTDOWN) {
    EXPECT_EQ(second.waitExit(), 2);
  }
}

TEST(KxHost, LowerProcessIdStartedSecondTakesOverAndTheOtherStops) {
  TempDir tmp;
  Pair hosts = twoHosts(tmp.path());
  /* The lower id may have claimed the folder when it was made: the higher
   * one starts once that claim is older than 3 s. */
  ASSERT_TRUE(vxtest::Eventually([&] { return replied(*hosts.high, "start", VXEC_OK); }, std::chrono::seconds(20)));
  EXPECT_TRUE(replied(*hosts.low, "start", VXEC_OK)) << "the lower id takes the marker over";
  const auto shutdown = hosts.high->lineWith("{\"event\":245,", std::chrono::seconds(20));
  ASSERT_TRUE(shutdown) << "the running higher id learns it at its next refresh";
  EXPECT_NE(shutdown->find("\"stuff\":317"), std::string::npos) << *shutdown;
  EXPECT_TRUE(replied(*hosts.high, "stop", VXEC_OK));
  EXPECT_TRUE(vuIsDir((tmp / "tmp").c_str())) << "the instance that gave way keeps the temporary folder";
  EXPECT_TRUE(replied(*hosts.low, "stop", VXEC_OK));
}

TEST(KxHost, CleanStopFreesTheFolderAtOnce) {
  TempDir tmp;
  Pair hosts = twoHosts(tmp.path());
  ASSERT_TRUE(replied(*hosts.low, "start", VXEC_OK));
  ASSERT_TRUE(replied(*hosts.low, "stop", VXEC_OK));
  EXPECT_EQ(hosts.low->waitExit(), 0);
  EXPECT_TRUE(replied(*hosts.high, "start", VXEC_OK)) << "no wait for the stamp to age";
  EXPECT_TRUE(replied(*hosts.high, "stop", VXEC_OK));
}

/* A clean stop on a configuration disk that another program filled to its
 * last byte frees the folder at once as well: the marker's last write has
 * room kept for it. Needs a small file system of its own (root only). */
TEST(KxHost, CleanStopOnAFullDiskFreesTheFolderAtOnce) {
  TempDir tmp;
  const std::string conf = tmp / "conf";
  vxtest::SmallFileSystem small(conf, "16m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  Pair hosts = twoHosts(conf);
  ASSERT_TRUE(replied(*hosts.low, "start", VXEC_OK));
  ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(conf + "/filler"));
  ASSERT_TRUE(replied(*hosts.low, "stop", VXEC_OK));
  EXPECT_EQ(hosts.low->waitExit(), 0);
  std::remove((conf + "/filler").c_str());
  EXPECT_TRUE(replied(*hosts.high, "start", VXEC_OK)) << "no wait for the stamp to age";
  EXPECT_TRUE(replied(*hosts.high, "stop", VXEC_OK));
}

/* Makes and starts the host's engine and sets its quiet time to 200 ms. */
void startWithoutQuietTime(HostProcess &host) {
  ASSERT_TRUE(host.lineWith("{\"reply\":\"new\",\"rc\":0}"));
  ASSERT_TRUE(replied(host, "start", VXEC_OK));
  ASSERT_TRUE(host.lineWith("{\"event\":247,"));
  ASSERT_TRUE(replied(host, "delay 200", VXEC_OK));
}

/* A creation on a configuration disk that another program filled to its
 * last byte after the instance there was killed is refused with the
 * no-room code, its reason naming the configuration folder, never taken
 * for a damaged database: the kill left the database's log behind, which
 * the creation's first write (the single-instance marker, once the killed
 * process's claim lapsed) cannot grow, and without the log the creation
 * cannot make the log's index. The database is left as it was, and once
 * room returns the folder starts. Needs a small file system of its own
 * (root only). */
TEST(KxHost, CreationOnAFullDiskAfterAKillIsRefusedForWantOfRoom) {
  TempDir tmp;
  const std::string conf = tmp / "conf";
  vxtest::SmallFileSystem small(conf, "16m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const std::string dbFile = conf + "/koravel.sqlite";
  {
    HostProcess killed({conf});
    ASSERT_NO_FATAL_FAILURE(startWithoutQuietTime(killed));
    killed.kill9();
  }
  struct stat log {};
  ASSERT_EQ(stat((dbFile + "-wal").c_str(), &log), 0);
  ASSERT_GT(log.st_size, 0) << "the kill left no database log";
  const std::string rows = vxtest::databaseRows(dbFile);

  /* While the killed process's claim lasts (3 s after its last refresh),
   * creation leaves the marker alone: it writes nothing and succeeds, and
   * closing the database gives room back (its log copied into it and
   * removed), so each try begins on a disk filled anew. */
  std::optional<std::string> made;
  ASSERT_TRUE(vxtest::Eventually(
      [&] {
        vxtest::fillToTheLastByte(conf + "/filler");
        HostProcess refused({conf, "--force"});
        made = refused.lineWith("{\"reply\":\"new\",");
        if (kxtest::replyRc(made) != VXEC_OK) return refused.waitExit() == 2;
        refused.command("stop");
        return false;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(kxtest::replyRc(made), VXEC_CANT_WRITE) << *made;
  EXPECT_NE(made->find("'" + conf + "'"), std::string::npos) << "the folder is named: " << *made;
  EXPECT_EQ(vxtest::databaseRows(dbFile), rows) << "the database changed";

  std::remove((conf + "/filler").c_str());
  HostProcess again({conf, "--force"});
  ASSERT_TRUE(again.lineWith("{\"reply\":\"new\",\"rc\":0}"));
  EXPECT_TRUE(vxtest::Eventually([&] { return replied(again, "start", VXEC_OK); }, std::chrono::seconds(20)));
  EXPECT_TRUE(replied(again, "stop", VXEC_OK));
}

/* A start on a configuration disk that another program filled to its last
 * byte after the instance was made is refused at once with the no-room
 * code, its reason naming the configuration folder: the host's thread does
 * not wait for the disk. Nothing is written, and once room returns the
 * same instance starts. Needs a small file system of its own (root only). */
TEST(KxHost, StartOnADiskFilledAfterCreationIsRefusedForWantOfRoom) {
  TempDir tmp;
  const std::string conf = tmp / "conf";
  vxtest::SmallFileSystem small(conf, "16m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const std::string dbFile = conf + "/koravel.sqlite";
  HostProcess host({conf});
  ASSERT_TRUE(host.lineWith("{\"reply\":\"new\",\"rc\":0}"));
  const std::string rows = vxtest::databaseRows(dbFile);
  ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(conf + "/filler"));

  EXPECT_TRUE(replied(host, "start", VXEC_CANT_WRITE)) << host.stderrText();
  const std::string reason = kxtest::replyText(host.command("reason"), "reason");
  EXPECT_NE(reason.find("'" + conf + "'"), std::string::npos) << "the folder is named: " << reason;
  EXPECT_EQ(vxtest::databaseRows(dbFile), rows) << "the database changed";

  std::remove((conf + "/filler").c_str());
  EXPECT_TRUE(replied(host, "start", VXEC_OK));
  EXPECT_TRUE(host.lineWith("{\"event\":247,"));
  for (const std::string &line : host.lines()) EXPECT_EQ(line.find("{\"event\":245,"), std::string::npos) << line;
  EXPECT_TRUE(replied(host, "stop", VXEC_OK));
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(KxHost, FatalStopReachesTheHostAndEndsTheProcess) {
  TempDir tmp;
  HostProcess host({tmp.path()});
  ASSERT_NO_FATAL_FAILURE(startWithoutQuietTime(host));
  host.send("fatal the disk is on fire");
  const auto event = host.lineWith("{\"event\":245,");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, "{\"event\":245,\"stuff\":307,\"text\":\"the disk is on fire\"}");
  EXPECT_EQ(host.waitExit(), kx::kFatalExitStatus);
  EXPECT_NE(host.stderrText().find("the disk is on fire"), std::string::npos) << host.stderrText();
}

/* The single-instance marker's refresh runs on the thread that hands
 * events to the host. */
const char kMarkerRefresh[] = "update settings set key = ?, value = ? where section = 'CCA'";

/* Occurrences of `part` in `text`. */
size_t countOf(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

/* A marker refresh that finds no room on the disk is tried again on the
 * next round, not a stop, and said once (one line, not one per retry, and
 * one report to the room checks, which find no lasting cause here); once
 * there is room the engine runs on. */
TEST(KxHost, MarkerRefreshWithoutRoomIsTriedAgainNotAStop) {
  TempDir tmp;
  TempDir logs;
  const std::string log = logs / "engine.log";
  HostProcess host({tmp.path(), "--log", log});
  ASSERT_NO_FATAL_FAILURE(startWithoutQuietTime(host));
  ASSERT_TRUE(replied(host, std::string("failsql full ") + kMarkerRefresh, VXEC_OK));
  EXPECT_TRUE(vxtest::Eventually([&] { return countOf(host.stderrText(), "failing writing statement") >= 3; },
                                 std::chrono::seconds(30)))
      << "the refresh was not tried again: " << host.stderrText();
  ASSERT_TRUE(replied(host, "failsql off", VXEC_OK));
  EXPECT_EQ(kxtest::replyRc(host.command("pid")), VXEC_OK) << "the engine stopped";
  for (const std::string &line : host.lines()) EXPECT_EQ(line.find("{\"event\":245,"), std::string::npos) << line;
  EXPECT_TRUE(vxtest::Eventually(
      [&] { return countOf(kxtest::readFile(log), "the single-instance marker is refreshed again") == 1; },
      std::chrono::seconds(20)));
  const std::string text = kxtest::readFile(log);
  EXPECT_EQ(countOf(text, "marker was not refreshed"), 1u) << "one line per change, not per retry";
  EXPECT_EQ(countOf(text, " on this machine"), 1u) << "the failed refresh was not handed to the room checks once";
  EXPECT_TRUE(replied(host, "stop", VXEC_OK));
  EXPECT_EQ(host.waitExit(), 0);
}

/* A stop asked for while the disk has no room (the marker's last write
 * fails) is a clean stop: answered, status 0, no 245. */
TEST(KxHost, StopDuringAPauseForRoomIsACleanStop) {
  TempDir tmp;
  HostProcess host({tmp.path()});
  ASSERT_NO_FATAL_FAILURE(startWithoutQuietTime(host));
  ASSERT_TRUE(replied(host, std::string("failsql full ") + kMarkerRefresh, VXEC_OK));
  ASSERT_TRUE(vxtest::Eventually([&] { return countOf(host.stderrText(), "failing writing statement") >= 1; },
                                 std::chrono::seconds(20)));
  EXPECT_TRUE(replied(host, "stop", VXEC_OK)) << host.stderrText();
  EXPECT_EQ(host.waitExit(), 0);
  for (const std::string &line : host.lines()) EXPECT_EQ(line.find("{\"event\":245,"), std::string::npos) << line;
}

/* A fatal stop on the thread that hands events to the host still reaches
 * the host before the process ends. */
TEST(KxHost, FatalStopOnTheDispatchThreadReachesTheHost) {
  TempDir tmp;
  HostProcess host({tmp.path()});
  ASSERT_NO_FATAL_FAILURE(startWithoutQuietTime(host));
  ASSERT_TRUE(replied(host, std::string("failsql ioerr ") + kMarkerRefresh, VXEC_OK));
  const auto event = host.lineWith("{\"event\":245,", std::chrono::seconds(20));
  ASSERT_TRUE(event) << host.stderrText();
  EXPECT_NE(event->find("\"stuff\":307,"), std::string::npos) << *event;
  EXPECT_NE(event->find(kMarkerRefresh), std::string::npos) << *event;
  EXPECT_EQ(host.waitExit(), kx::kFatalExitStatus);
}

TEST(KxHost, KillDuringSettingsWritesLeavesAWholeFile) {
  TempDir tmp;
  const std::string oldValue(3000, 'o');
  const std::string newValue(5000, 'n');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HostProcess host({tmp.path(), "--force"});
    ASSERT_TRUE(host.lineWith("{\"reply\":\"new\",\"rc\":0}"));
    host.send("churn replyTo 1000000 " + oldValue + " " + newValue);
    ASSERT_TRUE(host.lineWith("{\"reply\":\"churn\""));
    /* Wait until the file has been replaced a few times, then kill. */
    struct stat st {};
    ino_t seen = 0;
    int replaced = 0;
    ASSERT_TRUE(vxtest::Eventually([&] {
      if (stat((tmp / "koravel.ini").c_str(), &st) == 0 && st.st_ino != seen) {
        seen = st.st_ino;
        ++replaced;
      }
      return replaced > 3 + round * 5;
    }));
    host.kill9();

    const std::string text = kxtest::readFile(tmp / "koravel.ini");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    vuIni ini = nullptr;
    ASSERT_EQ(vuIniRead((tmp / "koravel.ini").c_str(), &ini), VXEC_OK);
    const std::string value = vuIniGetDef(ini, nullptr, "replyTo", "", nullptr);
    EXPECT_TRUE(value == oldValue || value == newValue) << "length " << value.size();
    EXPECT_STRNE(vuIniGetDef(ini, nullptr, "keyTest", "", nullptr), "");
    vuIniFree(ini);
  }
  kxtest::Instance after(tmp.path());
  EXPECT_EQ(after.rc(), VXEC_OK) << "the folder is usable after the kills";
}

}  // namespace
