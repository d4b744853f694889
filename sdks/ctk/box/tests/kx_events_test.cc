/*
 * Application events: delivery in queue order from many threads, the
 * filters of single codes, transfer coalescing per second (driven by the
 * engine's test clock, so that nothing depends on how long a step took),
 * gone boxes and the purge of orphan rows, quit on 245 and 246, the marker
 * refresh, and waits that end on quit.
 */
#include <sqlite3.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_fixture.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_settings.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_time.h"
#include "vxec.h"

using kxtest::Event;
using kxtest::Instance;
using kxtest::LogCapture;
using kxtest::Recorder;
using kxtest::TempDir;

namespace {

// Tests here work in one of two ways. Where the instance is not started, handle and drain run the
// event filters on the test's own thread, so results can be checked as soon as the call returns.
// Where kxStart has run, the engine's dispatch thread takes events from the queue and calls the
// host, so the test has to poll with waitFor or Eventually. Many tests steer time with
// setTestClock, counting from this constant: 1700000000500 ms lies in second 1700000000, and
// adding 1000 ms reaches the next second.
constexpr msec_t kClockStart = 1700000000500;  // half a second into a second
const std::string kUid = "0123456789abcdef0123456789abcdef";

/* Runs SQL on the instance's database file from outside the engine. */
void sql(const std::string &dbFile, const std::string &text) {
  sqlite3 *db = nullptr;
  // A failed ASSERT leaves this helper, not the calling test, which carries on.
  ASSERT_EQ(sqlite3_open(dbFile.c_str(), &db), SQLITE_OK);
  // The engine has its own connection to the same file, so a lock it holds is waited out for up to
  // 10 s instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 10000);
  char *error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << text;
  // SQLite allocated the message, so it is released with sqlite3_free, after the line above has
  // printed it; on success the pointer is null and the call does nothing.
  sqlite3_free(error);
  sqlite3_close(db);
}

// Gives the first column of the first row, or -1 when there is none. A query that does not compile
// leaves st null, the step then returns no row, and the -1 keeps a broken query from passing as a
// count of 0.
int64_t count(const std::string &dbFile, const std::string &query) {
  sqlite3 *db = nullptr;
  sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr);
  const int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

/* Hands every queued event to the filters on this thread, as the dispatch
 * thread would; for instances that are not started. */
void drain(settings *ctx) {
  for (;;) {
    kx::AppEvent ev;
    {
      // The lock covers the check and the removal but not the handler, which may thus take evMux
      // itself. What gets queued meanwhile is found on the next round, and the loop ends at an
      // empty queue.
      std::lock_guard lock(ctx->e->evMux);
      if (ctx->e->appEvs.empty()) return;
      ev = std::move(ctx->e->appEvs.front());
      ctx->e->appEvs.pop_front();
    }
    kx::handleAppEvent(ctx, ev);
  }
}

// Passes one event straight to the filters, bypassing the queue, so its effects are complete on
// return. hasText keeps a missing text apart from an empty one, since a std::string cannot hold
// null.
void handle(settings *ctx, int32_t type, int64_t stuff, const char *text) {
  kx::AppEvent ev;
  ev.type = type;
  ev.stuff = stuff;
  ev.hasText = text != nullptr;
  if (text != nullptr) ev.text = text;
  kx::handleAppEvent(ctx, ev);
}

// Copies the matching events in recorded order. The result does not grow with later deliveries, so
// a test that waits for more has to call this again.
std::vector<Event> ofType(Recorder &rec, int32_t type) {
  std::vector<Event> out;
  for (const Event &ev : rec.events()) {
    if (ev.type == type) out.push_back(ev);
  }
  return out;
}

/* An instance in a fresh folder whose events `rec` records. */
struct Recorded {
  // Members are initialised from top to bottom: inst needs the folder's path and ctx needs inst,
  // so this order must stay.
  TempDir tmp;
  Instance inst{tmp.path()};
  settings *ctx = inst.get();
  Recorder rec;
  /* Puts the instance on the test clock at kClockStart and hands its events
   * to `rec`, starting the engine when `start`. */
  void open(bool start) {
    ASSERT_EQ(inst.rc(), VXEC_OK);
    // Clock and callback are set before the start, so the engine's threads see the test clock from
    // the beginning and the start event is recorded too.
    kx::setTestClock(ctx, kClockStart);
    kxSetEventCallback(ctx, Recorder::callback, &rec);
    if (start) {
      ASSERT_EQ(kxStart(ctx), VXEC_OK);
    }
  }
};

// Reads the flag under the mutex that belongs to it. A name that is not found gives false as well,
// so polling for a misspelt thread times out instead of passing.
bool threadFinished(settings *ctx, const std::string &name) {
  for (kx::NamedThread &nt : ctx->e->threads) {
    if (nt.name != name) continue;
    std::lock_guard lock(nt.done->mux);
    return nt.done->finished;
  }
  return false;
}

TEST(KxEvents, DeliveredInQueueOrderFromSeveralThreadsOnOneThread) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  struct Seen {
    std::mutex mux;
    std::vector<std::pair<int64_t, std::string>> events;
    std::set<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
  } seen;
  auto cb = [](int32_t type, int64_t stuff, const char *text, void *user) {
    auto *s = static_cast<Seen *>(user);
    // fetch_add returns the earlier value: 0 means no other callback is running, anything else is
    // an overlap, which stays noted until the end. This comes before the type check so that events
    // of other types count too.
    if (s->inside.fetch_add(1) != 0) s->overlapped.store(true);
    // The engine sends events of its own as well, such as the one for its start; they must not
    // enter the list whose exact size is checked below.
    if (type == kx::kEventModified) {
      std::lock_guard lock(s->mux);
      s->events.emplace_back(stuff, text != nullptr ? text : "(null)");
      s->threads.insert(std::this_thread::get_id());
    }
    s->inside.fetch_sub(1);
  };
  ASSERT_EQ(kxSetEventCallback(inst.get(), cb, &seen), VXEC_OK);
  ASSERT_EQ(kxStart(inst.get()), VXEC_OK);

