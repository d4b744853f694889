/*
 * The download side (kx_download.h): the work database "dldb" and its
 * queue calls, the download lock, the request record, fetching and joining
 * one object (dlGet), the resume walk of the download folder and the
 * "download" thread that ties them together. The chunk fetch, the fetchers,
 * the joiner and the chunk files are kx_fetch.cc; placing a finished object
 * into the box folder is kx_place.cc.
 *
 * The thread's wait is waitWake (kx_wait.h) on the download channel: quit,
 * the request flags, dlWake (a queue row changed) and a moved test clock end
 * it, else the engine-clock time it was given.
 */
#include "kx_download.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_fetch.h"
#include "kx_files.h"
#include "kx_record.h"
#include "kx_place.h"
#include "kx_post.h"
#include "kx_proto.h"
#include "kx_pull.h"
#include "kx_room.h"
#include "kx_strings.h"
#include "kx_wait.h"
#include "tk_http.h"
#include "tk_misc.h"
#include "tk_proto.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vu_time.h"
#include "vxec.h"

namespace kx {

#define KX_DL_REQ_SQL                                                                                              \
  "select b.providerUrl, b.name, b.uid, b.id, f.id, f.folderId, f.name, f.perms, f.state, v.id, v.size, "        \
  "v.modDate, v.chkSum, v.objectName, v.cipher, v.state from versions v join files f on f.id = v.fileId join " \
  "boxes b on b.id = f.boxId "

const char kDlReqSql[] = KX_DL_REQ_SQL;

namespace {

using Text = vu::UniqueText;

/* How often a folder thread that waits for the download lock looks at its
 * folder's activity row again while the lock stays taken. */
constexpr int64_t kDownloadLockRecheckMs = 250;


/* What the download thread keeps from one request to the next (dlThread
 * holds it and hands it to every fetch-and-place): whether the last request
 * stopped for want of room. */
struct DlThreadState {
  bool waitsForRoom = false;
};

void wakeDownload(Engine *e) {
  {
    std::lock_guard lock(e->quitMux);
    e->dlWake.store(true);
  }
  waiterCv(*e, Waiter::download).notify_all();
}

/* One request as a running transfer (event 238 as it starts and ends),
 * whether the batch or the resume walk brought it. While the thread waits
 * for room, a request that stops for want of it again is no transfer: it
 * counts only once something moves (a fetch begins, or placing went past
 * its look at the room), so that a pause is told by the 238 of the
 * transfer that stopped, not by 1 and 0 on every pass. */
class RequestTransfer {
 public:
  RequestTransfer(settings *ctx, bool waitsForRoom) : ctx_(ctx) {
    if (!waitsForRoom) moves();
  }
  ~RequestTransfer() {
    if (counted_) countTransfer(ctx_, -1);
  }
  RequestTransfer(const RequestTransfer &) = delete;
  RequestTransfer &operator=(const RequestTransfer &) = delete;
  void moves() {
    if (counted_) return;
    counted_ = true;
    countTransfer(ctx_, +1);
  }

