/*
 * The activity work queue: markings and their merge, the sub-tree move of a
 * folder change, the 10 s quiet rule with foreground before background, the
 * branch exclusion, the optimistic start and the end of a run, the
 * folder-thread limit, the activity thread running folder threads up to
 * its limit, and its wait for a settling folder on a stopped clock.
 *
 * The queue functions run on the test's thread against an instance that is
 * not started (its actdb made by hand) and the engine clock set by the
 * test; the thread test starts the instance with a folder-thread body of
 * its own.
 */
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kx_activity.h"
#include "kx_db.h"
#include "kx_clock.h"
#include "kx_fixture.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_settings.h"
#include "vu_log.h"
#include "vxec.h"

using kxtest::Instance;
using kxtest::TempDir;

namespace {

constexpr msec_t kT0 = 1'800'000'000'000;

/* One queue row as read back. */
struct Row {
  bool found = false;
  int64_t boxId = 0, orderStamp = 0, timeStamp = 0, serverId = 0;
  std::string filePart;
  int32_t background = 0, folderChange = 0, state = 0;
};

class KxActivity : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(inst_.rc(), VXEC_OK);
    ctx_ = kx::settingsGet(inst_.get(), nullptr);
    ctx_->e->actdb = kx::dbMemOpen(ctx_, "actdb", {});
    kx::createActivies(ctx_);
    kx::setTestClock(ctx_, kT0);
  }
  void TearDown() override { kx::setTestClock(ctx_, 0); }

  void at(int64_t seconds) { kx::setTestClock(ctx_, kT0 + seconds * 1000); }
  sec_t t0() const { return kT0 / 1000; }

  Row row(int64_t id) {
    static const char *const sql =
        "select boxId, filePart, background, orderStamp, timeStamp, folderChange, state, serverId from activity where "
        "id = ?";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    kx::dbBindInt(st, 1, id);
    Row r;
    if (dbNextRow(st) == SQLITE_ROW) {
      r.found = true;
      r.boxId = kx::dbColInt64(st, 0);
      r.filePart = kx::dbColString(st, 1);
      r.background = kx::dbColInt(st, 2);
      r.orderStamp = kx::dbColInt64(st, 3);
      r.timeStamp = kx::dbColInt64(st, 4);
      r.folderChange = kx::dbColInt(st, 5);
      r.state = kx::dbColInt(st, 6);
      r.serverId = kx::dbColInt64(st, 7);
    }
    kx::dbFinish(st);
    return r;
  }

  void actSql(const std::string &sql) { kx::dbExec(ctx_->e->actdb.get(), {sql}); }

  /* A background row as the full rescan queues it (ready at once). */
  void background(int64_t id, int64_t boxId, const std::string &path) {
    actSql("insert into activity (background, folderChange, orderStamp, state, boxId, filePart, serverId, id, "
           "timeStamp) values (1, 1, stamp(), 0, " +
           std::to_string(boxId) + ", '" + path + "', 5, " + std::to_string(id) + ", " + std::to_string(id) + ")");
  }

  /* The id popActivity picks now, 0 for none. */
  int64_t picked() {
    kx::act item;
    return kx::popActivity(ctx_, &item) ? item.id : 0;
  }

  TempDir dir_;
  Instance inst_{dir_.path()};
  settings *ctx_ = nullptr;
};

TEST_F(KxActivity, MarkingsMergeIntoOneRowPerFolder) {
  kx::setActivity(ctx_, 10, 1, "a", 0, kx::kActSettle);
  Row r = row(10);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.timeStamp, t0());
  EXPECT_EQ(r.serverId, 0);
  EXPECT_EQ(r.state, 0) << "a new row holds only lock bits";

  at(3);
  const int64_t before = r.orderStamp;
  kx::setActivity(ctx_, 10, 1, "a", 7, kx::kActFolderLock);
  r = row(10);
  EXPECT_EQ(r.serverId, 7);
  EXPECT_EQ(r.timeStamp, t0()) << "a marking without 0x2 keeps the time";
  EXPECT_EQ(r.state, kx::kActFolderLock);
  EXPECT_GT(r.orderStamp, before);
  kx::setActivity(ctx_, 10, 1, "a", 3, 0);
  EXPECT_EQ(row(10).serverId, 7) << "the larger server id stays";

  /* The continue flag: a quiet marking gives it, a plain one takes it. */
  kx::setActivity(ctx_, 10, 1, "a", 0, kx::kActQuiet | kx::kActSettle);
  r = row(10);
  EXPECT_TRUE(r.state & kx::kActSettle);
  EXPECT_EQ(r.timeStamp, t0() + 3);
  kx::setActivity(ctx_, 10, 1, "a", 0, kx::kActSettle);
  EXPECT_FALSE(row(10).state & kx::kActSettle);

  /* Any marking makes a background row foreground. */
  background(11, 1, "b");
  kx::setActivity(ctx_, 11, 1, "b", 0, 0);
  EXPECT_EQ(row(11).background, 0);
}

