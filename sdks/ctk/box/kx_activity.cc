/*
 * The activity work queue and the "activity" thread (kx_activity.h).
 *
 * Rows of `activity` are folders due; rows of `current` are folders that a
 * folder thread works on. A pick runs one query with the running branches
 * excluded; the start that follows is optimistic: it matches the row's
 * orderStamp and timeStamp as picked, so a marking between pick and start
 * makes the start fail and the next round pick again.
 *
 * Paths below a folder are selected by the exact byte range of kx_db.h
 * (belowRange), never by LIKE.
 *
 * The activity thread sleeps on its channel (kx_wait.h) while it has nothing to
 * start: a marking or a full-rescan load (lastActivity), a folder thread
 * that ends (folderCnt), a request to post box root folders, a change told
 * through activityChanged (a pull lock cleared, the box root back:
 * activityChanges), quit and a moved test clock wake it, and its deadlines
 * are the end of the first folder's settle time, the next posting round and
 * the next count of the queue. Every producer wakes it; kActRecheckMs only
 * bounds a sleep under a test clock held still.
 */
#include "kx_activity.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_folder.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_records.h"
#include "kx_settings.h"
#include "kx_wait.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_thread.h"
#include "vxec.h"

namespace kx {

namespace {

constexpr int64_t kMaxFolderThreadsDefault = 5;
constexpr int64_t kMaxFolderThreadsCeiling = 50;
constexpr int64_t kFoldersPerThread = 1000;
constexpr sec_t kStatsSeconds = 120;
constexpr auto kFolderJoinWait = std::chrono::seconds(5);
/* The longest sleep of the activity thread without a deadline on the
 * engine clock (a test clock held still): a safety net, every change wakes
 * it. */
constexpr int64_t kActRecheckMs = 30000;

DbCon *actDb(settings *ctx) { return ctx->e->actdb.get(); }

/* The SQL function stamp(): the next value of the instance's order counter. */
void activityStamp(sqlite3_context *sctx, int, sqlite3_value **) {
  auto *ctx = static_cast<settings *>(sqlite3_user_data(sctx));
  Engine *e = ctx->e;
  int64_t value = 0;
  {
    std::lock_guard lock(e->actStampMux);
    value = ++e->actStamp;
  }
  sqlite3_result_int64(sctx, value);
}

/* Notes a marking for the folder threads: strictly increasing, so that two
 * markings within one tick (or under a stopped test clock) still differ. */
void touchLastActivity(settings *ctx) {
  Engine *e = ctx->e;
  const int64_t now = engineNowMs(ctx) * 1000;
  int64_t seen = e->lastActivity.load();
  while (!e->lastActivity.compare_exchange_weak(seen, std::max(now, seen + 1))) {
  }
}

/* Runs a statement of one bound id on actdb. */
int64_t runById(settings *ctx, const char *const *sql, int64_t id) {
  Query q(actDb(ctx), sql);
  q.bind(id).step();
  return q.changes();
}

/* --- Picking ------------------------------------------------------------------------------------ */

/* The exclusion of every running branch, with its parameters in order. */
struct Exclusion {
  std::string clause;
  struct Param {
    bool isText;
    int64_t number;
    std::string text;
  };
  std::vector<Param> params;
};

Exclusion runningBranches(settings *ctx) {
  Exclusion ex;
  static const char *const sql = "select boxId, filePart from current";
  Query q(actDb(ctx), &sql);
  while (q.row()) {
    const int64_t boxId = q.int64(0);
    const std::string path = q.text(1);
    if (!ex.clause.empty()) ex.clause += " or ";
    ex.params.push_back({false, boxId, {}});
    if (path.empty()) {
      ex.clause += "(boxId = ?) ";
      continue;
    }
    ex.clause += "(boxId = ? and ( filePart = ''";
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      ex.clause += " or filePart = ? ";
      ex.params.push_back({true, 0, path.substr(0, slash)});
    }
    ex.clause += " or filePart = ? or (filePart >= ? and filePart < ?))) ";
    ex.params.push_back({true, 0, path});
    const BelowRange below = belowRange(path);
    ex.params.push_back({true, 0, below.begin});
    ex.params.push_back({true, 0, below.end});
  }
  return ex;
}

/* The first row of the pick query with the priority clause `priority`. */
bool firstDue(settings *ctx, const Exclusion &ex, const char *priority, act *item) {
  std::string text;
  if (ex.clause.empty()) {
    text = format(
        "select timeStamp, folderChange, id, state, boxId, filePart, orderStamp, background from activity where "
        "serverId > 0 and 0 = state & 0x%x %sorder by background, orderStamp",
        kActStarted | kActPullLock, priority);
  } else {
    text = format(
        "select timeStamp, folderChange, id, state, boxId, filePart, orderStamp, background from activity where "
        "serverId > 0 and 0 = state & 0x%x %sand not (%s)order by background, orderStamp",
        kActStarted | kActPullLock, priority, ex.clause.c_str());
  }
  const char *sql = text.c_str();
  Stmt *st = dbPrepare(actDb(ctx), &sql);
  int idx = 1;
  for (const Exclusion::Param &p : ex.params) {
    if (p.isText)
      dbBindStr(st, idx++, p.text.c_str());
    else
      dbBindInt(st, idx++, p.number);
  }
  const bool found = dbNextRow(st) == SQLITE_ROW;
  if (found) {
    item->timeStamp = dbColInt64(st, 0);
    item->folderChange = dbColInt(st, 1) != 0;
    item->id = dbColInt64(st, 2);
    item->state = dbColInt(st, 3);
    item->boxId = dbColInt64(st, 4);
    item->filePart = dbColString(st, 5);
    item->orderStamp = dbColInt64(st, 6);
    item->background = dbColInt(st, 7);
  }
  dbFreeQuery(st);
  return found;
}

/* --- Folder threads ------------------------------------------------------------------------------ */

/* Starts the folder thread of a started, registered item. */
void doActivity(settings *ctx, const act &item) {
  Engine *e = ctx->e;
  const bool doScan = item.id == item.timeStamp;
  if (doScan) VU_LOG(VU_LOG_VERB, "%s", "Thread should check folder digest");
  registerActivity(ctx, item);
  e->folderCnt.fetch_add(1);
  auto *start = new folderCtx;
  start->ctx = ctx;
  start->boxId = item.boxId;
  start->folderId = item.id;
  start->filePart = item.filePart;
  start->doScan = doScan;

  void (*body)(folderCtx *) = e->folderBody.load();
  if (body == nullptr) body = folderThread;
  std::lock_guard lock(e->folderMux);
  const uint64_t tid = ++e->folderSeq;
  /* The handle is a serial number known before the thread runs, so the
   * record never needs touching once the thread owns it. */
  start->tid.store(tid);
  FolderThread &rec = e->folderThreads[tid];
  std::shared_ptr<NamedThread::Done> done = rec.done;
  std::shared_ptr<void> life = e->life;
  const std::string name = "folder-" + std::to_string(item.id);
  rec.thread = std::thread([ctx, start, body, tid, done, name, life = std::move(life)]() mutable {
    vuThreadSetName(name.c_str());
    markInstanceThread(ctx);
    body(start);
    freeThreadCtx(ctx);
    Engine *eng = ctx->e;
    const int64_t left = eng->folderCnt.fetch_sub(1) - 1;
    VU_LOG(VU_LOG_VERB, "Folder count: %lld", static_cast<long long>(left));
    /* The activity thread may start the next folder. */
    wakeWaiters(ctx, Waiter::activity, Waiter::folderLock);
    {
      std::lock_guard flag(eng->folderMux);
      const auto found = eng->folderThreads.find(tid);
      if (found != eng->folderThreads.end()) found->second.running = false;
    }
    VU_LOG(VU_LOG_VERB, "Marking %s thread %llx done", name.c_str(), static_cast<unsigned long long>(tid));
    {
      std::lock_guard finished(done->mux);
      done->finished = true;
    }
    done->cv.notify_all();
    life.reset();
  });
  VU_LOG(VU_LOG_VERB, "launching folder thread id:%lld background:%d stamp:%lld count:%lld",
         static_cast<long long>(item.id), item.background, static_cast<long long>(item.orderStamp),
         static_cast<long long>(e->folderCnt.load()));
  VU_LOG(VU_LOG_VERB, "Added new folder-%lld thread %llx", static_cast<long long>(item.id),
         static_cast<unsigned long long>(tid));
}

/* Waits for a finished folder thread's wrapper and joins it; false after
 * 5 s (the thread is then left to end by itself: it holds the instance). */
bool joinFolderThread(FolderThread &rec, std::chrono::steady_clock::time_point deadline) {
  bool finished = false;
  {
    std::unique_lock lock(rec.done->mux);
    finished = rec.done->cv.wait_until(lock, deadline, [&] { return rec.done->finished; });
  }
  if (finished) {
    rec.thread.join();
  } else {
    rec.thread.detach();
  }
  return finished;
}

/* --- Posting of box root folders ----------------------------------------------------------------- */

constexpr sec_t kPostAgainSeconds = 180;
constexpr sec_t kPostBackoffMax = 64;

/* The back-off state of the box-root posting: the activity thread's own. */
struct PostState {
  sec_t due = 0;
  sec_t backoff = 1;
};

}  // namespace