 private:
  settings *ctx_;
  bool counted_ = false;
};

std::string boxRootOf(settings *ctx) {
  std::lock_guard lock(ctx->e->confMux);
  return ctx->e->boxRoot;
}

/* True when folders `a` and `b` lie on one file system (false when either
 * cannot be looked at). */
bool sameFileSystem(const std::string &a, const std::string &b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

/* Whether the request's content fits where it goes: its size on the file
 * system of its target (the box root, or the cache for a past version)
 * and its next chunk in the download folder; both at once when the two
 * folders share one file system. A false answer told the user (roomFor)
 * and pauses the request. */
bool roomForRequest(settings *ctx, const dlReq *r) {
  const std::string target = r->cacheOnly ? ctx->e->cacheDir : boxRootOf(ctx);
  const uint64_t chunk = chunkPlainBytes(r->size, 1);
  if (sameFileSystem(target, ctx->e->downDir)) return roomFor(ctx, target, r->size + chunk);
  return roomFor(ctx, target, r->size) && roomFor(ctx, ctx->e->downDir, chunk);
}

/* An object name becomes a folder name under the download folder and a file
 * name in the cache: only letters, digits, "-" and "_" are taken. */
bool usableObjectName(const std::string &name) {
  if (name.size() < 2 || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

/* A box name is the box folder's name: one plain path component. */
bool usableBoxName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void logRequest(const char *what, const dlReq *r) {
  VU_LOG(VU_LOG_VERB,
         "%s fileId: %lld versionId: %lld box: %s file: '%s' size: %llu modDate: %s chkSum: %s object: %s "
         "cacheOnly: %d perms: 0x%x state: 0x%x vState: 0x%x",
         what, static_cast<long long>(r->fileId), static_cast<long long>(r->versionId), r->boxName.c_str(),
         r->fileName.c_str(), static_cast<unsigned long long>(r->size), r->modDate.c_str(), r->chkSum.c_str(),
         r->objectName.c_str(), r->cacheOnly ? 1 : 0, static_cast<unsigned>(r->filePerms),
         static_cast<unsigned>(r->fileState), static_cast<unsigned>(r->versionState));
}

/* --- Files whose placing waits ---------------------------------------------------------------------- */

/* A file that placing left for later (a folder thread or the pull held its
 * folder, or its target was being worked on) waits in the instance's table
 * (Engine::dlHolds) instead of being tried again on every pass: until its
 * folder is released (dlFolderReady, dlFolderReleased), a new version of it
 * is queued, or its time is up. The download thread fills the table, any
 * thread may release from it. */
void holdFile(settings *ctx, const dlReq *r, int32_t why) {
  Engine *e = ctx->e;
  const int64_t ms = why == kPlaceHeldByFolder ? kDlHeldFolderRetryMs : kDlHeldFileRetryMs;
  std::lock_guard lock(e->dlHoldsMux);
  e->dlHolds[r->fileId] = {r->folderId, engineNowMs(ctx) + ms};
}

/* True while file `fileId` waits. */
bool fileHeld(settings *ctx, int64_t fileId) {
  Engine *e = ctx->e;
  std::lock_guard lock(e->dlHoldsMux);
  auto it = e->dlHolds.find(fileId);
  if (it == e->dlHolds.end()) return false;
  if (it->second.until > engineNowMs(ctx)) return true;
  e->dlHolds.erase(it);
  return false;
}

/* The earliest end of a wait, 0 when no file waits. */
msec_t holdsEnd(settings *ctx) {
  Engine *e = ctx->e;
  std::lock_guard lock(e->dlHoldsMux);
  msec_t end = 0;
  for (const auto &[file, hold] : e->dlHolds) {
    if (end == 0 || hold.until < end) end = hold.until;
  }
  return end;
}

/* Ends the waits of folder `folderId` (all with 0) or of file `fileId`;
 * true when one ended. */
bool releaseHolds(Engine *e, int64_t folderId, int64_t fileId) {
  std::lock_guard lock(e->dlHoldsMux);
  bool released = false;
  for (auto it = e->dlHolds.begin(); it != e->dlHolds.end();) {
    if ((fileId != 0 && it->first == fileId) || (fileId == 0 && (folderId == 0 || it->second.folderId == folderId))) {
      it = e->dlHolds.erase(it);
      released = true;
    } else {
      ++it;
    }
  }
  return released;
}

/* --- Delays after chunk faults ---------------------------------------------------------------------- */

/* A failure of one chunk that the provider did answer: a chunk that failed
 * its Check-Sum or size, or came as no chunk at all (59), or one that the
 * version lacks (60). It is that file's fault: the file waits (backOff),
 * the provider's on-line state stays as it is. */
bool isChunkFault(int32_t rc) { return rc == VXEC_PROTOCOL_ERROR || rc == VXEC_FILE_NOT_FOUND; }

/* The causes for which a download tells the user of a file that does not
 * arrive (warnFileOnce), forgotten once it arrived (fileArrived). */
constexpr int32_t kDownloadWarnings[] = {VXEC_PROTOCOL_ERROR, VXEC_FILE_NOT_FOUND, VXEC_FILE_CORRUPT};

/* A chunk fault: the file waits 10, 20, ... 640 s before its next try, and
 * 640 s before every further one. Its queue row holds the delay; a version
 * without one (a past version fetched into the cache) has a row in
 * dlbackoff instead. The try that makes the delay kDlWarnDelay (the fourth
 * fault in a row), and every later one, tells the user through
 * warnFileOnce: one warning 234 per file and cause, whichever version or
 * pass brings the fault again, until the file arrives. */
void backOff(settings *ctx, const dlReq *r, int32_t cause) {
  DbCon *db = ctx->e->dldb.get();
  if (db == nullptr) return;
  bool queued = false;
  int32_t old = 0;
  {
    static const char *const rowSql = "select status from dlqueue where file = ? and version = ?";
    Query q(db, &rowSql);
    q.bind(r->fileId, r->versionId);
    queued = q.row();
    if (queued) old = q.int32(0);
  }
  if (!queued) {
    static const char *const ownSql = "select status from dlbackoff where version = ?";
    Query q(db, &ownSql);
    q.bind(r->versionId);
    if (q.row()) old = q.int32(0);
  }
  const int32_t status = old < kDlFirstDelay ? kDlFirstDelay : std::min(old * 2, kDlLastDelay);
  VU_LOG(VU_LOG_VERB, "%s waits %d s after ec: %d (fileId: %lld versionId: %lld)", r->boxPath.c_str(), status, cause,
         static_cast<long long>(r->fileId), static_cast<long long>(r->versionId));
  if (status >= kDlWarnDelay) warnFileOnce(ctx, cause, r->boxPath);
  const int64_t stamp = engineNowSec(ctx) + status;
  if (queued) {
    static const char *const writeSql = "update dlqueue set stamp = ?, status = ? where file = ? and version = ?";
    Query q(db, &writeSql);
    q.bind(stamp, status, r->fileId, r->versionId).step();
    return;
  }
  static const char *const ownWriteSql =
      "insert into dlbackoff values(?, ?, ?) on conflict(version) do update set stamp = excluded.stamp, status = "
      "excluded.status";
  Query q(db, &ownWriteSql);
  q.bind(r->versionId, stamp, status).step();
}

/* After placing said 0: when the version now has its local copy (placed in
 * the box folder, or in the cache for a past version) the file arrived, and
 * what was told of it not arriving is forgotten, under the name it was
 * asked for as well as its name now; a later fault warns again. A placing
 * left for later (the folder held, the file being worked on) is no
 * arrival. */
void fileArrived(settings *ctx, const dlReq *r, const std::string &askedAs) {
  static const char *const sql = sqlBits<"select state & 0x%x from versions where id = ?", kVersionDownloaded>;
  bool present = false;
  {
    Query q(threadDb(ctx), &sql);
    q.bind(r->versionId);
    present = q.row() && q.int64(0) != 0;
  }
  if (!present) return;
  for (const int32_t cause : kDownloadWarnings) {
    forgetFileWarning(ctx, cause, askedAs);
    if (r->boxPath != askedAs) forgetFileWarning(ctx, cause, r->boxPath);
  }
}

/* The second until which the request's version waits after a chunk fault;
 * 0 when it does not wait. */
sec_t backOffUntil(settings *ctx, const dlReq *r) {
  DbCon *db = ctx->e->dldb.get();
  if (db == nullptr) return 0;
  static const char *const sql =
      "select max(stamp) from (select stamp from dlqueue where file = ? and version = ? and status >= 10 union all "
      "select stamp from dlbackoff where version = ?)";
  Query q(db, &sql);
  q.bind(r->fileId, r->versionId, r->versionId);
  return q.row() && !q.isNull(0) ? q.int64(0) : 0;
}

/* A version fetched whole waits no longer: its queue row is ready again (for
 * a placing that has to be tried later) and its dlbackoff row goes. */
void clearBackOff(settings *ctx, const dlReq *r) {
  DbCon *db = ctx->e->dldb.get();
  if (db == nullptr) return;
  static const char *const rowSql = "update dlqueue set status = 0 where file = ? and version = ? and status >= 10";
  {
    Query q(db, &rowSql);
    q.bind(r->fileId, r->versionId).step();
  }
  static const char *const ownSql = "delete from dlbackoff where version = ?";
  Query q(db, &ownSql);
  q.bind(r->versionId).step();
}

/* The requests of a statement on the base query, appended to `out`. Rows
 * whose request cannot be made are left out (reload drops their queue
 * rows), and so are past versions (`cacheOnly`) that wait after a chunk
 * fault; `rows` counts every row. */
void collectRequests(settings *ctx, Query &q, bool cacheOnly, std::deque<DlReqPtr> &out, size_t *rows) {
  while (q.row()) {
    if (rows != nullptr) ++*rows;
    DlReqPtr req(dlNew(ctx, q.get()));
    if (req == nullptr) continue;
    req->cacheOnly = cacheOnly;
    if (cacheOnly) {
      if (backOffUntil(ctx, req.get()) > engineNowSec(ctx)) continue;
      logRequest("Adding request ", req.get());
    }
    out.push_back(std::move(req));
  }
}

/* --- Fetching -------------------------------------------------------------------------------------- */

/* True when the file's row is gone or deleted (checked while fetching). */
bool fileGoneMeanwhile(settings *ctx, int64_t fileId) {
  static const char *const sql = "select perms from files where id = ?";
  Query q(threadDb(ctx), &sql);
  q.bind(fileId);
  return !q.row() || (q.int64(0) & PermDeleted) != 0;
}


/* --- The thread's steps ----------------------------------------------------------------------------- */

/* Step 3: requests for the ready queue rows, then (while asked for) for the
 * past versions wanted in the cache. *pastPending: the past-version query
 * found rows, so its flag stays raised. */
void reload(settings *ctx, std::deque<DlReqPtr> &reqs, bool *pastPending) {
  Engine *e = ctx->e;
  e->dlWake.store(false);
  std::vector<std::pair<int64_t, int64_t>> rows;
  if (e->dldb != nullptr) {
    static const char *const sql =
        "select file, version from dlqueue where folder = 0 and (status = 0 or (status >= 10 and stamp <= ?))";
    Query q(e->dldb.get(), &sql);
    q.bind(engineNowSec(ctx));
    while (q.row()) rows.emplace_back(q.int64(0), q.int64(1));
  }
  DbCon *db = threadDb(ctx);
  for (const auto &[fileId, versionId] : rows) {
    if (fileHeld(ctx, fileId)) continue;
    /* Not an own version already on disk, of a live file kept locally. */
    static const char *const sql = sqlBits<KX_DL_REQ_SQL
                                           "where v.id = ? and v.state & 0x%x != 0x%x and f.perms & 0x%x = 0 and "
                                           "f.state & 0x%x != 0",
                                           kVersionOwn | kVersionDownloaded, kVersionOwn | kVersionDownloaded,
                                           PermDeleted, kFileSubscribed>;
    size_t found = 0;
    const size_t before = reqs.size();
    {
      Query q(db, &sql);
      q.bind(versionId);
      collectRequests(ctx, q, false, reqs, &found);
    }
    if (found == 0) {
      dlPop(ctx, fileId, versionId);
    } else if (reqs.size() == before) {
      /* The row names something that must not reach the disk. */
      dlPop(ctx, fileId, 0);
    }
  }
  *pastPending = false;
  if (e->checkPastVersions.load()) {
    /* Past versions kept locally and not on disk, of live files; and the
     * past versions whose fetch was asked for. */
    static const char *const sql =
        sqlBits<KX_DL_REQ_SQL
                "where (v.serverId > 0 and f.perms & 0x%x = 0 and v.state & 0x%x = 0x%x) or (f.perms & 0x%x = 0 "
                "and v.state & 0x%x != 0)",
                kPermDeletedOrFolder, kVersionDownloaded | kVersionSubscribed, kVersionSubscribed, PermFolder,
                kVersionFetch>;
    size_t found = 0;
    {
      Query q(db, &sql);
      collectRequests(ctx, q, true, reqs, &found);
    }
    if (found == 0) {
      e->checkPastVersions.store(false);
    } else {
      *pastPending = true;
    }
  }
}

/* Step 4: waits up to `ms` for work: quit, a request flag, a changed queue
 * row or a moved test clock's deadline. */
void waitForWork(settings *ctx, int64_t ms, bool pastPending) {
  Engine *e = ctx->e;
  const int64_t clockBefore = e->testNowMs.load();
  const msec_t until = engineNowMs(ctx) + ms;
  VU_LOG(VU_LOG_DBUG, "Waiting up to %d ms for next request", static_cast<int>(ms));
  waitWakeSince(ctx, Waiter::download, clockBefore, realMsUntil(ctx, until, ms), [&] {
    return e->dlWake.load() || e->checkVersions.load() || (!pastPending && e->checkPastVersions.load());
  });
}

}  // namespace

/* --- Download lock ------------------------------------------------------------------------------------ */

bool setDownloadLock(settings *ctx, int64_t folderId) {
  Engine *e = ctx->e;
  e->downloadId.store(folderId);
  VU_LOG(VU_LOG_DBUG, "gDownloadId: 0 -> %lld", static_cast<long long>(folderId));
  if (e->actdb == nullptr) return true;
  static const char *const sql = "select state from activity where id = ?";
  int64_t state = 0;
  {
    Query q(e->actdb.get(), &sql);
    q.bind(folderId);
    if (q.row()) state = q.int64(0);
  }
  const bool byFolder = (state & kActSettle) != 0, byPull = (state & kActPullLock) != 0;
  if (!byFolder && !byPull) return true;
  e->downloadId.store(0);
  wakeWaiters(ctx, Waiter::downloadLock, Waiter::folderLock);
  VU_LOG(VU_LOG_VERB, "%s", byFolder && byPull ? "Locked by folder and pull thread"
                                               : (byFolder ? "Locked by folder thread" : "Locked by pull thread"));
  return false;
}

void clearDownloadLock(settings *ctx) {
  const int64_t old = ctx->e->downloadId.exchange(0);
  VU_LOG(VU_LOG_DBUG, "gDownloadId: %lld -> 0", static_cast<long long>(old));
  /* The folder threads waiting for this folder read it now. */
  if (old != 0) wakeWaiters(ctx, Waiter::downloadLock, Waiter::folderLock);
}

bool checkDownloadLock(settings *ctx, int64_t folderId) {
  return folderId != 0 && ctx->e->downloadId.load() == folderId;
}

void waitForDownloadLock(settings *ctx, int64_t folderId) {
  Engine *e = ctx->e;
  bool said = false;
  while (!e->quit.load() && checkDownloadLock(ctx, folderId)) {
    if (e->actdb == nullptr) return;
    static const char *const sql = sqlBits<"select id from activity where state & 0x%x != 0 and id = ?", kActSettle>;
    bool marked = false;
    {
      Query q(e->actdb.get(), &sql);
      q.bind(folderId);
      marked = q.row();
    }
    if (!marked) return;
    if (!said) VU_LOG(VU_LOG_VERB, "Waiting for update lock to clear");
    said = true;
    /* Releasing the lock wakes this wait; the look at the activity row
     * again after a while catches its flag being cleared meanwhile. */
    waitWake(ctx, Waiter::downloadLock, kDownloadLockRecheckMs, [&] { return !checkDownloadLock(ctx, folderId); });
  }
}

/* --- Queue --------------------------------------------------------------------------------------------- */

void loadDlQueue(settings *ctx) {
  Engine *e = ctx->e;
  if (e->dldb == nullptr) {
    e->dldb = dbMemOpen(ctx, "dldb",
                        {"create table dlqueue (    file int primary key not null,    folder int not null,    version "
                         "int not null,    stamp int not null,    status int not null)",
                         "create table dlbackoff (version int primary key not null, stamp int not null, status int "
                         "not null)"});
  }
  dlCheckVersions(ctx);
}

void dlQueue(settings *ctx, int64_t fileId, int64_t folderId, int64_t versionId, int64_t stamp) {
  Engine *e = ctx->e;
  if (e->dldb == nullptr) return;
  static_assert(kDlAwaitingPull == 1 && kDlFirstDelay == 10, "the statement writes the statuses as literals");
  /* The same version queued again while it waits after a chunk fault keeps
   * its delay: the provider serves the same chunks. */
  static const char *const sql =
      "insert into dlqueue (file, folder, version, stamp, status) values(?, ?, ?, ?, 1) on conflict(file) do update "
      "set folder = excluded.folder, version = excluded.version, stamp = case when version = excluded.version and "
      "status >= 10 then stamp else excluded.stamp end, status = case when version = excluded.version and status >= "
      "10 then status else 1 end";
  {
    Query q(e->dldb.get(), &sql);
    q.bind(fileId, folderId, versionId, stamp).step();
  }
  /* A new version is tried when its pull run ends, whatever held the file. */
  releaseHolds(e, 0, fileId);
}

void dlFolderReady(settings *ctx, int64_t folderId) {
  Engine *e = ctx->e;
  if (e->dldb == nullptr) return;
  static const char *const sql = "update dlqueue set folder = 0 where folder = ?";
  Query q(e->dldb.get(), &sql);
  q.bind(folderId).step();
  const bool freed = q.changes() > 0;
  if (releaseHolds(e, folderId, 0) || freed) wakeDownload(e);
}

void dlFolderReleased(settings *ctx, int64_t folderId) {
  if (folderId != 0 && releaseHolds(ctx->e, folderId, 0)) wakeDownload(ctx->e);
}

void dlReady(settings *ctx, int64_t stamp) {
  Engine *e = ctx->e;
  if (e->dldb == nullptr) return;
  /* A row waiting after a chunk fault has a stamp of its own (the time of
   * its next try) that may equal a pull run's. */
  static const char *const sql = "update dlqueue set status = 0 where stamp = ? and status = 1";
  Query q(e->dldb.get(), &sql);
  q.bind(stamp).step();
  if (q.changes() > 0) wakeDownload(e);
}

void dlPop(settings *ctx, int64_t fileId, int64_t versionId) {
  Engine *e = ctx->e;
  if (e->dldb == nullptr) return;
  static const char *const oneSql = "delete from dlqueue where file = ? and version = ?";
  static const char *const allSql = "delete from dlqueue where file = ?";
  Query q(e->dldb.get(), versionId != 0 ? &oneSql : &allSql);
  if (versionId != 0) {
    q.bind(fileId, versionId);
  } else {
    q.bind(fileId);
  }
  q.step();
}

void dlCheckVersions(settings *ctx) {
  Engine *e = ctx->e;
  if (e->dldb == nullptr) return;
  /* The newest version is the provider's newest (micro time), a version
   * posted here and not yet pulled back newer still: the local row ids only
   * tell the order in which this engine learned of concurrent edits. */
  static const char *const sql = sqlBits<
      "select f.id, v.id from files f join versions v on v.id = (select id from versions where fileId = f.id and "
      "(serverId > 0 or serverId = -1) order by serverId = -1 desc, microTime desc, id desc limit 1) where f.perms & "
      "0x%x = 0 and f.state & 0x%x != 0 and v.state & 0x%x = 0 and v.serverId > 0",
      kPermDeletedOrFolder, kFileSubscribed, kVersionDownloaded>;
  std::vector<std::pair<int64_t, int64_t>> rows;
  {
    Query q(threadDb(ctx), &sql);
    while (q.row()) rows.emplace_back(q.int64(0), q.int64(1));
  }
  int64_t added = 0;
  for (const auto &[fileId, versionId] : rows) {
    static const char *const insertSql =
        "insert or ignore into dlqueue (file, folder, version, stamp, status) values(?, 0, ?, 0, 0)";
    Query ins(e->dldb.get(), &insertSql);
    ins.bind(fileId, versionId).step();
    added += ins.changes();
  }
  VU_LOG(VU_LOG_VERB, "version check queued %lld of %zu versions", static_cast<long long>(added), rows.size());
}

void requestVersionCheck(settings *ctx) {
  Engine *e = ctx->e;
  {
    std::lock_guard lock(e->quitMux);
    e->checkVersions.store(true);
  }
  waiterCv(*e, Waiter::download).notify_all();
}

void requestPastVersionCheck(settings *ctx) {
  Engine *e = ctx->e;
  {
    std::lock_guard lock(e->quitMux);
    e->checkPastVersions.store(true);
    e->dlWake.store(true);
  }
  waiterCv(*e, Waiter::download).notify_all();
}

/* --- Requests ------------------------------------------------------------------------------------------ */

dlReq *dlNew(settings *ctx, Stmt *st) {
  auto req = std::make_unique<dlReq>();
  req->ctx = ctx;
  req->urlSl = dbColString(st, 0);
  if (req->urlSl.empty() || req->urlSl.back() != '/') req->urlSl += '/';
  req->boxName = dbColString(st, 1);
  req->uid = dbColString(st, 2);
  req->boxId = dbColInt64(st, 3);
  req->fileId = dbColInt64(st, 4);
  req->folderId = dbColInt64(st, 5);
  req->fileName = dbColString(st, 6);
  req->filePerms = static_cast<int32_t>(dbColInt64(st, 7));
  req->fileState = static_cast<int32_t>(dbColInt64(st, 8));
  req->versionId = dbColInt64(st, 9);
  const int64_t size = dbColInt64(st, 10);
  req->size = size < 0 ? 0 : static_cast<uint64_t>(size);
  req->modDate = dbColString(st, 11);
  req->chkSum = dbColString(st, 12);
  req->objectName = dbColString(st, 13);
  req->cipher = dbColString(st, 14);
  req->versionState = static_cast<int32_t>(dbColInt64(st, 15));
  if (size < 0 || !usableObjectName(req->objectName) || !usableBoxName(req->boxName) || req->uid.empty()) {
    VU_LOG(VU_LOG_WARN, "version %lld of file %lld has an unusable object name, box name or size; not fetched",
           static_cast<long long>(req->versionId), static_cast<long long>(req->fileId));
    return nullptr;
  }
  if (checkPulledPath(ctx, req->boxId, req->fileName, true, false, "download") != VXEC_OK) return nullptr;
  dlSetName(req.get(), req->fileName);
  Text cache(getCachePath(ctx, req->uid.c_str(), req->objectName.c_str()));
  if (cache == nullptr) return nullptr;
  req->objPath = cache.get();
  req->inDir = ctx->e->downDir + "/" + req->objectName;
  return req.release();
}

dlReq *dlFree(dlReq *req) {
  if (req == nullptr) return nullptr;
  logRequest("Deleting request ", req);
  delete req;
  return nullptr;
}

void dlSetName(dlReq *req, const std::string &newName) {
  req->fileName = newName;
  req->boxPath = req->boxName + "/" + newName;
  req->fullPath = boxRootOf(req->ctx) + "/" + req->boxPath;
}

namespace {

/* The algorithm and IV of a version's cipher ("algo|iv"). */
struct CipherParts {
  std::string algo, iv;
};

/* Splits the request's cipher into its algorithm and IV, and logs them with
 * the size and the `count` of chunks. */
CipherParts cipherOf(const dlReq *req, int32_t count) {
  CipherParts parts{req->cipher, {}};
  const size_t bar = parts.algo.find('|');
  if (bar != std::string::npos) {
    parts.iv = parts.algo.substr(bar + 1);
    parts.algo.resize(bar);
  }
  VU_LOG(VU_LOG_VERB, "size: %llu chunkCount: %d algo: %s iv: %s", static_cast<unsigned long long>(req->size), count,
         parts.algo.c_str(), parts.iv.c_str());
  return parts;
}

/* The placing temporary a content of one chunk is joined straight into
 * (no chunk folder, record or second name); empty when it is joined in the
 * chunk folder. Until the join is whole, the temporary goes on every way
 * out. */
struct DirectJoin {
  settings *ctx;
  dlReq *req;
  std::string path;
  ~DirectJoin() {
    if (!path.empty()) endJoinBeside(ctx, req, path, false);
  }
};

/* Opens `join` straight into a placing temporary beside the target, into
 * direct.path; leaves direct.path empty when that cannot be. */
void openDirectJoin(settings *ctx, dlReq *req, Joiner &join, DirectJoin &direct) {
  direct.path = beginJoinBeside(ctx, req);
  if (!direct.path.empty() && join.openAt(direct.path) != VXEC_OK) {
    endJoinBeside(ctx, req, direct.path, false);
    direct.path.clear();
  }
}

/* Opens `join` in the request's chunk folder (made when missing), where a
 * stopped download resumes from it; whole, it is linked beside the target
 * or into the cache. Gives the code of a failure, logged here. A process
 * out of file descriptors cannot open it: a passing shortage on this
 * machine, told once and without alarm, that the thread waits out
 * (*noDescriptor). */
int32_t openFolderJoin(settings *ctx, const dlReq *req, Joiner &join, bool *noDescriptor) {
  int32_t rc = vuMkdir(req->inDir.c_str(), 0755, false);
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_WARN, "Failed to create cache folder %s ec: %d", req->inDir.c_str(), rc);
    return rc;
  }
  if (rc = join.open(req->inDir); rc != VXEC_OK) {
    const int err = errno; /* as the failing open left it */
    *noDescriptor = err == EMFILE || err == ENFILE;
    VU_LOG(*noDescriptor ? VU_LOG_VERB : VU_LOG_CRIT, "failed to create %s/%s - ec: %d (%s)", req->inDir.c_str(),
           kJoinedName, rc, strerror(err));
    if (isLocalFailure(rc)) reportLocalFailure(ctx, rc, nullptr);
  }
  return rc;
}

/* The state of the walk over a request's chunks, from the first one not
 * joined yet to the last. */
struct ChunkWalk {
  ChunkWalk(settings *c, dlReq *r, boxCreds *b, Joiner &j) : ctx(c), req(r), box(b), join(j) {}

  settings *ctx;
  dlReq *req;
  boxCreds *box;
  Joiner &join;
  /* The chunk files found in the chunk folder, by number. */
  std::map<int32_t, std::string> present;
  /* The chunks to fetch, fetched ahead when more than one. */
  std::vector<int32_t> wanted;
  std::unique_ptr<FetchAhead> ahead;
  /* The code the walk stopped with, and its reason when one was given. */
  int32_t rc = VXEC_OK;
  std::string why;
  bool ended = false; /* the join stopped at a chunk that came empty */
  bool badChunk = false;
  bool roomShort = false;
  std::vector<uint8_t> bytes; /* a chunk read from disk */
  ChunkBuffer fetchedBody;    /* a chunk just fetched */
  ReceivedBytes fetchedBytes; /* and its bytes, counted until it is joined */
};

/* Lists the chunks after the joined ones that are not on disk, and starts
 * fetching them ahead when they are more than one. */
void startFetching(ChunkWalk &w, int32_t count) {
  for (int32_t i = w.join.joined() + 1; i <= count; ++i) {
    if (w.present.count(i) == 0) w.wanted.push_back(i);
  }
  if (w.wanted.size() > 1) {
    w.ahead = std::make_unique<FetchAhead>(w.ctx, w.box, w.req, w.join.cipher(), w.wanted);
  }
}

/* What a step of the walk tells it: join the chunk in hand, go on with the
 * next chunk, stop the walk with w.rc, or end the download at once with
 * w.rc. */
enum class ChunkStep { kJoin, kNext, kStop, kReturn };

/* A chunk in hand: its file's path (on disk or to be), its digest and its
 * bytes. */
struct Chunk {
  std::string path, digest;
  uint8_t *data = nullptr;
  size_t len = 0;
};

/* Stops the walk at chunk `i` when the instance quits or when joining it
 * would eat into the reserve of the output's file system (each chunk
 * joined grows the output by its plain size). */
ChunkStep checkChunkRoom(ChunkWalk &w, int32_t i) {
  if (w.ctx->e->quit.load()) {
    w.rc = VXEC_USER_ABORT;
    return ChunkStep::kStop;
  }
  if (!w.ended && !roomFor(w.ctx, vu::folderOf(w.join.path()), chunkPlainBytes(w.req->size, i))) {
    VU_LOG(VU_LOG_VERB, "chunk %d of %s waits for room", i, w.req->boxPath.c_str());
    w.roomShort = true;
    w.rc = VXEC_CANT_WRITE;
    return ChunkStep::kStop;
  }
  return ChunkStep::kJoin;
}

/* A write of chunk `i` that the disk refused for want of room (another
 * program filled it after checkChunkRoom looked) is a pause as that look's
 * is, not a failure: told once (roomFor; a quota that the room does not
 * show, as a failure on this machine) and looked at again soon. */
void noteWriteShortOfRoom(ChunkWalk &w, int32_t i) {
  const int err = w.join.writeError();
  if (w.rc != VXEC_CANT_WRITE || (err != ENOSPC && err != EDQUOT)) return;
  VU_LOG(VU_LOG_INFO, "chunk %d of %s waits for room: %s", i, w.req->boxPath.c_str(), w.why.c_str());
  const std::string folder = vu::folderOf(w.join.path());
  if (roomFor(w.ctx, folder, chunkPlainBytes(w.req->size, i))) reportLocalFailure(w.ctx, w.rc, folder.c_str());
  w.roomShort = true;
}

/* Reads chunk `i` from its file in the chunk folder into *c; a damaged
 * file goes (c->path is then empty: the chunk is fetched again). kNext
 * when the join has ended and the chunk is not needed. */
ChunkStep readChunkOnDisk(ChunkWalk &w, const std::string &file, Chunk *c) {
  VU_LOG(VU_LOG_VERB, "Skipping request for already downloaded %s", file.c_str());
  c->path = file;
  if (w.ended) return ChunkStep::kNext;
  clearReason();
  if (readChunkFile(c->path, &w.bytes)) {
    c->data = w.bytes.data();
    c->len = w.bytes.size();
    c->digest = c->path.substr(c->path.rfind('_') + 1);
  } else {
    VU_LOG(VU_LOG_WARN, "chunk file %s goes and is fetched again%s", c->path.c_str(),
           because(failureFromLastError(VXEC_FILE_CORRUPT)).c_str());
    vuFileRemove(c->path.c_str());
    c->path.clear();
  }
  return ChunkStep::kJoin;
}

/* Fetches chunk `i` (from the fetch-ahead when it is in its window) into
 * *c. A chunk the fetch decrypted is joined here. Stops the walk when the
 * file went meanwhile, ends the download on a chunk fault (backing off)
 * or a failed fetch; an empty chunk ends the join. */
ChunkStep fetchChunkInto(ChunkWalk &w, int32_t i, Chunk *c) {
  settings *ctx = w.ctx;
  dlReq *req = w.req;
  if (i % 3 == 0 && !req->cacheOnly && fileGoneMeanwhile(ctx, req->fileId)) {
    VU_LOG(VU_LOG_VERB, "no need to finish downloading %s", req->boxPath.c_str());
    w.ahead.reset();
    vuFolderRemove(req->inDir.c_str());
    req->filePerms |= PermDeleted;
    w.rc = VXEC_BOX_FOLDER_GONE;
    return ChunkStep::kStop;
  }
  const bool inWindow = w.ahead != nullptr && std::binary_search(w.wanted.begin(), w.wanted.end(), i);
  Fetched f = inWindow ? w.ahead->take(i) : fetchChunk(ctx, w.box, req, i, nullptr);
  if (f.boxError) {
    f.rc = handleBoxError(ctx, w.box->id, w.box->uid, w.box->userRoleId, f.status, f.desc.c_str());
    if (f.rc == VXEC_OK) f.rc = VXEC_GENERAL;
  }
  if (f.rc != VXEC_OK && f.rc != VXEC_BOX_FOLDER_GONE) {
    /* The fetch's one line, with the reason its fetcher kept: the download
     * backs off (a chunk fault) or ends here. */
    VU_LOG(f.rc == VXEC_USER_ABORT ? VU_LOG_VERB : VU_LOG_WARN, "chunk %d of %s not fetched (ec: %d)%s%s", i,
           req->boxPath.c_str(), f.rc, f.why.empty() ? "" : ": ", f.why.c_str());
  }
  if (isChunkFault(f.rc)) {
    w.ahead.reset();
    backOff(ctx, req, f.rc);
    w.rc = f.rc;
    return ChunkStep::kReturn;
  }
  updateProviderStatus(ctx, f.rc, req->urlSl.c_str());
  if (f.rc == VXEC_BOX_FOLDER_GONE) {
    w.rc = f.rc;
    return ChunkStep::kStop;
  }
  if (f.rc != VXEC_OK) {
    w.rc = f.rc;
    return ChunkStep::kReturn;
  }
  if (f.empty) {
    w.ended = true;
    return ChunkStep::kNext;
  }
  c->digest = std::move(f.digest);
  c->path = req->inDir + "/" + std::to_string(i) + "_" + c->digest;
  w.fetchedBody = std::move(f.body);
  w.fetchedBytes = std::move(f.received);
  c->data = w.fetchedBody.get();
  c->len = f.len;
  if (f.decryptRc != VXEC_OK) {
    w.rc = f.decryptRc;
    w.why = "failed to decrypt " + c->path + (f.decryptWhy.empty() ? "" : ": " + f.decryptWhy);
    w.badChunk = true;
    return ChunkStep::kStop;
  }
  if (f.decrypted) {
    if (!w.ended) {
      clearReason();
      w.rc = w.join.placePlainAndAbsorb(i, c->data, c->len, c->digest);
      if (w.rc != VXEC_OK) {
        w.why = failureFromLastError(w.rc).reason;
        noteWriteShortOfRoom(w, i);
        return ChunkStep::kStop;
      }
    }
    w.fetchedBytes.release();
    w.ahead->recycle(std::move(w.fetchedBody));
    return ChunkStep::kNext;
  }
  return ChunkStep::kJoin;
}

/* Joins chunk `i` in hand (kept as its chunk file). A chunk that does not
 * decrypt goes and is fetched again next time; a failed write keeps the
 * chunks. False when the walk stops. */
bool placeChunk(ChunkWalk &w, int32_t i, const Chunk &c) {
  size_t plainLen = 0;
  clearReason();
  w.rc = w.join.place(i, c.data, c.len, c.digest, c.path, &plainLen);
  if (w.rc == VXEC_OK) w.join.absorb(c.data, plainLen);
  if (w.rc == VXEC_OK) return true;
  w.why = failureFromLastError(w.rc).reason;
  if (w.rc != VXEC_CANT_WRITE) {
    vuFileRemove(c.path.c_str());
    w.badChunk = true;
  }
  noteWriteShortOfRoom(w, i);
  return false;
}

/* Takes chunk `i` from disk or the provider and joins it. */
ChunkStep joinChunk(ChunkWalk &w, int32_t i) {
  if (const ChunkStep step = checkChunkRoom(w, i); step != ChunkStep::kJoin) return step;
  Chunk c;
  if (auto it = w.present.find(i); it != w.present.end()) {
    if (const ChunkStep step = readChunkOnDisk(w, it->second, &c); step != ChunkStep::kJoin) return step;
  }
  if (c.path.empty()) {
    if (const ChunkStep step = fetchChunkInto(w, i, &c); step != ChunkStep::kJoin) return step;
  }
  if (!w.ended && !placeChunk(w, i, c)) return ChunkStep::kStop;
  w.fetchedBytes.release();
  /* The chunk is joined: its buffer takes the next fetch. */
  if (w.ahead != nullptr && w.fetchedBody != nullptr) w.ahead->recycle(std::move(w.fetchedBody));
  return ChunkStep::kNext;
}

/* Joins the chunks after the joined ones up to `count`; gives kReturn when
 * the download ends at once with w.rc, else the walk ended (w.rc). */
ChunkStep joinChunks(ChunkWalk &w, int32_t count) {
  for (int32_t i = w.join.joined() + 1; i <= count; ++i) {
    const ChunkStep step = joinChunk(w, i);
    if (step == ChunkStep::kStop || step == ChunkStep::kReturn) return step;
  }
  return ChunkStep::kNext;
}

/* Ends the walk: stops the fetch-ahead and gives VXEC_OK when the join is
 * to be finished (also when the file went but the cache still wants its
 * content), else the code the download ends with, logged and told. */
int32_t endChunkWalk(settings *ctx, const dlReq *req, ChunkWalk &w) {
  w.ahead.reset();
  int32_t rc = w.rc;
  if (rc == VXEC_BOX_FOLDER_GONE) {
    if (!req->cacheOnly && (req->filePerms & PermDeleted) != 0) return rc;
    rc = VXEC_OK;
  }
  /* A pause for room was logged and told as one already. */
  if (rc != VXEC_OK && !w.roomShort) {
    if (w.badChunk || rc == VXEC_CANT_WRITE) {
      VU_LOG(VU_LOG_CRIT, "Failed to decrypt %s Ec: %d%s%s", req->objectName.c_str(), rc, w.why.empty() ? "" : ": ",
             w.why.c_str());
    }
    /* The join's write failed here: told as a failure on this machine. */
    if (rc == VXEC_CANT_WRITE) reportLocalFailure(ctx, rc, nullptr);
  }
  return rc;
}

/* Finishes the join, flushed when it is to be placed beside the target:
 * straight where it was joined there, else into a placing temporary of its
 * own when one can be had (*beside, empty otherwise; *joinedBeside: it was
 * joined there). Gives the code of a failure, logged and told. */
int32_t finishJoin(settings *ctx, dlReq *req, Joiner &join, DirectJoin &direct, std::string *beside,
                   bool *joinedBeside) {
  *joinedBeside = !direct.path.empty();
  *beside = *joinedBeside ? std::move(direct.path) : beginJoinBeside(ctx, req);
  direct.path.clear();
  const int32_t rc = join.finish(!beside->empty());
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_CRIT, "Failed to decrypt %s Ec: %d", req->objectName.c_str(), rc);
    if (isLocalFailure(rc)) reportLocalFailure(ctx, rc, nullptr);
    if (!beside->empty()) endJoinBeside(ctx, req, *beside, false);
    return rc;
  }
  VU_LOG(VU_LOG_VERB, "Closed outfile: %s size: %llu", join.path().c_str(), static_cast<unsigned long long>(join.size()));
  return VXEC_OK;
}

/* Places the joined content through the temporary `beside` the target.
 * Content that is not what the record promised is not placed: placing then
 * finds no proven content and refuses the version. False when the content
 * could not be linked there (the temporary gone): it goes into the cache. */
bool placeBeside(settings *ctx, dlReq *req, Joiner &join, const std::string &beside, bool joinedBeside) {
  const std::string digest = join.digest();
  const bool whole = join.aligned() && join.size() == req->size && strcasecmp(digest.c_str(), req->chkSum.c_str()) == 0;
  if (!whole || joinedBeside || join.publish(beside) == VXEC_OK) {
    endJoinBeside(ctx, req, beside, whole);
    return true;
  }
  VU_LOG(VU_LOG_VERB, "cannot join beside the target as %s errno: %d; joining into the cache", beside.c_str(), errno);
  endJoinBeside(ctx, req, beside, false);
  return false;
}

/* Puts the joined content into the cache as the request's objPath, through
 * a temporary of its own, so that objPath is never seen half-written (not
 * flushed: a copy lost with the machine is fetched again). Gives the code of
 * a failure. */
int32_t joinIntoCache(const dlReq *req, Joiner &join) {
  const std::string folder = vu::folderOf(req->objPath);
  if (!vuIsDir(folder.c_str())) {
    VU_LOG(VU_LOG_VERB, "Aborting download");
    return VXEC_BOX_FOLDER_GONE;
  }
  const std::string cacheTmp = folder + "/." + req->objectName + ".join~";
  unlink(cacheTmp.c_str());
  int32_t rc = join.publish(cacheTmp);
  if (rc != VXEC_OK) rc = vuFileCopy(join.path().c_str(), cacheTmp.c_str());
  if (rc == VXEC_OK && rename(cacheTmp.c_str(), req->objPath.c_str()) != 0) rc = errno2vxec(errno);
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_CRIT, "failed to create %s - ec: %d", req->objPath.c_str(), rc);
    unlink(cacheTmp.c_str());
  }
  return rc;
}