TEST_F(KxActivity, FolderChangeMovesExactlyTheFoldersBelowToTheBack) {
  background(20, 1, "a/b");
  background(21, 1, "a_b/c");  /* "_" is no wildcard */
  background(22, 1, "A/b");    /* case counts */
  background(23, 1, "ab");     /* a sibling sharing the prefix */
  background(24, 2, "a/b");    /* another box */
  actSql("update activity set state = 0x6 where id = 20");
  at(4);
  kx::setActivity(ctx_, 19, 1, "a", 5, kx::kActSettle | kx::kActFolderChange);
  const Row marked = row(19), below = row(20);
  EXPECT_GT(below.orderStamp, marked.orderStamp);
  EXPECT_EQ(below.background, 0);
  EXPECT_EQ(below.folderChange, 1);
  EXPECT_EQ(below.timeStamp, t0() + 4) << "the saved 0x2 moves the time to now";
  EXPECT_EQ(below.state & 0x6, 0) << "saved bits are applied and cleared";
  for (const int64_t other : {21, 22, 23, 24}) EXPECT_EQ(row(other).background, 1) << other;

  /* The box root's folder change takes the whole box, behind the root. */
  const int64_t last = row(24).orderStamp;
  kx::setActivity(ctx_, 18, 1, "", 5, kx::kActFolderChange);
  for (const int64_t id : {18, 19, 20, 21, 22, 23}) {
    EXPECT_GT(row(id).orderStamp, last) << id;
    EXPECT_EQ(row(id).background, 0) << id;
  }
  EXPECT_EQ(row(24).background, 1);
}

/* A folder whose run leaves its folder to the parent's run (another folder
 * under its name) marks the parent with a folder change while its own row
 * runs. The box root marked so comes before the folders below it, the
 * running one too: the hand-off leads to the root's run, once, however the
 * two were queued before. */
TEST_F(KxActivity, AHandOffToTheBoxRootLeadsToTheRootsRun) {
  kx::setActivity(ctx_, 3, 1, "A", 5, kx::kActSettle);
  kx::setActivity(ctx_, 1, 1, "", 5, kx::kActSettle); /* a file at the top, after A */
  at(10);
  kx::act item;
  ASSERT_TRUE(kx::popActivity(ctx_, &item));
  ASSERT_EQ(item.id, 3);
  ASSERT_TRUE(kx::startActivity(ctx_, item));
  kx::registerActivity(ctx_, item);
  kx::setActivity(ctx_, 1, 1, "", 5, kx::kActDue | kx::kActFolderChange);
  kx::clearActivity(ctx_, 3, 1, "A");
  EXPECT_GT(row(3).orderStamp, row(1).orderStamp) << "the folder stayed ahead of the root";
  EXPECT_EQ(picked(), 1) << "the root is due at once";
  for (const int64_t later : {20, 30}) {
    at(later);
    EXPECT_EQ(picked(), 1) << "at +" << later << " s";
  }
}

TEST_F(KxActivity, QuietRuleAndForegroundBeforeBackground) {
  kx::setActivity(ctx_, 30, 1, "fresh", 5, kx::kActSettle);
  background(31, 1, "old");
  kx::setActivity(ctx_, 32, 1, "unposted", 0, 0); /* serverId 0: never picked */
  at(5);
  EXPECT_EQ(picked(), 31) << "a folder changed 5 s ago waits; background work goes on";
  at(9);
  EXPECT_EQ(picked(), 31);
  at(10);
  EXPECT_EQ(picked(), 30) << "quiet for 10 s: foreground first";
  actSql("update activity set state = 0x200 where id = 30");
  EXPECT_EQ(picked(), 31) << "a pull-locked row is never picked";
  actSql("delete from activity where id = 31");
  EXPECT_EQ(picked(), 0);
  kx::setActivity(ctx_, 32, 1, "unposted", 9, 0);
  EXPECT_EQ(picked(), 32) << "a marking brings the server id";
}