  // kEach must stay below 1000, because stuff packs producer and index as t * 1000 + i. Producer 3
  // ends with 3249, which splits back into 3249 / 1000 = 3 and 3249 % 1000 = 249.
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) kx::aevPush(inst.get(), kx::kEventModified, t * 1000 + i, "box/%d-%d", t, i);
    });
  }
  for (std::thread &p : producers) p.join();
  // Joining the producers proves that the events are queued, not that they are delivered. The
  // predicate takes the lock anew on each poll, so the callback can append in between.
  ASSERT_TRUE(vxtest::Eventually([&] {
    std::lock_guard lock(seen.mux);
    return seen.events.size() >= kThreads * kEach;
  }));
  std::lock_guard lock(seen.mux);
  ASSERT_EQ(seen.events.size(), static_cast<size_t>(kThreads * kEach));
  // Holds the index expected next from each producer. Producers may interleave freely; a gap, a
  // repeat or a swap within one of them fails the comparison.
  std::vector<int> next(kThreads, 0);
  for (const auto &[stuff, text] : seen.events) {
    const int t = static_cast<int>(stuff / 1000), i = static_cast<int>(stuff % 1000);
    ASSERT_EQ(i, next[t]) << "each producer's events arrive in the order queued";
    EXPECT_EQ(text, "box/" + std::to_string(t) + "-" + std::to_string(i));
    ++next[t];
  }
  EXPECT_EQ(seen.threads.size(), 1u) << "one dispatch thread calls the host";
  EXPECT_NE(*seen.threads.begin(), std::this_thread::get_id());
  EXPECT_FALSE(seen.overlapped.load()) << "one event at a time";
}

/* Steps of a coalescer run: an event with a count, or a round without one. */
struct Step {
  // In an idle step the count is not used, since onIdle takes the second alone.
  bool idle;
  int64_t count;
  sec_t sec;
};

