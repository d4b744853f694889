/*
 * The database layer on real SQLite: the new file's schema, per-thread
 * connections, busy retries between writers, write results, probes, the
 * fatal stops of misuse, shared in-memory connections, busy waits that
 * end once the instance quits, and writes that pause while the disk is
 * full.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kx_db.h"
#include "kx_events.h"
#include "kx_fixture.h"
#include "small_fs.h"
#include "kx_life.h"
#include "kx_schema.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vxec.h"

using kxtest::Instance;
using kxtest::LogCapture;
using kxtest::TempDir;

namespace {

int64_t scalar(kx::DbCon *db, const std::string &text) {
  const char *sql = text.c_str();
  kx::Stmt *st = dbPrepare(db, &sql);
  const int64_t value = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
  kx::dbFreeQuery(st);
  return value;
}

std::string text(kx::DbCon *db, const std::string &query) {
  const char *sql = query.c_str();
  kx::Stmt *st = dbPrepare(db, &sql);
  const std::string value = dbNextRow(st) == SQLITE_ROW ? kx::dbColString(st, 0) : "<none>";
  kx::dbFreeQuery(st);
  return value;
}

/* A column's text read as an owned copy: the text, an empty text, or NULL
 * for SQL NULL; the copy outlives the row. */
TEST(KxDb, ColumnTextCopies) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  const char *sql = "select 'caf\xc3\xa9', '', null, 42";
  kx::Stmt *st = dbPrepare(kx::threadDb(inst.get()), &sql);
  ASSERT_EQ(dbNextRow(st), SQLITE_ROW);
  const std::optional<std::string> expected[] = {"caf\xc3\xa9", "", std::nullopt, "42"};
  std::vector<std::optional<std::string>> copies;
  for (int col = 0; col < 4; ++col) copies.push_back(vu::takeText(kx::dbColStrDup(st, col)));
  kx::dbFreeQuery(st);
  for (int col = 0; col < 4; ++col) EXPECT_EQ(copies[col], expected[col]) << "column " << col;
}

TEST(KxDb, NewFileHasTheCurrentSchema) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  kx::DbCon *db = kx::threadDb(inst.get());
  EXPECT_EQ(kx::dbGetVersion(db), kx::kSchemaVersion);
  EXPECT_EQ(scalar(db, "select group_concat(id) from (select id from roles order by id)"), 1) << "first role";
  EXPECT_EQ(text(db, "select group_concat(id || ':' || perms) from (select id, perms from roles order by id)"),
            "1:65535,3:1,4:3,5:16777215");
  EXPECT_EQ(text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(db, "PRAGMA synchronous"), 1) << "NORMAL under WAL";
  kx::dbExec(db, {"insert into roles (boxLangId, perms) values (0, 0)"});
  EXPECT_GT(scalar(db, "select max(id) from roles"), 100) << "a later role gets an id above 100";
  EXPECT_TRUE(kx::dbHasTable(db, "boxes"));
  EXPECT_FALSE(kx::dbHasTable(db, "pushQueue"));
  EXPECT_TRUE(kx::dbHasIndex(db, "files", "iFolderId"));
  EXPECT_TRUE(kx::dbHasAutoInc(db, "events"));
  EXPECT_TRUE(kx::dbHasColumn(db, "users", "meta"));
  EXPECT_FALSE(kx::dbHasColumn(db, "users", "Meta")) << "column names compare exactly";
}

TEST(KxDb, WriteResultsAndBinding) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  kx::DbCon *db = kx::threadDb(inst.get());
  static const char *const insert = "insert into settings (section, key, value) values ('t', ?, ?)";
  int64_t ids[2] = {};
  for (int i = 0; i < 2; ++i) {
    kx::Stmt *st = dbPrepare(db, &insert);
    kx::dbBindStr(st, 1, i == 0 ? "a" : "b");
    kx::dbBindStr(st, 2, nullptr);
    EXPECT_EQ(dbNextRow(st), SQLITE_DONE);
    ids[i] = kx::getLastInsertId(st);
    kx::dbFinish(st);
  }
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(scalar(db, "select count(*) from settings where section = 't' and value = ''"), 2)
      << "a NULL text binds the empty text";
  static const char *const update = "update settings set value = 'x' where section = ?";
  kx::Stmt *st = dbPrepare(db, &update);
  kx::dbBindStr(st, 1, "t");
  dbNextRow(st);
  EXPECT_EQ(kx::dbFinishGetRows(&st), 2);
  EXPECT_EQ(st, nullptr);
  static const char *const select = "select key from settings where section = 't'";
  st = dbPrepare(db, &select);
  while (dbNextRow(st) == SQLITE_ROW) {
  }
  EXPECT_EQ(kx::dbFinishGetRows(&st), 0) << "a select changes no rows";
}