TEST_F(KxActivity, NeverPicksAnAncestorOrDescendantOfARunningFolder) {
  struct Case {
    const char *running;
    int64_t candidateBox;
    const char *candidate;
    bool pickable;
  } cases[] = {
      {"a/b", 1, "", false},     {"a/b", 1, "a", false},    {"a/b", 1, "a/b", false},
      {"a/b", 1, "a/b/c", false}, {"a/b", 1, "a/bc", true},  {"a/b", 1, "a_b", true},
      {"a/b", 1, "c", true},     {"a/b", 2, "a", true},     {"", 1, "x/y", false},
      {"", 2, "", true},         {"a%", 1, "ab/c", true},   {"a%", 1, "a%/c", false},
  };
  for (const Case &c : cases) {
    actSql("delete from activity");
    actSql("delete from current");
    kx::act running;
    running.boxId = 1;
    running.filePart = c.running;
    running.id = 99;
    kx::registerActivity(ctx_, running);
    EXPECT_TRUE(kx::activeFolder(ctx_, 99));
    background(40, c.candidateBox, c.candidate);
    EXPECT_EQ(picked() == 40, c.pickable) << "running '" << c.running << "', candidate box " << c.candidateBox
                                          << " '" << c.candidate << "'";
  }
  EXPECT_FALSE(kx::activeFolder(ctx_, 0));
}

TEST_F(KxActivity, StartIsOptimisticAndTheRunEndReleasesOrKeepsTheRow) {
  kx::setActivity(ctx_, 50, 1, "a", 5, kx::kActSettle | kx::kActFolderChange);
  at(10);
  kx::act item;
  ASSERT_TRUE(kx::popActivity(ctx_, &item));
  kx::setActivity(ctx_, 50, 1, "a", 5, kx::kActSettle); /* marked between pick and start */
  EXPECT_FALSE(kx::startActivity(ctx_, item));

  at(20);
  ASSERT_TRUE(kx::popActivity(ctx_, &item));
  ASSERT_TRUE(kx::startActivity(ctx_, item));
  kx::registerActivity(ctx_, item);
  Row r = row(50);
  EXPECT_EQ(r.timeStamp, 0);
  EXPECT_EQ(r.state, kx::kActStarted | kx::kActSettle | kx::kActFolderChange);
  EXPECT_EQ(picked(), 0) << "a started row is not picked again";

  /* Marked while running: kept, pickable again after its new 10 s. */
  at(25);
  kx::setActivity(ctx_, 50, 1, "a", 5, kx::kActSettle);
  kx::clearActivity(ctx_, 50, 1, "a");
  EXPECT_FALSE(kx::activeFolder(ctx_, 50));
  r = row(50);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.state & 0x16, 0);
  EXPECT_EQ(picked(), 0);
  at(35);
  EXPECT_EQ(picked(), 50);

  /* Not marked while running: the row goes. A renewal brings back the
   * saved flags. */
  ASSERT_TRUE(kx::popActivity(ctx_, &item));
  ASSERT_TRUE(kx::startActivity(ctx_, item));
  kx::renewActivity(ctx_, 50);
  r = row(50);
  EXPECT_EQ(r.timeStamp, t0() + 35);
  EXPECT_EQ(r.folderChange, 1);
  EXPECT_EQ(r.state, kx::kActStarted);
  kx::clearActivity(ctx_, 50, 1, "a");
  EXPECT_TRUE(row(50).found) << "the renewal set a time: due again";
  at(45);
  ASSERT_TRUE(kx::popActivity(ctx_, &item));
  ASSERT_TRUE(kx::startActivity(ctx_, item));
  kx::clearActivity(ctx_, 50, 1, "a");
  EXPECT_FALSE(row(50).found);
  kx::renewActivity(ctx_, 50); /* nothing to renew */
  EXPECT_FALSE(row(50).found);
}

/* A due marking (the ids a folder run waited for have come) is picked at
 * once, keeps a running thread going, survives the end of a run that was
 * in progress, and never shortens a quiet time still running. */
