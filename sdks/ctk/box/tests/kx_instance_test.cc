/*
 * The instance's life cycle: creation on a folder, start, stop, release, the
 * entry points' argument and handle checks, and the refusals of bad input.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "db_rows.h"
#include "engine_services.h"
#include "kx_db.h"
#include "kx_clock.h"
#include "kx_fixture.h"
#include "kx_record.h"
#include "small_fs.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vxec.h"

using kxtest::Instance;
using kxtest::TempDir;

namespace {

/* The marker row as the database holds it. */
std::pair<std::string, std::string> markerRow(const std::string &dbFile) {
  sqlite3 *db = nullptr;
  sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(db, "select key, value from settings where section = 'CCA'", -1, &st, nullptr);
  std::pair<std::string, std::string> row{"-", "-"};
  if (sqlite3_step(st) == SQLITE_ROW) {
    row = {reinterpret_cast<const char *>(sqlite3_column_text(st, 0)),
           reinterpret_cast<const char *>(sqlite3_column_text(st, 1))};
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return row;
}

TEST(KxInstance, CreateStartStopOnAFreshFolder) {
  TempDir tmp;
  const std::string dir = tmp / "conf/lib";
  Instance inst(dir);
  ASSERT_EQ(inst.rc(), VXEC_OK);
  for (const char *sub : {"cache", "post", "uploads", "downloads", "tmp", "tmp/restored"}) {
    EXPECT_TRUE(vuIsDir((dir + "/" + sub).c_str())) << sub;
  }
  EXPECT_TRUE(vuIsFile((dir + "/koravel.ini").c_str()));
  EXPECT_EQ(markerRow(dir + "/koravel.sqlite").first, std::to_string(getpid())) << "the new instance claims the folder";

  kxtest::Recorder events;
  ASSERT_EQ(kxSetEventCallback(inst.get(), kxtest::Recorder::callback, &events), VXEC_OK);
  ASSERT_EQ(kxStart(inst.get()), VXEC_OK);
  EXPECT_TRUE(events.waitFor(247)) << "event 247 after the start";
  EXPECT_EQ(kxStart(inst.get()), VXEC_INVALID_STATE);
  EXPECT_EQ(kxFree(inst.get()), inst.get()) << "a running instance is not freed";
  EXPECT_NE(markerRow(dir + "/koravel.sqlite").second, "0") << "a started instance holds the marker";

  EXPECT_EQ(inst.stop(), VXEC_OK);
  EXPECT_EQ(markerRow(dir + "/koravel.sqlite").second, "0") << "a clean stop frees the folder";
  EXPECT_FALSE(vuIsDir((dir + "/tmp").c_str())) << "the temporary folder goes with the stop";
}

/* The host's event callback runs on the instance's dispatch thread, which a
 * stop waits for: a kxStop made there is refused with 325 and changes
 * nothing; the instance goes on and stops cleanly from the host's thread. */
TEST(KxInstance, StopFromTheEventCallbackIsRefused) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  struct Host {
    kxbCtx instance = nullptr;
    std::atomic<int32_t> stopRc{-1};
    kxtest::Recorder events;
  } host;
  host.instance = inst.get();
  const eventHandler stopOnStart = [](int32_t type, int64_t stuff, const char *text, void *user) {
    auto *self = static_cast<Host *>(user);
    if (type == 247) self->stopRc.store(kxStop(self->instance));
    kxtest::Recorder::callback(type, stuff, text, &self->events);
  };
  ASSERT_EQ(kxSetEventCallback(inst.get(), stopOnStart, &host), VXEC_OK);
  kxtest::LogCapture log(VU_LOG_WARN);
  ASSERT_EQ(kxStart(inst.get()), VXEC_OK);
  ASSERT_TRUE(host.events.waitFor(247));
  EXPECT_EQ(host.stopRc.load(), VXEC_INVALID_STATE);
  EXPECT_EQ(kxStart(inst.get()), VXEC_INVALID_STATE) << "the instance still runs";

  EXPECT_EQ(inst.stop(), VXEC_OK);
  EXPECT_EQ(markerRow(tmp / "koravel.sqlite").second, "0") << "the later stop frees the folder";
  EXPECT_FALSE(log.has("timed out")) << "every engine thread ended within its stop";
}