void setRootFolderPoster(settings *ctx, RootFolderPoster poster) { ctx->e->rootFolderPoster.store(poster); }

void postBoxFolders(settings *ctx, sec_t *due, sec_t *backoff) {
  Engine *e = ctx->e;
  std::vector<std::unique_ptr<dbfs>> records;
  std::string root;
  {
    std::lock_guard lock(e->confMux);
    root = e->boxRoot;
  }
  {
    /* Boxes on the provider that are usable and have no folder row yet. */
    static const char *const sql = sqlBits<
        "select b.id, b.name, b.providerUrl, count(f.id) as cnt from boxes b left join files f on b.id = "
        "f.boxId where b.serverId > 0 and b.state & 0x%x = 0 group by b.id having cnt = 0",
        kBoxGoneRemote | kBoxBeingCreated | kBoxRemoving | kBoxFirstPull | kBoxCorrupted>;
    Query q(threadDb(ctx), &sql);
    while (q.row()) {
      auto rec = std::make_unique<dbfs>();
      rec->boxId = q.int64(0);
      rec->boxName = q.text(1);
      rec->url = q.text(2);
      rec->fs.boxPath = rec->boxName;
      rec->fs.perms = PermFolder;
      records.push_back(std::move(rec));
    }
  }
  int32_t last = VXEC_OK;
  for (std::unique_ptr<dbfs> &rec : records) {
    if (e->quit.load()) break;
    /* The box folder is made in the root, never the root itself: a root
     * that is missing stays missing (kx_fam.h). */
    if (e->rootGone.load() || root.empty()) {
      last = VXEC_FOLDER_GONE;
      break;
    }
    const std::string folder = root + "/" + rec->boxName;
    if (!vuIsDir(folder.c_str())) {
      const int32_t rc = vuMkdir(folder.c_str(), 0755, false);
      if (rc != VXEC_OK) VU_LOG(VU_LOG_WARN, "cannot make the box folder %s ec: %d", folder.c_str(), rc);
    }
    if (providerOfflineUntil(ctx, rec->url.c_str()) != 0) {
      VU_LOG(VU_LOG_VERB, "ignored %s cause provider is offline", rec->url.c_str());
      continue;
    }
    boxCreds *box = nullptr;
    const int32_t rc = getBoxCredential(ctx, &box, rec->boxId, nullptr, nullptr);
    if (rc != VXEC_OK) {
      VU_LOG(VU_LOG_WARN, "couldn't get box credentials for boxId: %lld ec: %d", static_cast<long long>(rec->boxId),
             rc);
      last = rc;
      break;
    }
    BoxCredsPtr owned(box);
    RootFolderPoster poster = e->rootFolderPoster.load();
    countTransfer(ctx, +1);
    last = poster != nullptr ? poster(ctx, *rec, box) : VXEC_FEATURE_NOT_SUPPORTED;
    countTransfer(ctx, -1);
    if (last == VXEC_OK && rec->id > 0) setActivity(ctx, rec->id, rec->boxId, "", 0, kActSettle | kActFolderChange);
  }
  const sec_t now = engineNowSec(ctx);
  if (last != VXEC_OK) {
    *due = now + *backoff;
    *backoff = std::min(*backoff * 2, kPostBackoffMax);
  } else {
    *due = now + kPostAgainSeconds;
    *backoff = 1;
  }
}