TEST(KxEvents, TransferCountsCoalescedPerSecond) {
  // In the first case the 1 in second 100 is delivered at once, while the 2 and the second 1 stay
  // silent as transfers are still running. The 0 is held back: the idle round in second 100 gives
  // nothing, the one in 101 delivers it, and the one in 102 has nothing left.
  const struct {
    const char *what;
    std::vector<Step> steps;
    std::vector<int64_t> delivered;
  } cases[] = {
      {"1, 2, 1, 0 in one second: the first at once, 0 once the second passed",
       {{false, 1, 100}, {false, 2, 100}, {false, 1, 100}, {false, 0, 100}, {true, 0, 100}, {true, 0, 101}, {true, 0, 102}},
       {1, 0}},
      {"the end of transfers in a later second comes as a leftover",
       {{false, 1, 100}, {true, 0, 101}, {false, 0, 105}, {true, 0, 105}, {true, 0, 106}},
       {1, 0}},
      {"counts in later seconds that keep transfers running stay silent",
       {{false, 1, 100}, {false, 2, 101}, {false, 3, 102}, {true, 0, 103}},
       {1}},
      {"after a leftover the next event is delivered at once",
       {{false, 1, 100}, {false, 0, 100}, {true, 0, 101}, {false, 3, 101}, {false, 0, 101}, {true, 0, 102}},
       {1, 0, 3, 0}},
      {"a state that flickered within a second and returned is delivered again",
       {{false, 0, 100}, {false, 1, 100}, {false, 0, 101}, {true, 0, 102}},
       {0, 0}},
      {"a start that outlives its second is delivered as a leftover",
       {{false, 0, 100}, {false, 1, 101}, {true, 0, 101}, {true, 0, 102}},
       {0, 1}},
  };
  for (const auto &c : cases) {
    // Each case starts with a new coalescer, as its seconds begin again at 100 and the first event
    // must find no earlier state.
    kx::TransferCoalescer co;
    std::vector<int64_t> out;
    for (const Step &s : c.steps) {
      /* The dispatch thread sleeps past idle rounds unless a leftover is
       * told: an idle round delivers exactly when the told second passed. */
      const sec_t leftover = co.leftoverAfter();
      const auto got = s.idle ? co.onIdle(s.sec) : co.onEvent(s.count, s.sec);
      if (s.idle) {
        // The comparison works both ways: a delivery that comes too early fails as much as one
        // that does not come.
        EXPECT_EQ(got.has_value(), leftover != 0 && s.sec > leftover) << c.what << ", second " << s.sec;
      }
      // Tests whether a value is present, not what it is: a delivered count of 0 is the end of
      // transfers and has to be kept.
      if (got) out.push_back(*got);
    }
    EXPECT_EQ(out, c.delivered) << c.what;
  }
}

TEST(KxEvents, DispatchCoalescesTransfersByTheEngineClock) {
  Recorded r;
  // An ASSERT that fails inside open() returns from open() alone; this wrapper stops the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(r.open(true));
  settings *ctx = r.ctx;
  Recorder &rec = r.rec;
  // The test clock stands still, so all four counts fall into the same second however long the
  // dispatch thread takes.
  for (int64_t n : {1, 2, 1, 0}) kx::aevPush(ctx, kx::kEventTransferring, n, nullptr);
  // Serves as a fence: events are handled in queue order on one thread, so once this one arrives
  // the four transfer events have been through the coalescer. The count of 1 below can then be
  // checked without sleeping.
  kx::aevPush(ctx, kx::kEventModified, 0, "after");
  ASSERT_TRUE(rec.waitFor(kx::kEventModified));
  std::vector<Event> transfers = ofType(rec, kx::kEventTransferring);
  ASSERT_EQ(transfers.size(), 1u) << "one event for the burst while its second lasts";
  EXPECT_EQ(transfers[0].stuff, 1);

  // Moves from second 1700000000 to 1700000001, which makes the held 0 due. The dispatch thread
  // has to notice this by itself, hence the polling.
  kx::setTestClock(ctx, kClockStart + 1000);
  ASSERT_TRUE(vxtest::Eventually([&] { return ofType(rec, kx::kEventTransferring).size() >= 2; }));
  transfers = ofType(rec, kx::kEventTransferring);
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[1].stuff, 0) << "the final state follows once the second passed";
  EXPECT_FALSE(transfers[1].hasText);
}