/* What fetching one object came to (fetchObject): dlGet's code, and
 * whether the fetch stopped for want of room (a pause, told by roomFor) or
 * of a file descriptor (told by openFolderJoin). */
struct FetchOutcome {
  int32_t rc = VXEC_OK;
  bool roomShort = false;
  bool noDescriptor = false;
};

/* dlGet, with whether it stopped for want of room. */
FetchOutcome fetchObject(settings *ctx, dlReq *req, boxCreds *box) {
  const int32_t count = chunkCount(static_cast<int64_t>(req->size));
  const CipherParts cipher = cipherOf(req, count);
  Joiner join(cipher.algo, box->boxKey == nullptr ? "" : box->boxKey, cipher.iv, req->size);
  /* A content of one chunk has nothing to resume unless an earlier try
   * left its chunk folder. */
  DirectJoin direct{ctx, req, {}};
  if (count == 1 && !vuIsDir(req->inDir.c_str())) openDirectJoin(ctx, req, join, direct);
  ChunkWalk walk(ctx, req, box, join);
  if (direct.path.empty()) {
    bool noDescriptor = false;
    if (const int32_t rc = openFolderJoin(ctx, req, join, &noDescriptor); rc != VXEC_OK) {
      return {rc, false, noDescriptor};
    }
    walk.present = chunksOnDisk(req->inDir);
  }
  startFetching(walk, count);
  if (joinChunks(walk, count) == ChunkStep::kReturn) return {walk.rc, walk.roomShort};
  if (const int32_t rc = endChunkWalk(ctx, req, walk); rc != VXEC_OK) return {rc, walk.roomShort};

  /* Placed straight beside the target where it may be written now (its
   * one flush before it takes the target's name), else through the cache. */
  std::string beside;
  bool joinedBeside = false;
  if (const int32_t rc = finishJoin(ctx, req, join, direct, &beside, &joinedBeside); rc != VXEC_OK) return {rc};
  if (!beside.empty() && placeBeside(ctx, req, join, beside, joinedBeside)) {
    clearBackOff(ctx, req);
    return {};
  }
  if (const int32_t rc = joinIntoCache(req, join); rc != VXEC_OK) return {rc};
  clearBackOff(ctx, req);
  return {};
}

}  // namespace