/* --- Markings ---------------------------------------------------------------------------------- */

namespace {

void markLocked(settings *ctx, int64_t fileId, int64_t boxId, const char *filePart, int64_t serverId, int32_t state) {
  const sec_t now = engineNowSec(ctx);
  const int64_t folderChange = (state & kActFolderChange) ? 1 : 0;
  /* A due marking takes a time already quiet rather than none, so a run
   * in progress on the folder does not drop the row at its end. */
  const int64_t timeStamp =
      (state & kActSettle) ? now : (state & kActDue) ? std::max<int64_t>(now - kActQuietSeconds, 1) : 0;
  const int32_t quiet = state & kActQuiet;
  const int64_t clearMask = quiet ? (state & ~kActSettle) : state;
  const int64_t setMask = quiet ? (state & (kActFolderLock | kActPullLock | kActSettle))
                                : (state & (kActFolderLock | kActPullLock));
  static const char *const sqlMark =
      "insert into activity(orderStamp, id, boxId, filePart, serverId, folderChange, timeStamp, state) values "
      "(stamp(), ?, ?, ?, ?, ?, ?, ?) on conflict(id) do update set orderStamp = stamp(), serverId = max(serverId, ?), "
      "folderChange = folderChange | ?, timeStamp = max(timeStamp, ?), state = state & ~? | ?, background = 0 where "
      "id = ?";
  Query(actDb(ctx), &sqlMark)
      .bind(fileId, boxId, filePart, serverId, folderChange, timeStamp,
            Query::Hex{state & (kActFolderLock | kActPullLock)}, serverId, folderChange, timeStamp,
            Query::Hex{clearMask}, Query::Hex{setMask}, fileId)
      .step();

  if (state & kActFolderChange) {
    /* Everything queued below the folder goes to the back of the foreground
     * queue, with its saved flags applied: behind the folder, also when it
     * is the box root, so that a folder whose run waits for its parent's
     * (a folder found under a known name that it is not) never stays ahead
     * of that parent. */
    std::vector<int64_t> below;
    const std::string path = filePart;
    static const char *const sqlBox =
        "select id from activity where boxId = ? and filePart != '' order by orderStamp";
    static const char *const sqlBelow =
        "select id from activity where boxId = ? and filePart >= ? and filePart < ? order by orderStamp";
    {
      Query sel(actDb(ctx), path.empty() ? &sqlBox : &sqlBelow);
      sel.bind(boxId);
      bindBelow(sel.get(), 2, path);
      while (sel.row()) below.push_back(sel.int64(0));
    }
    static const char *const sqlUpdate = sqlBits<
        "update activity set orderStamp = stamp(), background = 0, folderChange = case  when state & 0x%x then 1  "
        "else folderChange end, timeStamp = case when state & 0x%x then max(timeStamp, ?) else timeStamp end, state = "
        "state & ~0x%x where id = ?",
        kActFolderChange, kActSettle, kActFolderChange | kActSettle>;
    for (const int64_t id : below) Query(actDb(ctx), &sqlUpdate).bind(now, id).step();
  }
  touchLastActivity(ctx);
}

}  // namespace