TEST(KxEvents, ProviderStatusAndBlockedFilesReachTheHostOnChange) {
  Recorded r;
  ASSERT_NO_FATAL_FAILURE(r.open(false));
  settings *ctx = r.ctx;
  Recorder &rec = r.rec;
  const char *p = "https://p.example/";
  const char *q = "https://q.example/";
  // The clock's milliseconds divided down to whole seconds, 1700000000, the unit in which off-line
  // periods are kept.
  const sec_t t0 = kClockStart / 1000;
  const struct {
    msec_t clock;
    int32_t type;
    int64_t stuff;
    const char *text;
    bool delivered;
    // Expected for provider p after the step, even when the step concerns q or a file. A failure
    // sets it to the current second plus 60: at t0 + 10 it becomes t0 + 70, at t0 + 12 it becomes
    // t0 + 72. A success sets it to 0.
    sec_t pOfflineUntil;
  } steps[] = {
      {kClockStart, 235, VXEC_ONLINE, q, true, 0},                  // first report of a provider
      {kClockStart, 235, VXEC_ONLINE, q, false, 0},                 // still on-line: nothing changed
      {kClockStart, 235, VXEC_OFFLINE, p, true, t0 + 60},
      {kClockStart + 10000, 235, VXEC_OFFLINE, p, false, t0 + 70},  // a further failure extends the period
      {kClockStart + 10000, 235, VXEC_OFFLINE, q, true, t0 + 70},   // providers are apart
      {kClockStart + 11000, 235, VXEC_ONLINE, p, true, 0},          // back on-line: the host hears it
      {kClockStart + 11000, 235, VXEC_ONLINE, p, false, 0},         // still on-line: one event per change
      {kClockStart + 11000, 235, VXEC_ONLINE, p, false, 0},
      {kClockStart + 12000, 235, VXEC_OFFLINE, p, true, t0 + 72},  // a new outage
      {kClockStart, 237, 1, "/home/u/Box/a", true, t0 + 72},
      {kClockStart, 237, 1, "/home/u/Box/a", false, t0 + 72},
      {kClockStart, 237, 0, "/home/u/Box/a", true, t0 + 72},
      {kClockStart, 237, 0, "/home/u/Box/a", false, t0 + 72},
      {kClockStart, 237, 0, "/home/u/Box/b", false, t0 + 72},  // never reported blocked
      {kClockStart, 232, 0, "Box/c", true, t0 + 72},
  };
  size_t expected = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto &s = steps[i];
    // Steps give absolute times, so the clock may also go back, as it does from the last off-line
    // step to the first file step.
    kx::setTestClock(ctx, s.clock);
    handle(ctx, s.type, s.stuff, s.text);
    if (s.delivered) ++expected;
    const std::vector<Event> got = rec.events();
    // The total is compared after each step, so an event that should have been filtered out fails
    // here. It is fatal because all later totals would be off as well.
    ASSERT_EQ(got.size(), expected) << "step " << i;
    if (s.delivered) {
      EXPECT_EQ(got.back().type, s.type) << "step " << i;
      EXPECT_EQ(got.back().stuff, s.stuff) << "step " << i;
      EXPECT_EQ(got.back().text, s.text) << "step " << i;
    }
    EXPECT_EQ(kx::providerOfflineUntil(ctx, p), s.pOfflineUntil) << "step " << i;
  }
  // q failed once, at t0 + 10, and the later changes of p have not moved its time.
  EXPECT_EQ(kx::providerOfflineUntil(ctx, q), t0 + 70);
}

TEST(KxEvents, ShutdownEventsRaiseQuitAndAreDelivered) {
  const struct {
    int32_t type;
    int64_t stuff;
    const char *crit;  // expected in the CRIT log, or NULL for none
  } cases[] = {
      {245, VXEC_CCA_SHUTDOWN, nullptr},
      {245, VXEC_DB_ERROR, "Shutting down because of ec: 307"},
      {246, 0, "Shutting down because of bug 2686!"},
  };
  for (const auto &c : cases) {
    /* Set up before the instance, which then opens no log of its own. */
    LogCapture capture(VU_LOG_CRIT);
    // A new instance for each case ensures that the quit flag checked below was raised by this
    // case and not by the one before.
    TempDir tmp;
    Instance inst(tmp.path());
    ASSERT_EQ(inst.rc(), VXEC_OK);
    Recorder rec;
    kxSetEventCallback(inst.get(), Recorder::callback, &rec);
    handle(inst.get(), c.type, c.stuff, nullptr);
    const std::string crit = capture.text();
    EXPECT_TRUE(inst.get()->e->quit.load()) << c.type << "/" << c.stuff;
    ASSERT_EQ(rec.events().size(), 1u);
    EXPECT_EQ(rec.events()[0].stuff, c.stuff);
    // Another instance taking over is an ordinary end and must leave no critical line; the other
    // two cases must name their cause.
    if (c.crit == nullptr) {
      EXPECT_EQ(crit.find("Shutting down"), std::string::npos) << crit;
    } else {
      EXPECT_NE(crit.find(c.crit), std::string::npos) << crit;
    }
  }
}

