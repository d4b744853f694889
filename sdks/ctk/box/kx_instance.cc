/*
 * The instance's life cycle: creation on a configuration folder, start of
 * the named threads, stop, release; the start-up house-keeping and the
 * registration of box secrets with the log cleaner.
 *
 * The engine's threads are started and stopped by name. Those whose work is
 * not yet done here wait for quit and end; they never block a stop.
 */
#include "kx_life.h"
#include "kx_record.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "engine_services.h"
#include "kx_activity.h"
#include "kx_api_instance.h"
#include "kx_bits.h"
#include "kx_boxerrors.h"
#include "kx_boxes.h"
#include "kx_boxlife.h"
#include "kx_clock.h"
#include "kx_entries.h"
#include "kx_db.h"
#include "kx_download.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_fam.h"
#include "kx_marker.h"
#include "kx_notify.h"
#include "kx_place.h"
#include "kx_pull.h"
#include "kx_push.h"
#include "kx_room.h"
#include "kx_schema.h"
#include "kx_services.h"
#include "kx_settings.h"
#include "kx_strings.h"
#include "kx_wsio.h"
#include "kx_upload.h"
#include "lnuvacor.h"
#include "tk_container.h"
#include "tk_identity.h"
#include "tk_misc.h"
#include "vu_cleaner.h"
#include "vu_file.h"
#include "vu_handle.h"
#include "vu_kvstore.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vu_time.h"
#include "vxec.h"