void setActivity(settings *ctx, int64_t fileId, int64_t boxId, const char *filePart, int64_t serverId, int32_t state) {
  Engine *e = ctx->e;
  if (actDb(ctx) == nullptr) return;
  if (filePart == nullptr) filePart = "";
  {
    std::lock_guard lock(e->activityMux);
    markLocked(ctx, fileId, boxId, filePart, serverId, state);
  }
  wakeWaiters(ctx, Waiter::activity);
}

void activityChanged(settings *ctx) {
  ctx->e->activityChanges.fetch_add(1);
  wakeWaiters(ctx, Waiter::activity, Waiter::folderLock);
}

void setFolderActivity(settings *ctx, int64_t boxId, const char *filePart, int32_t state) {
  static const char *const sql =
      sqlBits<"select id, serverId from files where boxId = ? and name = ? and perms & 0x%x = 0x%x",
              kPermDeletedOrFolder, PermFolder>;
  if (filePart == nullptr) filePart = "";
  int64_t id = 0, serverId = 0;
  {
    Query q(threadDb(ctx), &sql);
    if (q.bind(boxId, filePart).row()) {
      id = q.int64(0);
      serverId = q.int64(1);
    }
  }
  if (id == 0) {
    VU_LOG(VU_LOG_DBUG, "no folder '%s' in box %lld", filePart, static_cast<long long>(boxId));
    return;
  }
  setActivity(ctx, id, boxId, filePart, serverId, state);
}