/* A cached statement never runs in place of another text that comes with
 * the same key (the address of one variable holding different texts). */
TEST(KxDb, OneKeyWithAnotherTextPreparesThatText) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  kx::DbCon *db = kx::threadDb(inst.get());
  const char *sql = "insert into settings (section, key, value) values ('k', 'first', '')";
  for (const char *text : {"insert into settings (section, key, value) values ('k', 'first', '')",
                           "insert into settings (section, key, value) values ('k', 'second', '')"}) {
    sql = text;
    kx::Stmt *st = dbPrepare(db, &sql);
    dbNextRow(st);
    kx::dbFinish(st);
  }
  EXPECT_EQ(text(db, "select group_concat(key) from settings where section = 'k'"), "first,second");
}

TEST(KxDb, BelowAFolderMeansExactlyItsSubtree) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  kx::DbCon *db = kx::threadDb(inst.get());
  for (const char *key : {"a_b", "a_b/x", "a_b/x/y", "axb/x", "A_B/x", "a_b0", "a_bc/x", "a%b/x", "a", "a_b.txt"}) {
    static const char *const insert = "insert into settings (section, key, value) values ('below', ?, '')";
    kx::Stmt *st = dbPrepare(db, &insert);
    kx::dbBindStr(st, 1, key);
    dbNextRow(st);
    kx::dbFinish(st);
  }
  struct Case {
    const char *folder;
    const char *expected;
  } cases[] = {
      {"a_b", "a_b/x,a_b/x/y"},
      {"a%b", "a%b/x"},
      {"A_B", "A_B/x"},
      {"", "A_B/x,a,a%b/x,a_b,a_b.txt,a_b/x,a_b/x/y,a_b0,a_bc/x,axb/x"},
  };
  for (const Case &c : cases) {
    const std::string query = "select group_concat(key) from (select key from settings where section = 'below' and " +
                              kx::belowClause("key", c.folder) + " order by key)";
    const char *sql = query.c_str();
    kx::Stmt *st = dbPrepare(db, &sql);
    EXPECT_EQ(kx::bindBelow(st, 1, c.folder), c.folder[0] == '\0' ? 1 : 3);
    EXPECT_EQ(dbNextRow(st), SQLITE_ROW);
    EXPECT_EQ(kx::dbColString(st, 0), c.expected) << "below '" << c.folder << "'";
    kx::dbFreeQuery(st);
  }
}

TEST(KxDb, EachThreadHasItsOwnConnection) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  kx::ThreadCtx *mine = kx::getThreadCtx(inst.get());
  EXPECT_EQ(kx::getThreadCtx(inst.get()), mine);
  kx::ThreadCtx *other = nullptr;
  bool sameAgain = false;
  std::thread([&] {
    other = kx::getThreadCtx(inst.get());
    sameAgain = kx::getThreadCtx(inst.get()) == other;
    kx::freeThreadCtx(inst.get());
    EXPECT_FALSE(kx::hasThreadCtx(inst.get()));
  }).join();
  EXPECT_NE(other, mine);
  EXPECT_TRUE(sameAgain);
}

TEST(KxDb, WritersWaitOutEachOthersLocks) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  settings *ctx = inst.get();
  LogCapture log(VU_LOG_VERB);
  /* One writer holds the write lock until the other has been turned away
   * once; then it lets go and the other's write goes through. */
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    kx::DbCon *db = kx::threadDb(ctx);
    kx::dbExec(db, {"begin immediate", "insert into settings (section, key, value) values ('w', 'holder', '')"});
    holding = true;
    vxtest::Eventually([&] { return log.has("Waiting for db lock iteration: 1"); }, std::chrono::seconds(10));
    kx::dbExec(db, {"commit"});
    kx::freeThreadCtx(ctx);
  });
  ASSERT_TRUE(vxtest::Eventually([&] { return holding.load(); }));
  std::thread waiter([&] {
    kx::dbExec(kx::threadDb(ctx), {"insert into settings (section, key, value) values ('w', 'waiter', '')"});
    kx::freeThreadCtx(ctx);
  });
  /* And two writers in a race, many small writes each. */
  std::vector<std::thread> racers;
  for (int t = 0; t < 2; ++t) {
    racers.emplace_back([ctx, t] {
      static const char *const sql = "insert into settings (section, key, value) values ('race', ?, '')";
      kx::DbCon *db = kx::threadDb(ctx);
      for (int i = 0; i < 100; ++i) {
        kx::Stmt *st = dbPrepare(db, &sql);
        kx::dbBindStr(st, 1, (std::to_string(t) + "-" + std::to_string(i)).c_str());
        dbNextRow(st);
        kx::dbFinish(st);
      }
      kx::freeThreadCtx(ctx);
    });
  }
  holder.join();
  waiter.join();
  for (std::thread &racer : racers) racer.join();
  EXPECT_TRUE(log.has("Succeeded after"));
  kx::DbCon *db = kx::threadDb(ctx);
  EXPECT_EQ(scalar(db, "select count(*) from settings where section = 'w'"), 2);
  EXPECT_EQ(scalar(db, "select count(*) from settings where section = 'race'"), 200);
}