namespace kx {

namespace {

constexpr const char kEngineVersion[] = "3.0.1-10081";
constexpr auto kThreadStopWait = std::chrono::seconds(5);

/* Type words of other records kxFree accepts. */
constexpr vu_uint kTypeBoxInfo = 2380;
constexpr vu_uint kTypeRestCtx = 2308;

using Text = vu::UniqueText;

/* The database layer's calls up into the engine (kx_db.h). */
constexpr DbUpcalls kDbUpcalls = {roomFor, reportLocalFailure, kRoomRecheckMs, eJsnFree};


/* The last release of an instance: everything it owns, then the record. */
void releaseRecord(settings *ctx) {
  Engine *e = ctx->e;
  ctx->tk.doesKoravel = 2;
  if (e->wsc != nullptr) {
    if (vuGetLogCtx() == e->wsc) vuStopLogger();
    e->wsc = vuSinkCtxFree(e->wsc);
  }
  e->cf = vuIniFree(e->cf);
  e->ignoreMatchRx = vuRegexFree(e->ignoreMatchRx);
  e->invalidFileFindRx = vuRegexFree(e->invalidFileFindRx);
  for (auto &[tid, tc] : e->tcMap) {
    VU_LOG(VU_LOG_INFO, "Closing db handle: 0x%p", static_cast<void *>(tc->dbh.get()));
    dbClose(tc->dbh);
  }
  e->tcMap.clear();
  for (std::unique_ptr<DbCon> *db : {&e->pulldb, &e->dldb, &e->actdb, &e->cleandb}) dbClose(*db);
  {
    std::lock_guard lock(e->evMux);
    e->appEvs.clear();
  }
  for (NamedThread &nt : e->threads) {
    if (nt.thread.joinable()) nt.thread.detach();
  }
  for (auto &[tid, ft] : e->folderThreads) {
    if (ft.thread.joinable()) ft.thread.detach();
  }
  e->famCtx = vuFamKillMonitor(e->famCtx);
  if (ctx->tk.store != nullptr) ctx->tk.store->ctx = nullptr;
  ctx->tk.quit = nullptr;
  ctx->e = nullptr;
  delete e;
  freeContext(&ctx->tk);
}

/* Drops the instance's own share of its lifetime. */
void freeSettings(settings *ctx) {
  if (ctx == nullptr || ctx->e == nullptr) return;
  std::shared_ptr<void> life = std::move(ctx->e->life);
  life.reset();
}

int32_t makeFolder(const std::string &path) {
  const int32_t rc = vuMkdir(path.c_str(), 0755, true);
  if (rc != VXEC_OK) {
    return leaveReason(vu::failure(rc == VXEC_FILE_EXISTS ? rc : VXEC_CANT_WRITE, VU_LOG_CRIT,
                                   "failed creating folder '%s' ec: %d %s", path.c_str(), rc, vuLastError()));
  }
  return VXEC_OK;
}

void setConfigVariables(Engine *e, const std::string &dir) {
  e->configDir = dir;
  e->tmpDir = dir + "/tmp";
  e->caseDir = e->tmpDir + "/RESTORED";
  e->postDir = dir + "/post";
  e->upDir = dir + "/uploads";
  e->downDir = dir + "/downloads";
  e->critLog = dir + "/error.log.txt";
  e->diagFindFile = e->tmpDir + "/koravel-filelist.txt";
  e->diagZip = e->tmpDir + "/koravel-diagnostics.zip";
  e->restoreDir = e->tmpDir + "/restored";
  e->cacheDir = dir + "/cache";
  e->iniFile = dir + "/koravel.ini";
  e->configFile = dir + "/configuration.json";
  e->dbFile = dir + "/koravel.sqlite";
  VU_LOG(VU_LOG_VERB, "Using config in %s", dir.c_str());
}

void openWarnLog(settings *ctx) {
  Engine *e = ctx->e;
  if (e->wsc == nullptr) e->wsc = vuSinkCtxNew(e->critLog.c_str(), nullptr, nullptr);
  setCleanLogger(vuFileLogSink, VU_LOG_WARN, e->wsc);
}

void houseClean(DbCon *db) {
  struct Step {
    const char *what;
    const char *sql;
    std::vector<int64_t> args;
  };
  static const Step steps[] = {
      {"reset all push / download requests",
       "update boxes set state = state & ~ ? where 0 != state & ?",
       {kBoxBeingCreated, kBoxBeingCreated}},
      {"let the push thread loose on box cleanup",
       "update boxes set state = state | ? where ? = state & ?",
       {kBoxDeleteDue, kBoxRemoving, kBoxDeleteDue | kBoxRemoving}},
      {"clean up lingering zapPast requests",
       "update files set state = state & ~ ? where 0 = perms & ? and 0 != state & ?",
       {kFileZapRequested, PermDeleted, kFileZapRequested}},
      {"remove non posted files and versions so they get re entered & posted", "delete from versions where serverId = 0",
       {}},
      {nullptr, "delete from files where serverId = 0", {}},
      {nullptr, "delete from settings where section = 'fileDeleted'", {}},
      {"clean up files originated_here in deleted files",
       "update files set state = state & ~ ? where 0 != perms & ? and 0 != state & ?",
       {kFileOriginated, PermDeleted, kFileOriginated}},
      {"clean up files originated_here in pulled folders",
       "update files set state = state & ~ ? where serverId > 0 and 0 != perms & ? and 0 != state & ?",
       {kFileOriginated, PermFolder, kFileOriginated}},
      {"clean up versions originated_here in versions of deleted files",
       "update versions set state = state & ~ ? where id in ( select v.id from versions v join files f on v.fileId = "
       "f.id where 0 != f.perms & ? and 0 != v.state & ?)",
       {kVersionOriginated, PermDeleted, kVersionOriginated}},
      {"clean up versions originated_here in downloaded pulled versions",
       "update versions set state = state & ~ ? where serverId > 0 and ? = state & ?",
       {kVersionOriginated, kVersionOriginated | kVersionDownloaded, kVersionOriginated | kVersionDownloaded}},
  };
  for (const Step &step : steps) {
    if (step.what != nullptr) VU_LOG(VU_LOG_VERB, "%s", step.what);
    Query q(db, &step.sql);
    int idx = 1;
    for (const int64_t arg : step.args) idx = q.bindFrom(idx, Query::Hex{arg});
    q.step();
  }
}

/* Hands numbered versions left in the post folder to the upload folder and
 * removes everything else there; a version whose request got no answer
 * stays where its next post, or the next pull of its box, settles it. */
void passUnfinishedPosts(Engine *e) {
  VU_LOG(VU_LOG_VERB, "Checking for unfinished posts in %s", e->postDir.c_str());
  struct Walk {
    Engine *e;
    std::vector<std::pair<std::string, bool>> entries;
  } walk{e, {}};
  vuFolderWalk(
      e->postDir.c_str(), VU_WALK_NO_RECURSE | VU_WALK_SKIP_TOP,
      [](trans_chars path, bool isFolder, ptr user) -> int32_t {
        static_cast<Walk *>(user)->entries.emplace_back(path, isFolder);
        return 0;
      },
      &walk);
  for (auto &[path, isFolder] : walk.entries) {
    std::string name = path;
    while (!name.empty() && name.back() == '/') name.pop_back();
    name = vuBaseName(name.c_str());
    if (name == kEmptyMarkerName && !isFolder) continue;
    if (const int64_t id = folderFileId(name); id != 0) {
      const std::string from = e->postDir + "/" + name;
      const std::string to = e->upDir + "/" + name;
      int32_t sizeRc = VXEC_OK;
      const bool answered = vuFileSize((from + "/objectName").c_str(), &sizeRc) > 0 && sizeRc == VXEC_OK;
      if (vuFileExists((from + "/" + kSendingMarker).c_str()) && !answered) {
        /* Its version request got no answer (or the machine stopped before
         * the answer's name reached the disk, leaving it empty): the next
         * post of the file, or the next pull of its box, finds out whether
         * the provider took it, from this folder. */
        VU_LOG(VU_LOG_INFO, "keeping %s: its version may have reached the provider", from.c_str());
        continue;
      }
      VU_LOG(VU_LOG_VERB, "Migrating %s to %s", from.c_str(), to.c_str());
      const int32_t rc = vuFileRename(from.c_str(), to.c_str());
      VU_LOG(VU_LOG_VERB, "moving started version %lld to uploads resulted in ec: %d", static_cast<long long>(id), rc);
    } else {
      const int32_t rc = vuFolderRemove(path.c_str());
      VU_LOG(VU_LOG_WARN, "Removing garbage folder %s resulted in ec: %d", path.c_str(), rc);
    }
  }
}

void startThread(settings *ctx, const char *name, void (*body)(settings *)) {
  Engine *e = ctx->e;
  NamedThread nt;
  nt.name = name;
  std::shared_ptr<NamedThread::Done> done = nt.done;
  std::shared_ptr<void> life = e->life;
  nt.thread = std::thread([ctx, body, done, life = std::move(life), threadName = std::string(name)]() mutable {
    vuThreadSetName(threadName.c_str());
    markInstanceThread(ctx);
    body(ctx);
    freeThreadCtx(ctx);
    {
      std::lock_guard lock(done->mux);
      done->finished = true;
    }
    done->cv.notify_all();
    /* The instance may be released here, when kxStop left this thread. */
    life.reset();
  });
  e->threads.push_back(std::move(nt));
}

/* Ends one named thread: waits its time, then leaves it (logged), never
 * cancels it. */
void endThread(Engine *e, const char *name) {
  const auto found =
      std::find_if(e->threads.begin(), e->threads.end(), [&](const NamedThread &nt) { return nt.name == name; });
  if (found == e->threads.end() || !found->thread.joinable()) return;
  VU_LOG(VU_LOG_VERB, "ending thread %s", name);
  bool finished = false;
  {
    std::unique_lock lock(found->done->mux);
    finished = found->done->cv.wait_for(lock, kThreadStopWait, [&] { return found->done->finished; });
  }
  if (finished) {
    found->thread.join();
  } else {
    VU_LOG(VU_LOG_WARN, "%s thread timed out", name);
    found->thread.detach();
  }
}

/* `*noRoom` is set when the database was refused for want of room. */
int32_t newInstance(const char *dirPath, bool force, settings **out, bool *noRoom) {
  readDefaultConfig();
  KvStore *store = vuNewStore();
  store->set = storeSetApi;
  store->get = storeGetApi;
  store->list = storeList;
  tkctx *tk = nullptr;
  int32_t rc = newContextOfSize(&tk, store, sizeof(settings));
  if (rc != VXEC_OK) {
    vuFreeStore(store);
    return rc;
  }
  auto *ctx = reinterpret_cast<settings *>(tk);
  ctx->e = new Engine();
  Engine *e = ctx->e;
  e->life = std::shared_ptr<void>(ctx, [](void *p) { releaseRecord(static_cast<settings *>(p)); });
  store->ctx = ctx;
  tk->ownStore = true;
  tk->doesKoravel = 2;
  tk->quit = &e->quit;
  tkSetEngineServices(tk, engineServices());
  e->fatalNotice = noticeFatalStop;
  e->upcalls = &kDbUpcalls;
  installBoxErrors(ctx);
  e->removeBox = removeBox;

  std::string dir = dirPath;
  std::replace(dir.begin(), dir.end(), '\\', '/');
  Text full(vuFullPath(dir.c_str()));
  if (full != nullptr) dir = full.get();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto fail = [&](int32_t code) {
    freeSettings(ctx);
    return code;
  };
  if ((rc = makeFolder(dir)) != VXEC_OK) return fail(rc);
  setConfigVariables(e, dir);
  for (const std::string *folder : {&e->cacheDir, &e->postDir, &e->upDir, &e->downDir}) {
    if ((rc = makeFolder(*folder)) != VXEC_OK) return fail(rc);
  }
  if (vuGetLogLevel() == 0) openWarnLog(ctx);

  bool otherLive = false;
  std::unique_ptr<DbCon> db;
  try {
    VU_LOG(VU_LOG_VERB, "Checking for updates on db");
    db = dbOpen(ctx, e->dbFile, true);
    rc = dbDoUpdates(ctx, db.get());
    if (rc != VXEC_OK) return fail(rc);
    rc = manageConCurrentAccess(ctx, db.get(), true);
    if (rc == VXEC_CCA_SHUTDOWN && !force) return fail(rc);
    if (rc != VXEC_OK) {
      otherLive = rc == VXEC_CCA_SHUTDOWN;
      e->quit.store(true);
      manageConCurrentAccess(ctx, db.get(), false);
      e->quit.store(false);
    }
    initBoxCredentials(ctx, db.get());
  } catch (const DbFailure &failure) {
    dbDiscard(db);
    if (failure.noRoom) {
      /* A disk full to its last byte (another program filled it) is no
       * damage: the statement that found no room was rolled back, and the
       * creation is refused at once, the caller being the host's thread,
       * which must not wait for the disk. */
      *noRoom = true;
      return fail(leaveReason(vu::failure(VXEC_CANT_WRITE, VU_LOG_WARN,
                                          "no room on the disk of the configuration folder '%s' for its database: %s",
                                          e->configDir.c_str(), failure.what())));
    }
    return fail(leaveReason(vu::failure(VXEC_CANNOT_OPEN_DB, VU_LOG_CRIT, "cannot use the database '%s': %s",
                                        e->dbFile.c_str(), failure.what())));
  }
  if (!otherLive) vuFolderRemove(e->tmpDir.c_str());
  if ((rc = makeFolder(e->tmpDir)) != VXEC_OK || (rc = makeFolder(e->restoreDir)) != VXEC_OK) return fail(rc);
  e->fsHasCase = !vuIsDir(e->caseDir.c_str());
  VU_LOG(VU_LOG_VERB, "Load settings");
  rc = loadSettings(ctx);
  if (rc != VXEC_OK) return fail(rc);
  adoptThreadDb(ctx, std::move(db));
  installPosting(ctx);
  VU_LOG(VU_LOG_VERB, "Instance 0x%p type: %d", static_cast<void *>(ctx), static_cast<int>(tk->type));
  *out = ctx;
  return VXEC_OK;
}

}  // namespace

}  // namespace kx