void clearBoxActivities(settings *ctx, int64_t boxId) {
  if (actDb(ctx) == nullptr) return;
  static const char *const sqlCurrent = "delete from current where boxId = ?";
  static const char *const sqlActivity = "delete from activity where boxId = ?";
  runById(ctx, &sqlCurrent, boxId);
  runById(ctx, &sqlActivity, boxId);
}

bool activeFolder(settings *ctx, int64_t folderId) {
  if (folderId == 0) {
    VU_LOG(VU_LOG_WARN, "%s", "called with unset folderId");
    return false;
  }
  static const char *const sql = "select boxId from current where folderId = ?";
  return Query(actDb(ctx), &sql).bind(folderId).row();
}

void renewActivity(settings *ctx, int64_t fileId) {
  static const char *const sql = "select boxId, filePart, serverId, state from activity where id = ?";
  bool found = false;
  int64_t boxId = 0, serverId = 0;
  int32_t state = 0;
  std::string filePart;
  {
    Query q(actDb(ctx), &sql);
    if (q.bind(fileId).row()) {
      found = true;
      boxId = q.int64(0);
      filePart = q.text(1);
      serverId = q.int64(2);
      state = q.int32(3);
    }
  }
  if (found) setActivity(ctx, fileId, boxId, filePart.c_str(), serverId, state & (kActSettle | kActFolderChange));
}

void clearActivity(settings *ctx, int64_t fileId, int64_t boxId, const char *filePart) {
  if (filePart == nullptr) filePart = "";
  static const char *const sqlCurrent = "delete from current where boxId = ? and filePart = ?";
  Query(actDb(ctx), &sqlCurrent).bind(boxId, filePart).step();
  /* A row that carries the pull lock stays whatever its time: the pull
   * holds the folder through it and clears the lock on it when done. */
  static const char *const sqlDone =
      sqlBits<"delete from activity where id = ? and timeStamp = 0 and state & 0x%x = 0", kActPullLock>;
  if (runById(ctx, &sqlDone, fileId) == 0) {
    /* Marked again while the thread ran, or held by a pull: due again
     * with its new time, or once the pull lets go. */
    static const char *const sqlRelease =
        sqlBits<"update activity set state = state & ~0x%x where id = ?", kActSettle | kActFolderChange | kActStarted>;
    runById(ctx, &sqlRelease, fileId);
  }
}