TEST(KxDb, BusyWaitEndsOnceTheInstanceQuits) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  sqlite3 *other = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "koravel.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "begin immediate", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<int> result{-1};
  std::thread writer([&] {
    static const char *const sql = "insert into settings (section, key, value) values ('q', 'k', '')";
    kx::Stmt *st = dbPrepare(kx::threadDb(inst.get()), &sql);
    result = dbNextRow(st);
    kx::dbFinish(st);
    kx::freeThreadCtx(inst.get());
  });
  kx::requestQuit(inst.get());
  EXPECT_TRUE(vxtest::Eventually([&] { return result.load() != -1; }, std::chrono::seconds(30)));
  writer.join();
  EXPECT_EQ(result.load(), SQLITE_BUSY);
  sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

/* A scoped query binds integers, hex values and texts in order, and is
 * finished on every way out of its scope: the same key prepares again
 * after an early return, and the connection closes without an unfinished
 * statement (which would be a fatal stop). */
TEST(KxDb, ScopedQueryBindsInOrderAndIsFinishedOnEveryWayOut) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  kx::DbCon *db = kx::threadDb(inst.get());
  static const char *const insert = "insert into settings (section, key, value) values (?, ?, ?)";
  for (int i = 0; i < 3; ++i) {
    kx::Query q(db, &insert);
    q.bind("q", std::string("k") + std::to_string(i), i == 2 ? kx::Query::Hex{255} : kx::Query::Hex{i});
    EXPECT_EQ(q.step(), SQLITE_DONE);
  }
  static const char *const update = "update settings set value = value + ? where section = ?";
  {
    kx::Query q(db, &update);
    q.bind(int64_t{1000}, "q");
    q.step();
    EXPECT_EQ(q.changes(), 3);
  }
  static std::atomic<const char *> built;
  const char *text = kx::sqlOnce(inst.get(), built, [] { return std::string("select value from settings where "
                                                                            "section = 'q' order by key"); });
  ASSERT_NE(text, nullptr);
  const auto firstValue = [&]() -> int64_t {
    kx::Query q(db, &built);
    if (q.row()) return q.int64(0); /* leaves with rows unread */
    return -1;
  };
  EXPECT_EQ(firstValue(), 1000);
  EXPECT_EQ(firstValue(), 1000) << "prepared again: the first use was finished";
  std::vector<std::string> values;
  {
    kx::Query q(db, &built);
    while (q.row()) values.push_back(q.text(0) + (q.isNull(0) ? "?" : ""));
  }
  EXPECT_EQ(values, (std::vector<std::string>{"1000", "1001", "1255"}));
  kxtest::FatalGuard guard(inst.get());
  EXPECT_NO_THROW(kx::freeThreadCtx(inst.get())) << "no statement left unfinished";
}

TEST(KxDb, MisuseIsAFatalStop) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  kx::DbCon *db = kx::threadDb(inst.get());
  kxtest::FatalGuard guard(inst.get());
  testing::internal::CaptureStderr();
  static const char *const sql = "select key from settings";
  kx::Stmt *first = dbPrepare(db, &sql);
  const int firstLine = __LINE__ - 1;
  EXPECT_THROW(dbPrepare(db, &sql), kxtest::FatalExit) << "a cached statement still in use";
  kx::dbFinish(first);
  const char *bad = "select nothing from nowhere";
  EXPECT_THROW(dbPrepare(db, &bad), kxtest::FatalExit) << "an SQL error";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("isn't finished"), std::string::npos) << err;
  EXPECT_NE(err.find(":" + std::to_string(firstLine)), std::string::npos) << "names the unfinished use: " << err;
  EXPECT_NE(err.find("[select nothing from nowhere]. Error: 1 - "), std::string::npos) << err;
}