using namespace kx;

int32_t kxNewInstance(const char *dirPath, bool force, kxbCtx *oInstance) {
  clearReason();
  int32_t rc = VXEC_PARAMETER_NOT_SET;
  settings *ctx = nullptr;
  bool noRoom = false;
  if (oInstance != nullptr && !vuStrEmpty(dirPath)) rc = newInstance(dirPath, force, &ctx, &noRoom);
  if (rc == VXEC_OK) *oInstance = ctx;
  VU_LOG(VU_LOG_VERB, "returning 0x%p ec: %d", static_cast<void *>(ctx), rc);
  /* Another live instance, no folder given, or a disk without room is the
   * caller's matter; any other failure leaves the program without its
   * engine. */
  const bool refused = rc == VXEC_CCA_SHUTDOWN || rc == VXEC_PARAMETER_NOT_SET || noRoom;
  return KX_SETTLE(failureFromLastError(rc, refused ? VU_LOG_WARN : VU_LOG_CRIT), "making the instance");
}

static int32_t startBody(kxbCtx instance) {
  VU_LOG(VU_LOG_VERB, "starting with 0x%p", static_cast<void *>(instance));
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  Engine *e = ctx->e;
  if (e->running.load() || !e->threads.empty()) return VXEC_INVALID_STATE;
  DbCon *db = threadDb(ctx);
  try {
    /* The start's first write. Without room it is refused at once, as
     * creation is: the caller is the host's thread, which must not wait
     * for the disk, and nothing is written (the marker's transaction was
     * rolled back); a later start goes through once room returns. */
    FullThrows refused(db);
    rc = manageConCurrentAccess(ctx, db, true);
  } catch (const DbFailure &failure) {
    if (!failure.noRoom) throw;
    return leaveReason(vu::failure(VXEC_CANT_WRITE, VU_LOG_WARN,
                                   "no room on the disk of the configuration folder '%s' for its database: %s",
                                   e->configDir.c_str(), failure.what()));
  }
  if (rc != VXEC_OK) return rc;
  keepMarkerRoom(ctx);
  houseClean(db);
  e->cleanBoxLeftOvers.store(true);
  cleanGoneBoxes(ctx);
  {
    std::lock_guard lock(e->pulledMux);
    e->startedMs = static_cast<int64_t>(vuTimeMs());
  }
  recoverPlacing(ctx);
  passUnfinishedPosts(e);
  recoverAcceptedPosts(ctx);
  makePullData(ctx);
  loadDlQueue(ctx);
  e->actdb = dbMemOpen(ctx, "actdb", {});
  createActivies(ctx);
  e->cleandb = dbMemOpen(ctx, "cleandb", {});
  e->deathDelay.store(10000);
  startThread(ctx, "dispatch", dispatchThread);
  startThread(ctx, "wsio", wsioThread);
  startThread(ctx, "ws", wsThread);
  startThread(ctx, "pull", pullThread);
  startThread(ctx, "download", dlThread);
  startThread(ctx, "upload", ulThread);
  startThread(ctx, "push", pushThread);
  startThread(ctx, "activity", activityThread);
  VU_LOG(VU_LOG_VERB, "KXB_conf_BoxRoot: %s", e->boxRoot.c_str());
  famStart(ctx);
  VU_LOG(VU_LOG_VERB, "Launch fam processor thread");
  startThread(ctx, "fam", famThread);
  e->running.store(true);
  aevPushText(ctx, kEventStarted, 0, nullptr);
  VU_LOG(VU_LOG_VERB, "Instance 0x%p has been started", static_cast<void *>(ctx));
  return VXEC_OK;
}