namespace {

/* The full-rescan load, of every usable box or (boxId > 0) of one. */
void loadFolders(settings *ctx, int64_t boxId) {
  Engine *e = ctx->e;
  /* Live folders of boxes neither corrupted nor being removed. */
  static const char *const sqlAll = sqlBits<
      "select f.id, f.boxId, f.serverId, f.name from files f join boxes b on b.id = f.boxId where 0 = "
      "b.state & 0x%x and f.perms & 0x%x = 0x%x",
      kBoxRemoving | kBoxCorrupted, kPermDeletedOrFolder, PermFolder>;
  static const char *const sqlBox = sqlBits<
      "select f.id, f.boxId, f.serverId, f.name from files f join boxes b on b.id = f.boxId where 0 = "
      "b.state & 0x%x and f.perms & 0x%x = 0x%x and f.boxId = ?",
      kBoxRemoving | kBoxCorrupted, kPermDeletedOrFolder, PermFolder>;
  static const char *const sqlQueue =
      "insert into activity (background, folderChange, orderStamp, state, boxId, filePart, serverId, id, timeStamp) "
      "values (1, 1, stamp(), 0, ?, ?, ?, ?, ?) on conflict(id) do nothing";
  std::unique_lock<std::mutex> lock(e->activityMux, std::defer_lock);
  int64_t rows = 0;
  {
    Query q(threadDb(ctx), boxId > 0 ? &sqlBox : &sqlAll);
    if (boxId > 0) q.bind(boxId);
    while (q.row()) {
      if (rows++ == 0) lock.lock();
      const int64_t id = q.int64(0);
      Query(actDb(ctx), &sqlQueue).bind(q.int64(1), q.str(3), q.int64(2), id, id).step();
    }
  }
  VU_LOG(VU_LOG_VERB, "queued %lld folders for a rescan", static_cast<long long>(rows));
  if (rows > 0) {
    touchLastActivity(ctx);
    lock.unlock();
    e->loadActDone.store(true);
    wakeWaiters(ctx, Waiter::activity);
  }
}

}  // namespace

void loadActivities(settings *ctx) { loadFolders(ctx, 0); }

void loadBoxActivities(settings *ctx, int64_t boxId) {
  if (boxId > 0) loadFolders(ctx, boxId);
}

/* --- The activity thread's steps ------------------------------------------------------------------ */

void createActivies(settings *ctx) {
  DbCon *db = actDb(ctx);
  dbExec(db, {
                 "create table activity (id int primary key not null, boxId int not null, filePart text not null, "
                 "background int default 0, orderStamp int not null, timeStamp int default 0, folderChange int "
                 "default 0, state int default 0, serverId int default 0)",
                 "create index actPrioStamp on activity (background, orderStamp)",
                 "create index actPrioBoxFile on activity (background, boxId, filePart)",
                 "create table current (boxId int not null, filePart text not null, folderId int not null)",
             });
  const int rc = sqlite3_create_function_v2(db->con, "stamp", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, ctx, activityStamp,
                                            nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) VU_LOG(VU_LOG_CRIT, "cannot register stamp(): %s", sqlite3_errstr(rc));
}

namespace {

/* popActivity; *settledAt (engine ms) becomes the end of the settle time of
 * the first foreground row when that row held the pick back, else 0. */
bool pickActivity(settings *ctx, act *item, msec_t *settledAt) {
  *settledAt = 0;
  const Exclusion ex = runningBranches(ctx);
  act first;
  if (!firstDue(ctx, ex, "", &first)) return false;
  const sec_t now = engineNowSec(ctx);
  if (first.timeStamp <= now - kActQuietSeconds) {
    *item = std::move(first);
    return true;
  }
  *settledAt = (first.timeStamp + kActQuietSeconds) * 1000;
  VU_LOG(VU_LOG_VERB, "record with background: %d orderStamp: %lld timeStamp: %lld folderChange: %d not ready yet",
         first.background, static_cast<long long>(first.orderStamp), static_cast<long long>(first.timeStamp),
         first.folderChange ? 1 : 0);
  return firstDue(ctx, ex, "and background > 0 ", item);
}

}  // namespace