TEST(KxInstance, MissingMarkerRowIsWrittenStopped) {
  TempDir tmp;
  { Instance first(tmp.path()); }
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "koravel.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "delete from settings where section = 'CCA'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  EXPECT_EQ(markerRow(tmp / "koravel.sqlite"), std::make_pair(std::to_string(getpid()), std::string("0")));
}

TEST(KxInstance, NeverStartedInstanceIsFreedByStopOrFree) {
  TempDir tmp;
  kxbCtx ctx = nullptr;
  ASSERT_EQ(kxNewInstance(tmp.path().c_str(), false, &ctx), VXEC_OK);
  EXPECT_EQ(kxStop(ctx), VXEC_OK);
  ASSERT_EQ(kxNewInstance(tmp.path().c_str(), false, &ctx), VXEC_OK);
  EXPECT_EQ(kxFree(ctx), nullptr);
}

TEST(KxInstance, ArgumentsAndHandles) {
  kxbCtx ctx = nullptr;
  EXPECT_EQ(kxNewInstance("", true, &ctx), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(kxNewInstance(nullptr, true, &ctx), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(kxNewInstance("/tmp/kxtest-never-made", true, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_FALSE(vuFileExists("/tmp/kxtest-never-made"));
  EXPECT_EQ(ctx, nullptr);

  EXPECT_EQ(kxStart(nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(kxStop(reinterpret_cast<kxbCtx>(uintptr_t{0x1234})), VXEC_INVALID_PARAMETER);
  uint64_t notAnInstance[4] = {2351, 0, 0, 0};
  EXPECT_EQ(kxSetEventCallback(reinterpret_cast<kxbCtx>(notAnInstance), nullptr, nullptr), VXEC_INVALID_PARAMETER);

  EXPECT_EQ(kxVersion(), kxVersion()) << "the same borrowed text";
  EXPECT_EQ(std::string(kxVersion()).rfind("koraveltk-3.0.1-10081 vexano-util-", 0), 0u) << kxVersion();
  EXPECT_EQ(kxFree(nullptr), nullptr);
  EXPECT_EQ(kxFree(strdup("x")), nullptr) << "engine texts are freed (ASan checks)";
}

/* The public test-only time scale: the handle check, then the instance's
 * clock running that many times as fast from where it stood. */
TEST(KxInstance, TimeScaleEntryPoint) {
  EXPECT_EQ(kxSetTimeScale(nullptr, 10), VXEC_PARAMETER_NOT_SET);
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  const msec_t before = kx::engineNowMs(inst.get());
  ASSERT_EQ(kxSetTimeScale(inst.get(), 1000), VXEC_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(kx::engineNowMs(inst.get()) - before, 19'000) << "20 ms of real time are 20 s of the instance's";
}

TEST(KxInstance, PathWithBackslashesAndRelativePath) {
  TempDir tmp;
  {
    Instance inst(tmp.path() + "\\a\\b");
    ASSERT_EQ(inst.rc(), VXEC_OK);
    EXPECT_EQ(inst.get()->e->configDir, tmp.path() + "/a/b");
  }
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  {
    Instance inst("rel");
    EXPECT_EQ(inst.rc(), VXEC_OK);
    if (inst.rc() == VXEC_OK) {
      EXPECT_EQ(inst.get()->e->configDir, tmp.path() + "/rel");
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

TEST(KxInstance, PostFolderAtStart) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  for (const char *name : {"123", "0", "abc", "124", "125", "126"}) {
    ASSERT_EQ(vuMkdir((tmp / "post/" + name).c_str(), 0755, true), VXEC_OK);
  }
  kxtest::writeFile(tmp / "post/123/chunk", "data");
  /* A version request that left: without its answer, or with an answer
   * name the machine lost on the way to the disk (empty), the folder stays
   * for the next post of the file to settle; with the name it is answered. */
  for (const char *name : {"124", "125", "126"}) kxtest::writeFile(tmp / "post/" + name + "/sending", "1700000000000");
  kxtest::writeFile(tmp / "post/125/objectName", "");
  kxtest::writeFile(tmp / "post/126/objectName", "0123456789abcdef0123456789abcdef");
  /* The started upload thread may take the moved folder at once (this one
   * is no complete version, so it drops it): the move is read from its log
   * line, not from what the uploads folder holds afterwards. */
  kxtest::LogCapture log(VU_LOG_VERB);
  ASSERT_EQ(kxStart(inst.get()), VXEC_OK);
  EXPECT_TRUE(log.has("moving started version 123 to uploads resulted in ec: 0")) << log.text();
  EXPECT_TRUE(log.has("moving started version 126 to uploads resulted in ec: 0")) << log.text();
  EXPECT_TRUE(vuIsDir((tmp / "post/124").c_str()));
  EXPECT_TRUE(vuIsDir((tmp / "post/125").c_str()));
  EXPECT_FALSE(vuFileExists((tmp / "post/123").c_str()));
  EXPECT_FALSE(vuFileExists((tmp / "post/0").c_str()));
  EXPECT_FALSE(vuFileExists((tmp / "post/abc").c_str()));
}

TEST(KxInstance, FolderThatCannotBeMade) {
  TempDir tmp;
  kxtest::writeFile(tmp / "file", "x");
  kxbCtx ctx = nullptr;
  EXPECT_NE(kxNewInstance((tmp / "file/lib").c_str(), true, &ctx), VXEC_OK);
  EXPECT_EQ(ctx, nullptr);
  if (geteuid() != 0) {
    ASSERT_EQ(vuMkdir((tmp / "ro").c_str(), 0555, false), VXEC_OK);
    EXPECT_EQ(kxNewInstance((tmp / "ro/lib").c_str(), true, &ctx), VXEC_CANT_WRITE);
    EXPECT_EQ(ctx, nullptr);
  }
}

TEST(KxInstance, DatabaseThatIsNoDatabase) {
  TempDir tmp;
  const std::string junk(4096, 'j');
  kxtest::writeFile(tmp / "koravel.sqlite", junk);
  kxbCtx ctx = nullptr;
  EXPECT_EQ(kxNewInstance(tmp.path().c_str(), true, &ctx), VXEC_CANNOT_OPEN_DB);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(kxtest::readFile(tmp / "koravel.sqlite"), junk) << "the file is left as it was";
}

TEST(KxInstance, DatabaseLockedByAnotherConnection) {
  TempDir tmp;
  { Instance first(tmp.path()); }  // makes the database
  sqlite3 *other = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "koravel.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode = EXCLUSIVE; begin exclusive; "
                                "update settings set value = value where section = 'db'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  kxbCtx ctx = nullptr;
  EXPECT_EQ(kxNewInstance(tmp.path().c_str(), true, &ctx), VXEC_CANNOT_OPEN_DB);
  EXPECT_EQ(ctx, nullptr);
  sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  Instance again(tmp.path());
  EXPECT_EQ(again.rc(), VXEC_OK) << "usable once the lock is gone";
}

/* A creation on a configuration disk that another program filled to its
 * last byte is refused with the no-room code (70), its reason naming the
 * configuration folder, and the database is left as it was; once room
 * returns, creation goes through. A full disk is never taken for a damaged
 * database (308), which such a disk had made of the first read (the log's
 * index could not grow: an I/O error) or of the first commit; a database
 * that is damaged is still 308 there. Needs a small file system of its own
 * (root only). */
TEST(KxInstance, CreationOnAFullDiskIsRefusedForWantOfRoomNotTakenForDamage) {
  const struct {
    const char *name;
    std::function<void(const std::string &conf)> before;
    int32_t expected;
  } cases[] = {
      {"after a clean stop",
       [](const std::string &conf) {
         Instance made(conf);
         ASSERT_EQ(made.rc(), VXEC_OK);
         settings *ctx = kx::settingsGet(made.get(), nullptr);
         ASSERT_EQ(kx::setConfig(ctx, kx::confField(KXB_conf_BoxRoot), (conf + "-boxes").c_str(), nullptr),
                   VXEC_OK);
         kx::dbExec(kx::threadDb(ctx), {"insert into boxes (providerUrl, name, boxKey, email, accessCode) values "
                                        "('u/', 'kept', 'k', 'e', 'c')"});
       },
       VXEC_CANT_WRITE},
      {"a first start", [](const std::string &) {}, VXEC_CANT_WRITE},
      {"a damaged database",
       [](const std::string &conf) {
         std::filesystem::create_directories(conf);
         kxtest::writeFile(conf + "/koravel.sqlite", std::string(4096, 'j'));
       },
       VXEC_CANNOT_OPEN_DB},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string conf = tmp / "conf";
    vxtest::SmallFileSystem small(conf, "16m");
    if (!small.mounted()) GTEST_SKIP() << small.why();
    ASSERT_NO_FATAL_FAILURE(c.before(conf));
    const std::string dbFile = conf + "/koravel.sqlite";
    const std::string rows = vxtest::databaseRows(dbFile);
    const std::string bytes = kxtest::readFile(dbFile);
    ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(conf + "/filler"));
    ASSERT_EQ(small.freeBytes(), 0u);

    kxbCtx ctx = nullptr;
    EXPECT_EQ(kxNewInstance(conf.c_str(), true, &ctx), c.expected) << ytkLastError();
    EXPECT_EQ(ctx, nullptr);
    const std::string reason = ytkLastError();
    if (c.expected == VXEC_CANT_WRITE) {
      EXPECT_NE(reason.find("'" + conf + "'"), std::string::npos) << "the folder is named: " << reason;
    }
    const std::string after = vxtest::databaseRows(dbFile);
    if (rows == "<no database>") {
      EXPECT_EQ(after.find("CREATE"), std::string::npos) << "no table was made:\n" << after;
    } else {
      EXPECT_EQ(after, rows) << "the database changed";
    }
    if (c.expected == VXEC_CANNOT_OPEN_DB) {
      EXPECT_EQ(kxtest::readFile(dbFile), bytes) << "the file is left as it was";
      continue;
    }

    std::filesystem::remove(conf + "/filler");
    Instance again(conf);
    EXPECT_EQ(again.rc(), VXEC_OK) << "usable once room returns: " << ytkLastError();
  }
}

TEST(KxInstance, FatalStopGoesThroughTheExitFunction) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  kxtest::Recorder events;
  kxSetEventCallback(inst.get(), kxtest::Recorder::callback, &events);
  ASSERT_EQ(kxStart(inst.get()), VXEC_OK);
  kxtest::FatalGuard guard(inst.get());
  testing::internal::CaptureStderr();
  try {
    kx::fatalStop(inst.get(), "broken %s", "beyond repair");
    FAIL() << "the fatal stop returned";
  } catch (const kxtest::FatalExit &exit) {
    EXPECT_EQ(exit.status, kx::kFatalExitStatus);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("broken beyond repair"), std::string::npos);
  ASSERT_TRUE(events.waitFor(245));
  for (const kxtest::Event &ev : events.events()) {
    if (ev.type == 245) {
      EXPECT_EQ(ev.stuff, VXEC_DB_ERROR);
      EXPECT_EQ(ev.text, "broken beyond repair");
    }
  }
  EXPECT_TRUE(inst.get()->e->quit.load()) << "delivering 245 raises quit";
}

/* The wait of a fatal stop belongs to its instance, and the toolkit reads the
 * one of the instance it works for: a started instance waits longer than a
 * made one beside it, and a test's zero delay holds for its own instance. */
TEST(KxInstance, FatalStopDelayIsTheInstances) {
  TempDir started, made;
  Instance a(started.path());
  Instance b(made.path());
  ASSERT_EQ(a.rc(), VXEC_OK);
  ASSERT_EQ(b.rc(), VXEC_OK);
  ASSERT_EQ(kxStart(a.get()), VXEC_OK);
  EXPECT_EQ(tkDeathDelay(&a.get()->tk), 10000);
  EXPECT_EQ(tkDeathDelay(&b.get()->tk), 1000);
  {
    kxtest::FatalGuard guard(b.get());
    EXPECT_EQ(tkDeathDelay(&b.get()->tk), 0);
    EXPECT_EQ(tkDeathDelay(&a.get()->tk), 10000);
  }
  EXPECT_EQ(tkDeathDelay(&b.get()->tk), 1000);
}

}  // namespace