int32_t kxStart(kxbCtx instance) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(startBody(instance)), "starting the instance");
}

static int32_t stopBody(kxbCtx instance) {
  VU_LOG(VU_LOG_VERB, "starting with 0x%p", static_cast<void *>(instance));
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  if (onInstanceThread(ctx)) {
    /* The host's event callback (the dispatch thread) or another thread of
     * the instance: the stop would wait for itself. */
    return leaveReason(vu::failure(VXEC_INVALID_STATE, VU_LOG_WARN, "refused: called on the instance's own thread"));
  }
  Engine *e = ctx->e;
  requestQuit(ctx);
  famStop(ctx);
  for (const char *name : {"fam", "ws", "wsio", "activity", "push", "pull", "upload", "download", "dispatch"}) {
    endThread(e, name);
  }
  /* A folder thread left running keeps the activity queue until the
   * instance's last release. */
  const bool foldersEnded = stopFolderThreads(ctx) == 0;
  {
    /* Events delivered from now on would reach a host that is going away. */
    std::lock_guard lock(e->evMux);
    e->evcb = nullptr;
  }
  if (ctx->tk.identity != nullptr) freeIdentity(&ctx->tk, ctx->tk.identity);
  ctx->tk.identity = nullptr;
  /* Every secret option of the table, whatever its id, leaves the cleaner. */
  kx::forEachConfField([ctx](const configField &fld) {
    if ((fld.flags & kOptSecret) == 0) return;
    char *value = nullptr;
    getConf(ctx, fld.id, &value);
    if (!vuStrEmpty(value)) cleanerDel(&ctx->tk, value);
    free(value);
  });
  VU_LOG(VU_LOG_VERB, "Clean access in db table");
  if (hasThreadCtx(ctx)) {
    /* Without room, the room kept for this write goes back to the disk and
     * it is tried once more. A marker left for want of room even so is no
     * fault: its process is gone by the next start, which takes it over
     * once its stamp is old. */
    DbCon *db = threadDb(ctx);
    FullThrows retryable(db);
    for (bool again = true;;) {
      try {
        manageConCurrentAccess(ctx, db, false);
        break;
      } catch (const DbFailure &failure) {
        if (!failure.noRoom) throw;
        if (again && freeMarkerRoom(ctx)) {
          again = false;
          VU_LOG(VU_LOG_VERB, "no room for the single-instance marker; the room kept for it is given back");
          continue;
        }
        VU_LOG(VU_LOG_INFO, "the single-instance marker stays for want of room: %s", failure.what());
        break;
      }
    }
  }
  freePullData(ctx);
  dbClose(e->pulldb);
  dbClose(e->dldb);
  if (foldersEnded) dbClose(e->actdb);
  pruneCleaner(ctx, true);
  dbClose(e->cleandb);
  freeThreadCtx(ctx);
  VU_LOG(VU_LOG_VERB, "Closed db handles");
  e->running.store(false);
  if (!e->ccaQuit.load()) vuFolderRemove(e->tmpDir.c_str());
  VU_LOG(VU_LOG_VERB, "Free static contexts");
  freeSettings(ctx);
  freeSqlKeys();
  VU_LOG(VU_LOG_INFO, "Stopped instance 0x%p", static_cast<void *>(ctx));
  return VXEC_OK;
}