bool popActivity(settings *ctx, act *item) {
  msec_t settledAt = 0;
  return pickActivity(ctx, item, &settledAt);
}

bool startActivity(settings *ctx, const act &item) {
  int64_t flags = (item.folderChange ? kActFolderChange : 0) | item.state | kActStarted;
  static const char *const sqlSettled =
      "update activity set timeStamp = 0,state = state | ? where id = ? and orderStamp = ? and timeStamp = ?";
  static const char *const sqlPlain =
      "update activity set state = state | ? where id = ? and orderStamp = ? and timeStamp = ?";
  const bool settled = item.timeStamp != 0;
  if (settled) flags |= kActSettle;
  Query q(actDb(ctx), settled ? &sqlSettled : &sqlPlain);
  q.bind(Query::Hex{flags}, item.id, item.orderStamp, item.timeStamp).step();
  return q.changes() > 0;
}

void registerActivity(settings *ctx, const act &item) {
  static const char *const sql = "insert into current values(?, ?, ?)";
  Query(actDb(ctx), &sql).bind(item.boxId, item.filePart, item.id).step();
}

int32_t folderThreadLimit(int64_t configuredMax, int64_t queued) {
  int64_t maximum = configuredMax, minimum = 2;
  if (maximum < 1) {
    maximum = 1;
    minimum = 1;
  } else if (maximum > kMaxFolderThreadsCeiling) {
    maximum = kMaxFolderThreadsCeiling;
  } else if (maximum == 1) {
    minimum = 1;
  }
  return static_cast<int32_t>(std::clamp(queued / kFoldersPerThread, minimum, maximum));
}

/* --- Folder threads -------------------------------------------------------------------------------- */

int64_t finalizeFolderThreads(settings *ctx) {
  Engine *e = ctx->e;
  std::vector<std::pair<uint64_t, FolderThread>> finished;
  int64_t left = 0;
  {
    std::lock_guard lock(e->folderMux);
    if (e->folderThreads.empty()) return 0;
    for (auto it = e->folderThreads.begin(); it != e->folderThreads.end();) {
      if (it->second.running) {
        ++it;
        continue;
      }
      finished.emplace_back(it->first, std::move(it->second));
      it = e->folderThreads.erase(it);
    }
    left = static_cast<int64_t>(e->folderThreads.size());
  }
  for (auto &[tid, rec] : finished) {
    if (!joinFolderThread(rec, std::chrono::steady_clock::now() + kFolderJoinWait))
      VU_LOG(VU_LOG_WARN, "folder thread %llx timed out", static_cast<unsigned long long>(tid));
  }
  return left;
}

int64_t stopFolderThreads(settings *ctx) {
  Engine *e = ctx->e;
  std::map<uint64_t, FolderThread> all;
  {
    std::lock_guard lock(e->folderMux);
    all.swap(e->folderThreads);
  }
  const auto deadline = std::chrono::steady_clock::now() + kFolderJoinWait;
  int64_t left = 0;
  for (auto &[tid, rec] : all) {
    if (!joinFolderThread(rec, deadline)) {
      VU_LOG(VU_LOG_WARN, "folder thread %llx timed out", static_cast<unsigned long long>(tid));
      ++left;
    }
  }
  return left;
}

/* --- The activity thread ----------------------------------------------------------------------------- */