TEST_F(KxActivity, ADueMarkingIsPickedWithoutAQuietTimeAndOutlivesARunningThread) {
  kx::setActivity(ctx_, 60, 1, "a", 5, kx::kActQuiet | kx::kActDue);
  EXPECT_EQ(picked(), 60) << "no quiet time";
  kx::act item;
  ASSERT_TRUE(kx::popActivity(ctx_, &item));
  ASSERT_TRUE(kx::startActivity(ctx_, item));
  kx::registerActivity(ctx_, item);
  at(1);
  kx::setActivity(ctx_, 60, 1, "a", 5, kx::kActQuiet | kx::kActDue);
  EXPECT_NE(row(60).state & kx::kActSettle, 0) << "the running thread is not told to give up";
  kx::clearActivity(ctx_, 60, 1, "a");
  ASSERT_TRUE(row(60).found) << "marked while running: kept";
  EXPECT_EQ(picked(), 60) << "and due at once";

  kx::setActivity(ctx_, 61, 1, "b", 5, kx::kActSettle);
  at(3);
  kx::setActivity(ctx_, 61, 1, "b", 5, kx::kActQuiet | kx::kActDue);
  EXPECT_EQ(row(61).timeStamp, t0() + 1) << "a change 2 s ago still settles";
}

/* A pull that takes the folder while a folder run is on it keeps it when
 * the run ends: the row that carries the pull lock stays (unpickable)
 * until the pull clears the lock, whether or not its marking set a time. */
TEST_F(KxActivity, TheEndOfARunLeavesAPullsLockInPlace) {
  const struct {
    const char *name;
    int32_t marking;
  } cases[] = {
      {"lock alone", kx::kActPullLock | kx::kActQuiet},
      {"lock and settle", kx::kActPullLock | kx::kActQuiet | kx::kActSettle},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    actSql("delete from activity");
    actSql("delete from current");
    kx::setTestClock(ctx_, kT0);
    kx::setActivity(ctx_, 70, 1, "a", 5, kx::kActSettle);
    at(10);
    kx::act item;
    ASSERT_TRUE(kx::popActivity(ctx_, &item));
    ASSERT_TRUE(kx::startActivity(ctx_, item));
    kx::registerActivity(ctx_, item);
    kx::setActivity(ctx_, 70, 1, "a", 5, c.marking);
    kx::clearActivity(ctx_, 70, 1, "a");
    const Row r = row(70);
    ASSERT_TRUE(r.found) << "the pull's row is gone";
    EXPECT_EQ(r.state & kx::kActPullLock, kx::kActPullLock);
    EXPECT_EQ(r.state & kx::kActStarted, 0);
    at(30);
    EXPECT_EQ(picked(), 0) << "picked while the pull holds the folder";
    actSql("update activity set state = state & ~512 where id = 70"); /* the pull lets go */
    EXPECT_EQ(picked(), 70) << "the folder the pull changed runs again";
  }
}

TEST_F(KxActivity, ClearBoxActivitiesDropsOnlyThatBox) {
  background(60, 1, "a");
  background(61, 2, "a");
  kx::act running;
  running.boxId = 1;
  running.id = 60;
  kx::registerActivity(ctx_, running);
  kx::clearBoxActivities(ctx_, 1);
  EXPECT_FALSE(row(60).found);
  EXPECT_FALSE(kx::activeFolder(ctx_, 60));
  EXPECT_TRUE(row(61).found);
}

TEST(KxActivityLimit, ThreadLimitGrowsWithTheQueueWithinItsClamp) {
  struct Case {
    int64_t configured, queued;
    int32_t limit;
  } cases[] = {
      {1, 0, 1},     {1, 90000, 1},  {5, 0, 2},     {5, 3500, 3},    {5, 999999, 5},
      {70, 0, 2},    {70, 99999999, 50}, {0, 5000, 1}, {-4, 0, 1},   {50, 50000, 50},
  };
  for (const Case &c : cases)
    EXPECT_EQ(kx::folderThreadLimit(c.configured, c.queued), c.limit) << c.configured << " / " << c.queued;
}

/* The activity thread with a folder-thread body that holds each folder until
 * the test lets it go. */
struct Held {
  static inline std::mutex mux;
  static inline int running = 0, most = 0;
  static inline std::vector<int64_t> started;
  static inline bool release = false;