TEST(KxEvents, EventsAfterTheDispatchThreadEndedStayUndelivered) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  settings *ctx = inst.get();
  Recorder rec;
  kxSetEventCallback(ctx, Recorder::callback, &rec);
  ASSERT_EQ(kxStart(ctx), VXEC_OK);
  kx::aevPush(ctx, kx::kEventShutdown, VXEC_DB_ERROR, "%s", "disk on fire");
  ASSERT_TRUE(rec.waitFor(kx::kEventShutdown));
  // Read without polling as soon as the event was recorded, so quit has to be raised before the
  // host is called.
  EXPECT_TRUE(ctx->e->quit.load());
  // Quit is raised before the thread has left its loop. Without this wait the late event might
  // still be picked up.
  ASSERT_TRUE(vxtest::Eventually([&] { return threadFinished(ctx, "dispatch"); }));
  const size_t before = rec.events().size();
  kx::aevPush(ctx, kx::kEventModified, 0, "late");
  EXPECT_EQ(rec.events().size(), before);
  std::lock_guard lock(ctx->e->evMux);
  ASSERT_EQ(ctx->e->appEvs.size(), 1u) << "the late event waits in the queue, to be dropped with the instance";
  EXPECT_EQ(ctx->e->appEvs.front().text, "late");
}