void activityThread(settings *ctx) {
  Engine *e = ctx->e;
  DbCon *db = threadDb(ctx);
  VU_LOG(VU_LOG_INFO, "Opened db with handle: 0x%p", static_cast<void *>(db));
  const int64_t configured = getConfigNum(ctx, KXB_conf_MaxFolderThreads, kMaxFolderThreadsDefault);
  if (configured < 1) {
    VU_LOG(VU_LOG_WARN,
           "Overriding maxFolderThreads to: %lld is not permitted. Using a minimum of 1 instead",
           static_cast<long long>(configured));
  } else if (configured > kMaxFolderThreadsCeiling) {
    VU_LOG(VU_LOG_WARN, "Overriding maxFolderThreads to: %lld is not permitted. Using a maximum of %lld instead",
           static_cast<long long>(configured), static_cast<long long>(kMaxFolderThreadsCeiling));
  } else {
    VU_LOG(VU_LOG_VERB, "Setting maxFolderThreads to: %lld", static_cast<long long>(configured));
  }
  int32_t maxFolderThreads = folderThreadLimit(configured, 0);
  sec_t statsDue = 0;
  PostState post;
  bool waitingLogged = false;
  while (!e->quit.load()) {
    const int64_t clockBefore = e->testNowMs.load();
    const msec_t roundStart = engineNowMs(ctx);
    const sec_t now = roundStart / 1000;
    if (e->loadActDone.exchange(false) || now >= statsDue) {
      statsDue = now + kStatsSeconds;
      static const char *const sqlCount = "select count(id) from activity";
      int64_t count = 0;
      {
        Query q(actDb(ctx), &sqlCount);
        if (q.row()) count = q.int64(0);
      }
      maxFolderThreads = folderThreadLimit(configured, count);
      VU_LOG(VU_LOG_VERB, "Due folders to scan: %lld using %d concurrent threads", static_cast<long long>(count),
             maxFolderThreads);
    }
    if (e->doPostBoxFolder.exchange(false) || now >= post.due) postBoxFolders(ctx, &post.due, &post.backoff);
    /* The engine-clock deadlines of the rounds to come. */
    const msec_t timersDue = std::min(post.due, statsDue) * 1000;
    /* What ends a wait: a marking or a load, a folder thread that ends, a
     * request to post root folders, a change told through activityChanged,
     * the box root gone or back. */
    const int64_t markSeen = e->lastActivity.load();
    const int64_t countSeen = e->folderCnt.load();
    const uint64_t changesSeen = e->activityChanges.load();
    const bool rootGone = e->rootGone.load();
    auto changed = [&] {
      return e->lastActivity.load() != markSeen || e->folderCnt.load() != countSeen ||
             e->activityChanges.load() != changesSeen || e->rootGone.load() != rootGone ||
             e->doPostBoxFolder.load() || e->loadActDone.load();
    };
    if (countSeen < maxFolderThreads) {
      waitingLogged = false;
      finalizeFolderThreads(ctx);
      act item;
      msec_t settledAt = 0;
      /* While the box root is missing nothing of any box is started: its
       * folders would all look deleted. */
      const bool picked = !rootGone && pickActivity(ctx, &item, &settledAt);
      if (!picked) {
        /* The queue is looked at again after a change or at a deadline. */
        const msec_t due = settledAt != 0 ? std::min(settledAt, timersDue) : timersDue;
        for (;;) {
          const int64_t left = realMsUntil(ctx, due, kActRecheckMs);
          if (waitWakeSince(ctx, Waiter::activity, clockBefore, left, changed) || e->quit.load() ||
              e->testNowMs.load() != clockBefore || engineNowMs(ctx) >= due) {
            break;
          }
        }
        continue;
      }
      if (!startActivity(ctx, item)) continue;
      doActivity(ctx, item);
    } else {
      if (!waitingLogged) VU_LOG(VU_LOG_VERB, "%s", "Waiting for a folder thread to finish");
      waitingLogged = true;
      finalizeFolderThreads(ctx);
      waitWakeSince(ctx, Waiter::activity, clockBefore, realMsUntil(ctx, timersDue, kActRecheckMs), changed);
    }
  }
  freeThreadCtx(ctx);
}

}  // namespace kx