int32_t dlGet(settings *ctx, dlReq *req, boxCreds *box) { return fetchObject(ctx, req, box).rc; }

/* --- One request: fetch and place ---------------------------------------------------------------- */

namespace {

/* What one request came to (fetchAndPlace). */
struct RequestOutcome {
  /* The code the request ended with: of its box record, its fetch or its
   * placing; 0 when it was done, dropped or left for later. */
  int32_t rc = VXEC_OK;
  bool failed = false;    /* ended on a failure that a later pass retries */
  bool blocked = false;   /* its placing was refused by the disk (event 237/1) */
  bool roomShort = false; /* it stopped for want of room (the user told once by roomFor) */
  bool noDescriptor = false; /* it stopped for want of a file descriptor (told once) */
};

/* True when the cache holds the request's object as its record promises
 * (same size and SHA-1; the SHA-1 found is kept as fsChkSum): it is placed
 * without a fetch. */
bool cachedAsPromised(settings *ctx, dlReq *r) {
  if (!vuIsFile(r->objPath.c_str())) return false;
  int32_t code = VXEC_OK;
  const uint64_t size = vuFileSize(r->objPath.c_str(), &code);
  if (code != VXEC_OK || size != r->size) return false;
  Text sum(getChkSum(ctx, r->objPath.c_str(), true));
  if (sum == nullptr) return false;
  r->fsChkSum = sum.get();
  return strcasecmp(sum.get(), r->chkSum.c_str()) == 0;
}

/* Brings the request's object into the cache, or beside its target, unless
 * the cache holds it already: after a look at the room, a fetch (the
 * transfer then moves; event 232 for a file of the box folder). False when
 * the request ends here, *out saying how: a version no disk could hold is
 * dropped, a want of room pauses it, a failed fetch ends it. */
bool fetchUnlessCached(settings *ctx, dlReq *r, boxCreds *box, RequestTransfer &transfer, RequestOutcome *out) {
  if (cachedAsPromised(ctx, r)) return true;
  uint64_t total = 0, avail = 0;
  const std::string root = boxRootOf(ctx);
  const int32_t spaceRc = vuDiskFree(root.c_str(), &total, &avail);
  VU_LOG(VU_LOG_VERB, "space for %s is:%lu bytes", root.c_str(), static_cast<unsigned long>(avail));
  if (spaceRc == VXEC_OK && total != 0 && r->size > total) {
    /* No disk holds it: a record that lies about its size, not a full
     * disk. The engine keeps running, and no pause for room is told (it
     * would never end); chunks fetched of it go. */
    VU_LOG(VU_LOG_WARN, "version %lld of %s claims %llu bytes, more than the disk holds; dropped",
           static_cast<long long>(r->versionId), r->boxPath.c_str(), static_cast<unsigned long long>(r->size));
    warnFileOnce(ctx, VXEC_FILE_CORRUPT, r->boxPath);
    vuFolderRemove(r->inDir.c_str());
    dlPop(ctx, r->fileId, r->versionId);
    return false;
  }
  if (!roomForRequest(ctx, r)) {
    /* Paused, not failed: tried again once there is room. */
    VU_LOG(VU_LOG_VERB, "%s waits for room", r->boxPath.c_str());
    out->roomShort = true;
    return false;
  }
  transfer.moves();
  ctx->e->downloading.set(r->fileId, r->versionId);
  if (!r->cacheOnly) aevPushText(ctx, kEventModified, 0, r->boxPath.c_str());
  const FetchOutcome fetched = fetchObject(ctx, r, box);
  out->roomShort = fetched.roomShort;
  out->noDescriptor = fetched.noDescriptor;
  if (fetched.rc == VXEC_OK) return true;
  out->rc = fetched.rc;
  /* A chunk fault waits on its own delay, a file deleted meanwhile is done
   * with, a pause for room or descriptors is looked at again soon. */
  out->failed = !isChunkFault(fetched.rc) && fetched.rc != VXEC_BOX_FOLDER_GONE && !fetched.roomShort &&
                !fetched.noDescriptor;
  return false;
}

/* Places the request's object (placeDownload, which settles and logs its
 * own failure). A placing left for later makes its file wait (holdFile);
 * one paused for room is looked at again as a download paused for room. */
void placeObject(settings *ctx, dlReq *r, boxCreds *box, RequestTransfer &transfer, RequestOutcome *out) {
  ctx->e->downloading.set(r->fileId, r->versionId);
  const std::string askedAs = r->boxPath;
  const PlaceOutcome placed = placeDownload(ctx, r, box);
  if (placed.hold != kPlaceHeldByRoom) transfer.moves();
  out->rc = placed.rc;
  out->blocked = placed.blocked;
  if (placed.rc != VXEC_OK) {
    out->failed = !placed.blocked;
    return;
  }
  if (placed.hold == kPlaceHeldByRoom) {
    VU_LOG(VU_LOG_VERB, "%s waits for room", r->boxPath.c_str());
    out->roomShort = true;
  } else if (placed.hold != 0) {
    VU_LOG(VU_LOG_VERB, "%s waits for its %s", r->boxPath.c_str(),
           placed.hold == kPlaceHeldByFolder ? "folder" : "target");
    holdFile(ctx, r, placed.hold);
  }
  fileArrived(ctx, r, askedAs);
}

/* The one sequence of a request, whether the batch popped it (its provider
 * on-line) or the resume walk found its chunk folder: the box record (a box
 * gone or removed drops the file's queue rows), a version whose content is
 * here already (its chunks and queue row go), the fetch unless the cache
 * holds the object, then placing. It counts as a running transfer by the
 * one rule of RequestTransfer, and from its fetch or placing on the
 * download in progress (EngineRemote::downloading) names it, so that the
 * lists show it downloading.
 * `thread` carries whether it stopped for want of room to the next
 * request. */
RequestOutcome fetchAndPlace(settings *ctx, dlReq *r, DlThreadState &thread) {
  RequestOutcome out;
  {
    RequestTransfer transfer(ctx, thread.waitsForRoom);
    boxCreds *raw = nullptr;
    const int32_t boxRc = getBoxCredential(ctx, &raw, r->boxId, nullptr, nullptr);
    BoxCredsPtr box(raw);
    if (boxRc != VXEC_OK || (box->state & KX_BOX_REMOVED) != 0) {
      VU_LOG(VU_LOG_VERB, "box %lld is gone (ec: %d); dropping file %lld", static_cast<long long>(r->boxId), boxRc,
             static_cast<long long>(r->fileId));
      dlPop(ctx, r->fileId, 0);
      out.rc = boxRc;
    } else if (!r->cacheOnly && (r->versionState & kVersionFetch) == 0 &&
               versionHeldHere(ctx, r->fileId, r->versionId)) {
      /* Its content is here already (see placing): nothing to fetch. */
      VU_LOG(VU_LOG_VERB, "%s already holds version %lld", r->boxPath.c_str(), static_cast<long long>(r->versionId));
      vuFolderRemove(r->inDir.c_str());
      dlPop(ctx, r->fileId, r->versionId);
    } else if (fetchUnlessCached(ctx, r, box.get(), transfer, &out)) {
      placeObject(ctx, r, box.get(), transfer, &out);
    }
    box.reset();
    ctx->e->downloading.clear();
  }
  thread.waitsForRoom = out.roomShort;
  return out;
}

/* The resume walk's look at one entry `path` under the download folder: a
 * chunk folder of a version still wanted goes through fetchAndPlace, whose
 * outcome is *out; one no longer wanted is removed; one whose file waits
 * (after a chunk fault, or for its placing), names starting with "." and
 * names that are no known object are left alone. True when the entry was
 * tried. */
bool resumeEntry(settings *ctx, const char *path, DlThreadState &thread, RequestOutcome *out) {
  Engine *e = ctx->e;
  std::string name = path;
  while (!name.empty() && name.back() == '/') name.pop_back();
  name = name.substr(name.rfind('/') + 1);
  if (name.empty() || name[0] == '.') return false;
  static const char *const sql = KX_DL_REQ_SQL "where v.objectName = ?";
  bool found = false;
  DlReqPtr req;
  {
    Query q(threadDb(ctx), &sql);
    q.bind(name);
    found = q.row();
    if (found) req.reset(dlNew(ctx, q.get()));
  }
  if (!found) return false;
  if (req == nullptr) {
    /* A known object that must not reach the disk: its chunks go. */
    vuFolderRemove((e->downDir + "/" + name).c_str());
    return false;
  }
  req->cacheOnly = (req->versionState & kVersionSubscribed) != 0;
  auto drop = [&](const char *why) {
    VU_LOG(VU_LOG_VERB, why, req->boxPath.c_str());
    vuFolderRemove(req->inDir.c_str());
    return false;
  };
  const sec_t mark = providerOfflineUntil(ctx, req->urlSl.c_str());
  if (mark > engineNowSec(ctx)) {
    VU_LOG(VU_LOG_VERB, "ignored %s cause provider is offline", req->uid.c_str());
    vuFolderRemove(req->inDir.c_str());
    return false;
  }
  if ((req->filePerms & PermDeleted) != 0) return drop("no need to download deleted file %s");
  if (!req->cacheOnly) {
    if ((req->fileState & kFileSubscribed) == 0) return drop("no need to download no longer subscribed file %s");
    static const char *const latestSql =
        "select id from versions where fileId = ? and serverId > 0 order by microTime desc, id desc limit 1";
    bool have = false;
    int64_t latest = 0;
    {
      Query q(threadDb(ctx), &latestSql);
      q.bind(req->fileId);
      have = q.row() && !q.isNull(0);
      if (have) latest = q.int64(0);
    }
    if (!have) return drop("failed getting latest version for %s");
    if (latest != req->versionId) return drop("no longer getting the latest version for %s");
  }
  if (backOffUntil(ctx, req.get()) > engineNowSec(ctx)) {
    VU_LOG(VU_LOG_DBUG, "%s waits after a chunk fault", req->boxPath.c_str());
    return false;
  }
  if (fileHeld(ctx, req->fileId)) {
    VU_LOG(VU_LOG_DBUG, "%s waits for its placing", req->boxPath.c_str());
    return false;
  }
  *out = fetchAndPlace(ctx, req.get(), thread);
  return true;
}

/* What the resume walk came to: whether it tried an entry, and whether one
 * stopped for want of room or of a file descriptor. */
struct WalkOutcome {
  bool resumed = false;
  bool roomShort = false;
  bool noDescriptor = false;
};

/* Step 1: the resume walk. It ends at the first failure other than a chunk
 * fault. */
WalkOutcome resumeWalk(settings *ctx, DlThreadState &thread) {
  Engine *e = ctx->e;
  std::vector<std::pair<std::string, bool>> entries;
  vuFolderWalk(
      e->downDir.c_str(), VU_WALK_NO_RECURSE | VU_WALK_SKIP_TOP,
      [](trans_chars path, bool isFolder, ptr user) -> int32_t {
        static_cast<std::vector<std::pair<std::string, bool>> *>(user)->emplace_back(path, isFolder);
        return 0;
      },
      &entries);
  WalkOutcome walk;
  for (const auto &entry : entries) {
    if (e->quit.load()) break;
    RequestOutcome out;
    if (!resumeEntry(ctx, entry.first.c_str(), thread, &out)) continue;
    walk.resumed = true;
    walk.roomShort = walk.roomShort || out.roomShort;
    walk.noDescriptor = walk.noDescriptor || out.noDescriptor;
    if (out.rc != VXEC_OK && !isChunkFault(out.rc)) break;
  }
  if (walk.resumed) VU_LOG(VU_LOG_VERB, "More download work");
  return walk;
}

}  // namespace