TEST(KxEvents, GoneBoxReportedOnceByNameAndRemovedKeepingItsFolders) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  settings *ctx = inst.get();
  kx::setTestClock(ctx, kClockStart);
  // The rows set up below fall into three groups: box 1 is gone, box 2 must survive untouched, and
  // rows of box 9, which has no row in boxes, are orphans. Version rows hang on files, so 19 is an
  // orphan through its file and 77 has no file at all.
  const std::string dbFile = tmp / "koravel.sqlite";
  const std::string box = "insert into boxes (id, providerUrl, uid, name, boxKey, email, accessCode, state) values ";
  // Box 1 gets 0x40 ORed into its state beside kBoxStateGone, so it has to be recognised as gone
  // with that bit set too.
  sql(dbFile, box + "(1, 'https://p/', '" + kUid + "', 'Holiday', 'k', 'me@x', 'c', " +
                  std::to_string(kx::kBoxStateGone | 0x40) + "), (2, 'https://p/', 'ffff', 'Work', 'k', 'me@x', 'c', 0);"
                  "insert into users (boxId, roleId, email) values (1, 5, 'me@x'), (2, 5, 'me@x'), (9, 5, 'orphan@x');"
                  "insert into files (id, folderId, boxId, name, perms) values (11, 0, 1, 'a', 0), (12, 0, 2, 'b', 0),"
                  " (19, 0, 9, 'orphan', 0);"
                  "insert into versions (fileId, size, modDate, chkSum, userId) values (11, 1, 1, 'x', 1), "
                  "(12, 1, 1, 'x', 1), (19, 1, 1, 'x', 1), (77, 1, 1, 'x', 1);"
                  "insert into events (boxId, type, userId, subjectId) values (1, 1, 1, 11), (2, 1, 1, 12), (9, 1, 1, 1);");
  // Cache and restore folders are named by uid and must go with the box; the local folder is named
  // by box name and must stay.
  const std::string cacheDir = tmp / ("cache/" + kUid), restoreDir = tmp / ("tmp/restored/" + kUid);
  const std::string localFolder = tmp / "Boxes/Holiday";
  for (const std::string &dir : {cacheDir, restoreDir, localFolder}) ASSERT_EQ(vuMkdir(dir.c_str(), 0755, true), VXEC_OK);
  const std::string boxRoot = tmp / "Boxes";
  // Makes Boxes/Holiday in the temporary folder the local folder of box 1.
  ASSERT_EQ(kx::setConfig(ctx, kx::confField(KXB_conf_BoxRoot), boxRoot.c_str(), nullptr), VXEC_OK);

  Recorder rec;
  kxSetEventCallback(ctx, Recorder::callback, &rec);
  // The purge of orphans is on request; the flag is raised by hand here and is expected to be down
  // again after the calls.
  ctx->e->cleanBoxLeftOvers.store(true);
  kx::cleanGoneBoxes(ctx);
  // The box is still in the database as gone, since its event has not been handled; the second
  // call must not queue it again.
  kx::cleanGoneBoxes(ctx);
  {
    std::lock_guard lock(ctx->e->evMux);
    ASSERT_EQ(ctx->e->appEvs.size(), 1u) << "a gone box is queued once per run";
    EXPECT_EQ(ctx->e->appEvs.front().type, kx::kEventBoxGone);
    // The queue carries the uid; the name is looked up when the event is handled, while the box's
    // row still exists.
    EXPECT_EQ(ctx->e->appEvs.front().text, kUid);
  }
  EXPECT_EQ(count(dbFile, "select count(*) from users where boxId = 9"), 0) << "orphans purged at the first call";
  EXPECT_EQ(count(dbFile, "select count(*) from files where boxId = 9"), 0);
  EXPECT_EQ(count(dbFile, "select count(*) from events where boxId = 9"), 0);
  EXPECT_EQ(count(dbFile, "select count(*) from versions where fileId in (19, 77)"), 0);
  EXPECT_FALSE(ctx->e->cleanBoxLeftOvers.load());

  // The instance is not started, so the queued event is handled here. One queued event leads to
  // two deliveries, the second for the folder that stays behind.
  drain(ctx);
  const std::vector<Event> got = rec.events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, kx::kEventBoxGone);
  EXPECT_EQ(got[0].text, "Holiday") << "delivered with the box name";
  EXPECT_EQ(got[1].type, kx::kEventUnsubscribe) << "the box left, its folder stays";
  EXPECT_EQ(got[1].stuff, 0x4000);
  EXPECT_EQ(got[1].text, "Holiday/");
  // Each entry ends in the column that identifies the box, so that adding \" = 1\" or \" = 2\"
  // completes the query.
  for (const char *table : {"boxes where id", "users where boxId", "files where boxId", "events where boxId"}) {
    EXPECT_EQ(count(dbFile, std::string("select count(*) from ") + table + " = 1"), 0) << table;
    EXPECT_EQ(count(dbFile, std::string("select count(*) from ") + table + " = 2"), 1) << "other box kept: " << table;
  }
  // Versions have no box column and are checked through their files: 11 belongs to box 1 and 12 to
  // box 2.
  EXPECT_EQ(count(dbFile, "select count(*) from versions where fileId = 11"), 0);
  EXPECT_EQ(count(dbFile, "select count(*) from versions where fileId = 12"), 1);
  EXPECT_FALSE(vuIsDir(cacheDir.c_str()));
  EXPECT_FALSE(vuIsDir(restoreDir.c_str()));
  EXPECT_TRUE(vuIsDir(localFolder.c_str())) << "the local folder stays";
  EXPECT_TRUE(ctx->e->goneBoxes.empty());

  // The box's row was removed by the drain above, so the same uid finds nothing now. The second
  // text is no uid at all, and neither may reach the host.
  handle(ctx, kx::kEventBoxGone, 0, kUid.c_str());
  handle(ctx, kx::kEventBoxGone, 0, "short");
  EXPECT_EQ(rec.events().size(), 2u) << "a uid that no longer resolves is swallowed";

  // The purge runs at most every 300 s of the engine clock.
  sql(dbFile, "insert into users (boxId, roleId, email) values (8, 5, 'late@x')");
  EXPECT_TRUE(ctx->e->cleanBoxLeftOvers.load()) << "the removal asks for a purge";
  // The clock still shows the time of the first purge, so the request stays pending and the new
  // orphan is kept.
  kx::cleanGoneBoxes(ctx);
  EXPECT_EQ(count(dbFile, "select count(*) from users where boxId = 8"), 1);
  // Exactly 300 s after the first purge, which pins the limit as inclusive: the purge runs at 300,
  // not just beyond it.
  kx::setTestClock(ctx, kClockStart + 300 * 1000);
  kx::cleanGoneBoxes(ctx);
  EXPECT_EQ(count(dbFile, "select count(*) from users where boxId = 8"), 0);
}