TEST(KxDb, SharedInMemoryDatabase) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  auto mem = kx::dbMemOpen(inst.get(), "work", {"create table t (id integer primary key autoincrement, who integer)"});
  std::vector<std::thread> writers;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const char *sql = "insert into t (who) values (?)";
        kx::Stmt *st = dbPrepare(mem.get(), &sql);
        kx::dbBindInt(st, 1, t * 1000 + i);
        dbNextRow(st);
        const int64_t id = kx::getLastInsertId(st);
        kx::dbFinish(st);
        const char *check = "select who from t where id = ?";
        st = dbPrepare(mem.get(), &check);
        kx::dbBindInt(st, 1, id);
        if (dbNextRow(st) != SQLITE_ROW || kx::dbColInt(st, 0) != t * 1000 + i) ++mismatches;
        kx::dbFinish(st);
      }
    });
  }
  for (std::thread &w : writers) w.join();
  EXPECT_EQ(mismatches.load(), 0) << "each insert's row id belongs to that insert";
  EXPECT_EQ(scalar(mem.get(), "select count(*) from t"), 200);
  kx::dbClose(mem);
}

}  // namespace

/* A disk full to the last byte is a pause, never a stop: a transaction
 * whose commit finds no room (SQLite rolls all of it back) waits, the user
 * told once (233/70 naming the configuration folder), and once room returns
 * it is begun again and its writes replayed, so that every row arrives
 * once. A write paused when the instance quits is given up without a stop.
 * Needs a small file system of its own (root). */
TEST(KxDb, AWriteWithoutRoomWaitsForRoomAndIsReplayedWhole) {
  TempDir tmp;
  const std::string conf = tmp / "conf";
  vxtest::SmallFileSystem small(conf, "8m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  {
    Instance inst(conf);
    ASSERT_EQ(inst.rc(), VXEC_OK);
    settings *ctx = kx::settingsGet(inst.get(), nullptr);
    kxtest::FatalGuard guard(ctx);
    kx::DbCon *mine = kx::threadDb(ctx);
    kx::dbExec(mine, {"create table t (n, content)"});
    kx::dbShrinkLog(mine);
    kxtest::takeEvents(ctx);

    /* One writer thread, as an engine thread: a transaction of three rows,
     * then one row on its own. */
    std::atomic<int> stage{0};
    std::atomic<bool> fatal{false};
    auto writer = [&](int first) {
      try {
        kx::DbCon *db = kx::threadDb(ctx);
        static const char *const insertSql = "insert into t values(?, ?)";
        kx::dbExec(db, {"begin immediate"});
        for (int n = first; n < first + 3; ++n) kx::Query(db, &insertSql).bind(n, std::string(100000, 'r')).step();
        static const char *const commitSql = "commit";
        kx::Query(db, &commitSql).step();
        kx::Query(db, &insertSql).bind(first + 3, std::string(100000, 's')).step();
        stage = 1;
      } catch (const kxtest::FatalExit &) {
        fatal = true;
      }
      kx::freeThreadCtx(ctx);
    };
    const std::string filler = conf + "/filler";
    ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(filler));
    ASSERT_EQ(vxtest::freeBytes(conf), 0u);
    std::thread paused(writer, 1);
    ASSERT_TRUE(vxtest::Eventually([&] { return !kxtest::takeEvents(ctx, kx::kEventError).empty(); }))
        << "the pause was not told";
    EXPECT_FALSE(vxtest::Eventually([&] { return stage.load() != 0 || fatal.load(); }, std::chrono::milliseconds(1500)))
        << "the write went on without room, or stopped";
    std::filesystem::remove(filler);
    EXPECT_TRUE(vxtest::Eventually([&] { return stage.load() == 1 || fatal.load(); }, std::chrono::seconds(10)));
    paused.join();
    EXPECT_FALSE(fatal.load()) << "a full disk stopped the engine";
    EXPECT_EQ(scalar(mine, "select count(*) from t"), 4) << "each row once";
    EXPECT_EQ(scalar(mine, "select sum(n) from t"), 1 + 2 + 3 + 4);
    EXPECT_TRUE(kxtest::takeEvents(ctx, kx::kEventError).empty()) << "told once";

    /* Full again, and the instance quits during the pause. */
    ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(filler));
    stage = 0;
    std::thread given(writer, 11);
    ASSERT_TRUE(vxtest::Eventually([&] { return !kxtest::takeEvents(ctx, kx::kEventError).empty(); }))
        << "a second pause was not told";
    kx::requestQuit(ctx);
    EXPECT_TRUE(vxtest::Eventually([&] { return stage.load() == 1 || fatal.load(); }, std::chrono::seconds(10)))
        << "the wait outlived quit";
    given.join();
    EXPECT_FALSE(fatal.load()) << "a quit during a pause became a stop";
    std::filesystem::remove(filler);
    EXPECT_EQ(scalar(mine, "select count(*) from t where n > 10"), 0) << "the given-up writes are not half there";
  }
}