int32_t dlResumeEntry(const char *path, bool /*isFolder*/, settings *ctx) {
  DlThreadState thread;
  RequestOutcome out;
  resumeEntry(ctx, path, thread, &out);
  return out.rc;
}

/* --- The thread ------------------------------------------------------------------------------------------ */

void dlThread(settings *ctx) {
  Engine *e = ctx->e;
  e->checkPastVersions.store(true);
  msec_t nextCheck = 0, nextReload = 0;
  /* Until then the process had no file descriptor to spare: nothing is
   * tried, however often the thread is woken (the pull wakes it for every
   * file it learns of), and the next try is one request, not a batch. */
  msec_t calmUntil = 0;
  bool worked = false, pastPending = false;
  std::deque<DlReqPtr> reqs;
  DlThreadState thread;
  while (!e->quit.load()) {
    if (calmUntil > engineNowMs(ctx)) {
      const int64_t clockBefore = e->testNowMs.load();
      waitWakeSince(ctx, Waiter::download, clockBefore, realMsUntil(ctx, calmUntil, kDlBlockedRetryMs),
                    [] { return false; });
      continue;
    }
    const WalkOutcome walk = resumeWalk(ctx, thread);
    if (walk.noDescriptor) {
      calmUntil = engineNowMs(ctx) + kDlBlockedRetryMs;
      continue;
    }
    /* Whether a download of this pass stopped for want of room (roomFor
     * told the user): the thread then looks again soon. */
    bool roomShort = walk.roomShort;
    msec_t now = engineNowMs(ctx);
    if (roomShort && nextReload == 0) nextReload = now + kRoomRecheckMs;
    if (e->checkVersions.exchange(false)) {
      VU_LOG(VU_LOG_VERB, "Requested try to bring older files up to date");
      dlCheckVersions(ctx);
      nextCheck = now + kDlVersionCheckSeconds * 1000;
    } else if (now >= nextCheck) {
      VU_LOG(VU_LOG_VERB, "Periodic try to bring older files up to date");
      dlCheckVersions(ctx);
      nextCheck = now + kDlVersionCheckSeconds * 1000;
    }
    if (now >= nextReload || e->dlWake.load()) {
      reload(ctx, reqs, &pastPending);
      nextReload = 0;
    }
    if (reqs.empty()) {
      int64_t wait = kDlIdleWaitMs;
      if (nextReload > now) wait = std::min<int64_t>(wait, nextReload - now);
      /* A file that waits for its placing is tried again when its wait
       * ends, or sooner when it is released. */
      if (const msec_t held = holdsEnd(ctx); held != 0) wait = std::min<int64_t>(wait, std::max<int64_t>(held - now, 1));
      waitForWork(ctx, wait, pastPending);
    }
    if (e->quit.load()) break;
    if (reqs.empty()) {
      if (!walk.resumed && worked) {
        VU_LOG(VU_LOG_VERB, "Done downloading for now");
        worked = false;
      }
      continue;
    }
    /* Step 5: the batch. */
    sec_t minMark = -1, lastMark = -1;
    bool anyFailed = false, anyBlocked = false;
    while (!reqs.empty() && !e->quit.load()) {
      DlReqPtr r = std::move(reqs.front());
      reqs.pop_front();
      const sec_t mark = providerOfflineUntil(ctx, r->urlSl.c_str());
      lastMark = mark;
      minMark = minMark < 0 ? mark : std::min(minMark, mark);
      if (mark > engineNowSec(ctx)) {
        VU_LOG(VU_LOG_VERB, "ignored %s cause provider is offline til %ld", r->boxPath.c_str(),
               static_cast<long>(mark));
        continue;
      }
      worked = true;
      const RequestOutcome out = fetchAndPlace(ctx, r.get(), thread);
      anyFailed = anyFailed || out.failed;
      anyBlocked = anyBlocked || out.blocked;
      roomShort = roomShort || out.roomShort;
      if (out.noDescriptor) {
        /* The requests after it would meet the same shortage. */
        calmUntil = engineNowMs(ctx) + kDlBlockedRetryMs;
        break;
      }
    }
    reqs.clear();
    now = engineNowMs(ctx);
    if (lastMark >= 0 && minMark > 0 && minMark > engineNowSec(ctx)) {
      VU_LOG(VU_LOG_VERB, "none of our requests were doable, so wait until %ld", static_cast<long>(minMark));
      nextReload = minMark * 1000;
    } else if (roomShort) {
      nextReload = now + kRoomRecheckMs;
    } else if (calmUntil > now) {
      nextReload = calmUntil;
    } else if (anyBlocked) {
      nextReload = now + kDlBlockedRetryMs;
    } else if (anyFailed) {
      /* A failure is tried again on a later pass, not at once. */
      nextReload = now + kDlIdleWaitMs;
    }
  }
  releaseHolds(e, 0, 0);
  VU_LOG(VU_LOG_VERB, "download thread ends");
}

}  // namespace kx