  static void body(kx::folderCtx *start) {
    std::unique_ptr<kx::folderCtx> owned(start);
    {
      std::lock_guard lock(mux);
      started.push_back(start->folderId);
      most = std::max(most, ++running);
    }
    vxtest::Eventually(
        [&] {
          std::lock_guard lock(mux);
          return release || start->ctx->e->quit.load();
        },
        std::chrono::seconds(10));
    {
      std::lock_guard lock(mux);
      --running;
    }
    if (!start->ctx->e->quit.load()) kx::clearActivity(start->ctx, start->folderId, start->boxId, start->filePart.c_str());
  }
};

TEST(KxActivityThread, RunsFolderThreadsUpToTheLimitAndEveryFolderOnce) {
  TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(vuMkdir(root.c_str(), 0755, true), VXEC_OK);
  Instance inst(dir / "config");
  ASSERT_EQ(inst.rc(), VXEC_OK);
  settings *ctx = kx::settingsGet(inst.get(), nullptr);
  ASSERT_EQ(kx::setConfig(ctx, kx::confField(KXB_conf_BoxRoot), root.c_str(), nullptr), VXEC_OK);
  ASSERT_EQ(kx::setConfig(ctx, kx::confField(KXB_conf_MaxFolderThreads), "1", nullptr), VXEC_OK);
  ctx->e->folderBody.store(Held::body);
  ASSERT_EQ(kxStart(inst.get()), VXEC_OK);
  for (int64_t id = 1; id <= 3; ++id) kx::setActivity(ctx, id, 1, ("f" + std::to_string(id)).c_str(), 5, 0);
  ASSERT_TRUE(vxtest::Eventually([&] {
    std::lock_guard lock(Held::mux);
    return Held::started.size() == 1;
  }));
  {
    std::lock_guard lock(Held::mux);
    Held::release = true;
  }
  ASSERT_TRUE(vxtest::Eventually([&] {
    std::lock_guard lock(Held::mux);
    return Held::started.size() == 3 && Held::running == 0;
  })) << Held::started.size() << " started, " << Held::running << " running";
  EXPECT_TRUE(vxtest::Eventually([&] { return kx::finalizeFolderThreads(ctx) == 0 && ctx->e->folderCnt.load() == 0; }));
  std::lock_guard lock(Held::mux);
  EXPECT_EQ(Held::most, 1);
  EXPECT_EQ(Held::started, (std::vector<int64_t>{1, 2, 3})) << "in marking order";
}

/* A folder-thread body that notes the folder and ends its run at once. */
struct Noted {
  static inline std::mutex mux;
  static inline std::vector<int64_t> started;

  static void body(kx::folderCtx *start) {
    std::unique_ptr<kx::folderCtx> owned(start);
    {
      std::lock_guard lock(mux);
      started.push_back(start->folderId);
    }
    kx::clearActivity(start->ctx, start->folderId, start->boxId, start->filePart.c_str());
  }
  static std::vector<int64_t> seen() {
    std::lock_guard lock(mux);
    return started;
  }
};

TEST(KxActivityThread, ASettlingFolderStartsWhenTheStoppedClockPassesItsQuietTime) {
  TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(vuMkdir(root.c_str(), 0755, true), VXEC_OK);
  Instance inst(dir / "config");
  ASSERT_EQ(inst.rc(), VXEC_OK);
  settings *ctx = kx::settingsGet(inst.get(), nullptr);
  ASSERT_EQ(kx::setConfig(ctx, kx::confField(KXB_conf_BoxRoot), root.c_str(), nullptr), VXEC_OK);
  ctx->e->folderBody.store(Noted::body);
  kx::setTestClock(ctx, kT0);
  kxtest::LogCapture log(VU_LOG_VERB);
  ASSERT_EQ(kxStart(inst.get()), VXEC_OK);
  kx::setActivity(ctx, 7, 1, "f7", 5, kx::kActSettle);
  /* The marking woke the thread; its pick found the folder still settling. */
  ASSERT_TRUE(vxtest::Eventually([&] { return log.has("not ready yet"); }));
  kx::setTestClock(ctx, kT0 + (kx::kActQuietSeconds - 1) * 1000);
  EXPECT_TRUE(Noted::seen().empty()) << "started before its quiet time";
  /* The clock passing the quiet time ends the thread's wait. */
  kx::setTestClock(ctx, kT0 + kx::kActQuietSeconds * 1000);
  EXPECT_TRUE(vxtest::Eventually([&] { return Noted::seen() == std::vector<int64_t>{7}; }));
  inst.stop();
}

}  // namespace