/* An instance on a small file system of its own, for writes short of room. */
class KxDbShortOfRoom : public kxtest::ShortOfRoomTest {};

/* Two writers each insert a row into one table and change that row through
 * the id the insert gave, in one transaction, while the disk is full to
 * its last byte: both are rolled back and paused, the second after its
 * insert took the id that the first one's rollback had freed. Once room
 * returns, the replay that comes first keeps its id and goes through; the
 * other would now get another id while its change still names the first
 * one's row, so it is given up rather than replayed there: its commit
 * answers SQLITE_BUSY and its caller runs it again. Each row ends with its
 * own writer's change. Needs a small file system of its own (root). */
TEST_F(KxDbShortOfRoom, AReplayThatCannotKeepItsRowIdsIsGivenUpAndItsCallerRunsAgain) {
  settings *ctx = ctx_;
  kxtest::FatalGuard guard(ctx);
  kx::DbCon *mine = kx::threadDb(ctx);
  kx::dbShrinkLog(mine);
  kxtest::takeEvents(ctx);
  LogCapture log(VU_LOG_WARN);
  struct Writer {
    const char *name;
    int64_t mark;
    int64_t id = 0;
    int runs = 0;
    std::atomic<bool> done{false}, fatal{false};
  } first{"first", 1}, second{"second", 2};
  auto write = [ctx](Writer *w) {
    try {
      kx::DbCon *db = kx::threadDb(ctx);
      static const char *const beginSql = "begin immediate";
      static const char *const insertSql =
          "insert into files (folderId, boxId, name, perms, objectName) values (0, 1, ?, 0, ?)";
      static const char *const markSql = "update files set state = ? where id = ?";
      static const char *const commitSql = "commit";
      for (bool committed = false; !committed;) {
        ++w->runs;
        kx::Query(db, &beginSql).step();
        {
          kx::Query insert(db, &insertSql);
          insert.bind(w->name, w->name).step();
          w->id = insert.lastInsertId();
        }
        kx::Query(db, &markSql).bind(w->mark, w->id).step();
        committed = kx::Query(db, &commitSql).step() == SQLITE_DONE;
      }
    } catch (const kxtest::FatalExit &) {
      w->fatal = true;
    }
    w->done = true;
    kx::freeThreadCtx(ctx);
  };
  const char *const paused = "no room on the disk for a database write, paused until there is";
  const std::string filler = conf_ + "/filler";
  ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(filler));
  std::thread a(write, &first);
  ASSERT_TRUE(vxtest::Eventually([&] { return log.count(paused) == 1; })) << "the first writer did not pause";
  std::thread b(write, &second);
  ASSERT_TRUE(vxtest::Eventually([&] { return log.count(paused) == 2; })) << "the second writer did not pause";
  EXPECT_FALSE(first.done.load() || second.done.load()) << "a write went on without room";
  std::filesystem::remove(filler);
  EXPECT_TRUE(vxtest::Eventually([&] { return first.done.load() && second.done.load(); }, std::chrono::seconds(30)));
  a.join();
  b.join();
  EXPECT_FALSE(first.fatal.load() || second.fatal.load()) << "a full disk stopped the engine";
  EXPECT_EQ(scalar(mine, "select count(*) from files"), 2);
  for (const Writer *w : {&first, &second}) {
    SCOPED_TRACE(w->name);
    EXPECT_EQ(text(mine, "select name from files where id = " + std::to_string(w->id)), w->name)
        << "the writer kept another row's id";
    EXPECT_EQ(scalar(mine, "select state from files where name = '" + std::string(w->name) + "'"), w->mark)
        << "a change reached another row";
  }
  EXPECT_EQ(first.runs + second.runs, 3) << "one replay kept, one given up and run again";
  EXPECT_EQ(log.count("is given up, its caller runs it again"), 1u);
}