int32_t kxStop(kxbCtx instance) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(stopBody(instance)), "stopping the instance");
}

void *kxFree(void *kxObj) {
  if (kxObj == nullptr) return nullptr;
  /* A text shorter than a type word carries none. */
  if (reinterpret_cast<uintptr_t>(kxObj) > vu::kLowestHandle && malloc_usable_size(kxObj) >= sizeof(vu_uint)) {
    const vu_uint word = *static_cast<const vu_uint *>(kxObj);
    if (word == TK_TYPE_MESSAGE) {
      freeMsg(static_cast<tkMessage *>(kxObj));
      return nullptr;
    }
    if (word == TK_TYPE_CONTEXT) {
      settings *ctx = settingsGet(kxObj, nullptr);
      if (ctx == nullptr) return nullptr;
      if (ctx->e->running.load()) return kxObj;
      freeSettings(ctx);
      return nullptr;
    }
    if (word == kTypeBoxInfo) return freeBoxCredentials(static_cast<boxCreds *>(kxObj));
    if (word == kTypeRestCtx) return freeRestCtx(kxObj);
  }
  free(kxObj);
  return nullptr;
}

const char *kxVersion(void) {
  static const std::string version = [] {
    char text[96];
    snprintf(text, sizeof text, "koraveltk-%s vexano-util-%s nuvacor-%s", kEngineVersion, vuVersion(), ccVersion());
    return std::string(text);
  }();
  return version.c_str();
}

static int32_t setWarnLoggerBody(kxbCtx instance) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  openWarnLog(ctx);
  return VXEC_OK;
}

int32_t kxSetWarnLogger(kxbCtx instance) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(setWarnLoggerBody(instance), VU_LOG_VERB), "routing the warnings");
}

void kxSetThreadName(const char *name) { vuThreadSetName(name); }

static int32_t setTimeScaleBody(kxbCtx instance, int64_t scale) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  setTimeScale(ctx, scale);
  return VXEC_OK;
}

int32_t kxSetTimeScale(kxbCtx instance, int64_t scale) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(setTimeScaleBody(instance, scale), VU_LOG_VERB), "setting the time scale");
}

static int32_t setEventCallbackBody(kxbCtx instance, eventHandler cb, void *userdata) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  std::lock_guard lock(ctx->e->evMux);
  ctx->e->evcb = cb;
  ctx->e->evcbCtx = userdata;
  return VXEC_OK;
}

int32_t kxSetEventCallback(kxbCtx instance, eventHandler cb, void *userdata) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(setEventCallbackBody(instance, cb, userdata), VU_LOG_VERB),
                   "setting the event callback");
}