TEST(KxEvents, MarkerTakenOverOnRefreshStopsTheEngine) {
  Recorded r;
  ASSERT_NO_FATAL_FAILURE(r.open(true));
  settings *ctx = r.ctx;
  Recorder &rec = r.rec;
  // An UPDATE that matches no row is no error in SQL, so the takeover below would silently do
  // nothing if it ran before the engine had written its marker.
  ASSERT_TRUE(rec.waitFor(kx::kEventStarted));
  // A live instance of a lower process id claims the folder.
  sql(r.tmp / "koravel.sqlite",
      "update settings set key = '1', value = '" + std::to_string(vuTimeSec() + 1000) + "' where section = 'CCA'");
  // Moving the clock by 3 s makes the next marker refresh due, and the refresh then finds the
  // foreign entry.
  kx::setTestClock(ctx, kClockStart + 3000);
  ASSERT_TRUE(rec.waitFor(kx::kEventShutdown));
  const std::vector<Event> shutdown = ofType(rec, kx::kEventShutdown);
  EXPECT_EQ(shutdown[0].stuff, VXEC_CCA_SHUTDOWN);
  EXPECT_FALSE(shutdown[0].hasText);
  EXPECT_TRUE(ctx->e->ccaQuit.load());
  EXPECT_TRUE(ctx->e->quit.load());
}

TEST(KxEvents, WaitUntilEndsOnTheClockOrOnQuit) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  settings *ctx = inst.get();
  kx::setTestClock(ctx, kClockStart);
  // waitUntil returns false when the time is reached and true when quit ended the wait.
  EXPECT_FALSE(kx::waitUntil(ctx, kClockStart - 5)) << "a time already passed";

  // -1 stands for no result yet, so neither 0 nor 1 can be mistaken for the starting value.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result.store(kx::waitUntil(ctx, kClockStart + 60000) ? 1 : 0); });
  // The clock may move before the waiter has begun to wait; it then finds its time already
  // reached, so the result is 0 in either order.
  kx::setTestClock(ctx, kClockStart + 60000);
  waiter.join();
  EXPECT_EQ(result.load(), 0) << "the clock reached the time";

  // The clock stands at 60 s and nothing moves it to 3600 s, so quit alone can end this wait. The
  // result still holds 0 from before, which makes the 1 below proof of a new outcome.
  std::thread quitter([&] { result.store(kx::waitUntil(ctx, kClockStart + 3600 * 1000) ? 1 : 0); });
  kx::requestQuit(ctx);
  quitter.join();
  EXPECT_EQ(result.load(), 1) << "quit ends the wait";
}

}  // namespace

/* The test-only time scale speeds the engine clock up from where it stood,
 * never backwards, and a wait on it ends by the engine clock. */
TEST(KxEvents, TimeScaleRunsTheEngineClockFaster) {
  TempDir tmp;
  Instance inst(tmp.path());
  ASSERT_EQ(inst.rc(), VXEC_OK);
  settings *ctx = inst.get();
  const msec_t before = kx::engineNowMs(ctx);
  kx::setTimeScale(ctx, 50);
  // Real time is read before the engine time here and after it at the end, so the real interval
  // encloses the engine's and gives a true upper bound.
  const msec_t realStart = vuTimeMs();
  const msec_t engineStart = kx::engineNowMs(ctx);
  EXPECT_GE(engineStart, before);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  const msec_t engineEnd = kx::engineNowMs(ctx);
  const msec_t realEnd = vuTimeMs();
  // The limit is 50 * 40 - 50 = 1950 ms. The 50 allows for one real millisecond lost to rounding,
  // which the scale enlarges fifty times; the upper bound below has the same allowance.
  EXPECT_GE(engineEnd - engineStart, 50 * 40 - 50) << "40 ms of sleep are at least about 2 s of engine time";
  EXPECT_LE(engineEnd - engineStart, 50 * (realEnd - realStart) + 50);
  // At scale 50 these 5000 ms of engine time last about 100 ms of real time.
  EXPECT_FALSE(kx::waitUntil(ctx, kx::engineNowMs(ctx) + 5000)) << "5 s of engine time pass without quit";

  kx::setTimeScale(ctx, 1);
  EXPECT_GE(kx::engineNowMs(ctx), engineEnd) << "back to real time without going backwards";
}
