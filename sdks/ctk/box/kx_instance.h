/*
 * The engine instance record. `settings` begins with the provider toolkit's
 * context (so an engine handle is a tkctx, type word 2350) and continues
 * with the engine's own part, kept behind one pointer because it holds C++
 * members (locks, maps, threads) that the toolkit's calloc cannot construct.
 *
 * Lifetime: the record is released when the instance is freed and no engine
 * thread still runs in it. A thread that does not end within its time at
 * kxStop keeps the record alive through its share of `life`; the last share
 * released frees everything, so nothing is freed under a running thread.
 *
 * Every field that several threads touch is either atomic or guarded by the
 * lock named beside it.
 */
#ifndef KX_INSTANCE_H
#define KX_INSTANCE_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fam/vu_fam.h"
#include "kx_engine.h"
#include "tk_context.h"
#include "vu_base.h"
#include "vu_ini.h"
#include "vu_log.h"
#include "vu_regex.h"

struct settings;
struct boxCreds;

namespace kx {

struct DbCon;
struct ThreadCtx;
struct FolderPosting;
struct folderCtx;
struct dbfs;

/* The kinds of waiting engine threads, each with its own condition
 * variable under Engine::quitMux (kx_wait.h says who waits on which and
 * what wakes it). */
enum class Waiter : uint8_t {
  general,      /* quitCv: waitForQuit and the plain sleeps */
  activity,     /* the activity thread */
  pull,         /* the pull thread */
  folderLock,   /* a pull lock waiting for its folder's folder and download locks */
  downloadLock, /* a folder thread waiting for the download lock */
  download,     /* the download thread */
  upload,       /* the upload thread */
  push,         /* the push thread */
  notify,       /* "ws" */
  wsio,         /* "wsio" holding no connection */
};
inline constexpr size_t kWaiterKinds = 10;
static_assert(static_cast<size_t>(Waiter::wsio) + 1 == kWaiterKinds);

/* One queued application event (appEv). */
struct AppEvent {
  int32_t type = 0;
  int64_t stuff = 0;
  bool hasText = false;
  std::string text;
};

/* One named engine thread: its handle, and the flag its wrapper raises as
 * the thread's very last act, which kxStop waits on. */
struct NamedThread {
  std::string name;
  std::thread thread;
  struct Done {
    std::mutex mux;
    std::condition_variable cv;
    bool finished = false;
  };
  std::shared_ptr<Done> done = std::make_shared<Done>();
};

/* One folder thread (kx_activity.cc): its handle, the wrapper's finish
 * signal and the flag raised once its work is over. */
struct FolderThread {
  std::thread thread;
  std::shared_ptr<NamedThread::Done> done = std::make_shared<NamedThread::Done>();
  bool running = true;
};

/* One folder-information post the pull queued for the push thread. */
struct Migration {
  int64_t boxId = 0;
  int64_t fileNodeId = 0;
  int64_t fileId = 0;
  int64_t folderNodeId = 0;
  int64_t folderId = 0;
};

/* One report of the pull thread to the notification thread (boxEvent,
 * kx_notify.h pushBoxEvent). */
struct BoxEvent {
  std::string uid;
  int32_t type = 0;
  int64_t value = 0;
};

/* A box's run of consecutive credential refusals by its provider
 * (kx_proto.h handleBoxError): how many, the engine seconds of the first
 * and the latest, the provider's URL; whether the box is held (the user
 * was warned, its requests pause until nextProbe) or being removed. */
struct CredentialRefusals {
  int32_t count = 0;
  sec_t first = 0, last = 0;
  std::string urlSl;
  bool held = false;
  bool removing = false;
  sec_t nextProbe = 0;
};

struct providerCon;

/* Owns one folder-monitor event. */
struct FamEventFree {
  void operator()(vuFamEvent *ev) const { vuFamEventFree(ev); }
};
using FamEventPtr = std::unique_ptr<vuFamEvent, FamEventFree>;

struct Engine {
  /* Paths, fixed at creation. */
  std::string configDir, caseDir, tmpDir, postDir, upDir, downDir, critLog, diagFindFile, diagZip, restoreDir,
      cacheDir, iniFile, configFile, dbFile;

  /* The warning sink on critLog while the warning log is in use. */
  vuSinkCtx wsc = nullptr;

  /* Settings: the file in memory and the current values (guarded by
   * confMux). A value handed out by getConfig stays valid until the
   * instance is freed: replaced values move to retired. */
  std::recursive_mutex confMux;
  vuIni cf = nullptr;
  std::map<int32_t, std::unique_ptr<std::string>> conf;
  std::vector<std::unique_ptr<std::string>> retired;
  std::map<int32_t, std::unique_ptr<std::string>> shown; /* computed values handed out */
  std::string boxRoot;
  vuRegex ignoreMatchRx = nullptr;
  vuRegex invalidFileFindRx = nullptr;

  bool fsHasCase = true;
  std::atomic<bool> running{false};
  std::atomic<bool> quit{false};
  std::atomic<bool> ccaQuit{false};
  std::atomic<bool> cleanBoxLeftOvers{false};
  /* Milliseconds a fatal stop waits after queuing its event, so that the
   * dispatch thread can deliver it: 1000 from the making on, 10000 from
   * kxStart on. */
  std::atomic<int32_t> deathDelay{1000};

  /* Per-thread connections to the main database (tcMap), under tcMux. */
  std::mutex tcMux;
  std::unordered_map<vu_tid, std::unique_ptr<ThreadCtx>> tcMap;

  /* In-memory work databases, made by kxStart. */
  std::unique_ptr<DbCon> pulldb, dldb, actdb, cleandb;

  /* Provider versions noted by the toolkit, under versionMutex. */
  std::mutex versionMutex;
  std::map<std::string, std::string> providerVersions;

  /* The user's registered addresses, lower case (kx_proto.h): the list,
   * the second until which it is fresh and the list joined by ",", renewed
   * and read under emailMux. */
  std::mutex emailMux;
  std::vector<std::string> emails;
  sec_t emailExp = 0;
  std::string emailstr;

  /* Runs of credential refusals by box uid (kx_proto.h), under
   * refusalMux; a run ends with the box's next other answer. */
  std::mutex refusalMux;
  std::map<std::string, CredentialRefusals> refusals;

  /* Secrets whose removal from the log cleaner is due at a time, under
   * cleanMux (the push thread's cleaner prunes it). */
  std::mutex cleanMux;
  std::map<std::string, sec_t> cleanTable;

  /* The push thread (kx_push.h). pushRequest starts a cycle at once (raise
   * it with requestPush, which also wakes the thread); updateRequest asks
   * the notification thread for a pull of every box. The folder-information
   * posts the pull queued (migrations) are under migrationMux. The hook, a
   * test's, runs at the start of every push cycle. */
  std::atomic<bool> pushRequest{false};
  std::atomic<bool> updateRequest{false};
  std::mutex migrationMux;
  std::deque<Migration> migrations;
  std::atomic<void (*)(settings *)> pushCycleHook{nullptr};

  /* The event queue (appEvs) and the callback, under evMux; evCv wakes the
   * dispatch thread. Events queued before kxStart wait for it; those still
   * queued when the instance is freed are dropped undelivered. */
  std::mutex evMux;
  std::condition_variable evCv;
  std::deque<AppEvent> appEvs;
  eventHandler evcb = nullptr;
  void *evcbCtx = nullptr;

  /* Written by the dispatch thread (and kxStart before it runs), read by
   * any thread, each under its own lock (kx_events.h): provider URL to the
   * second until which it counts as off-line (0: on-line); local paths
   * reported blocked; uids of boxes reported gone. */
  std::mutex providerMux;
  std::map<std::string, sec_t> providerStats;
  std::mutex alertsMux;
  std::set<std::string> alerts;
  /* Files warned of as not syncing: (cause, box path); warnFileOnce. */
  std::mutex fileWarnedMux;
  std::set<std::pair<int32_t, std::string>> fileWarned;
  std::mutex goneMux;
  std::set<std::string> goneBoxes;
  /* The second of the next purge of orphan rows (dispatch thread). */
  sec_t nextPurge = 0;
  /* The engine clock in milliseconds when a test set it; 0: the system
   * clock (engineNowMs). */
  std::atomic<int64_t> testNowMs{0};
  /* Test-only time scale: from the system time scaleRealMs on (when the
   * engine clock read scaleEngineMs) the engine clock runs timeScale times
   * as fast as the system clock (1: real time). Set before kxStart. */
  std::atomic<int64_t> timeScale{1};
  std::atomic<int64_t> scaleRealMs{0};
  std::atomic<int64_t> scaleEngineMs{0};

  /* Wakes every thread that waits for quit. */
  std::mutex quitMux;
  std::condition_variable quitCv;
  /* The condition variables of the other Waiter kinds, under quitMux, by
   * kind less one (waiterCv). */
  std::array<std::condition_variable, kWaiterKinds - 1> waiterCvs;

  /* Change notifications (kx_notify.h, kx_wsio.h), under notifyMux: uids
   * asked for by pullRequest, the pull thread's box events, and connection
   * states handed from "ws" to "wsio". */
  std::mutex notifyMux;
  std::deque<std::string> requestQueue;
  std::deque<BoxEvent> boxQueue;
  std::deque<std::shared_ptr<providerCon>> wsioQueue;

  /* Running transfers (event 238). */
  std::atomic<int64_t> xferCnt{0};
  /* The download side (kx_download.h): the download lock (a folder id, 0
   * when none), the file and version being downloaded, the request flags,
   * and dlWake, raised under quitMux with a wake of the download waiters
   * (kx_wait.h) when queue rows change. */
  std::atomic<int64_t> downloadId{0};
  std::atomic<int64_t> dlFid{0}, dlVid{0};
  std::atomic<bool> checkVersions{false}, checkPastVersions{false}, dlWake{false};
  /* Files whose placing waits (kx_download.cc), by file id: the folder that
   * holds each back (0: none) and the engine millisecond its wait ends.
   * Under dlHoldsMux; the download thread fills it, any thread releases. */
  struct DlHold {
    int64_t folderId = 0;
    msec_t until = 0;
  };
  std::mutex dlHoldsMux;
  std::map<int64_t, DlHold> dlHolds;
  /* The pull queue (kx_pull.h): raised by whoever queues a box after its
   * row is written, recomputed by unqueuePull; the microsecond of the last
   * stored version id, which the conflict check follows. */
  std::atomic<bool> pullQueue{false};
  std::atomic<uint64_t> lastVersion{0};
  /* Raised by every queuePull, so that the pull thread sleeping until its
   * next deadline sees a box queued (kx_pull.cc). */
  std::atomic<uint64_t> pullQueued{0};
  /* Box uid to the system time (ms) at which the last pull of that box
   * that went through to its last record began (kx_pull.h pulledSince):
   * whatever the provider took before then is in the database. */
  std::mutex pulledMux;
  std::map<std::string, int64_t> pulledThrough;
  /* Under pulledMux: requests that left without an answer (a key naming
   * what they post, kx_pull.h noteUnanswered) to the system time they
   * left; and the system time kxStart began (0: never started). What a
   * process that ended left unanswered is settled by the first pull of
   * each box after the start. */
  std::map<std::string, int64_t> unanswered;
  int64_t startedMs = 0;
  /* Box uid to the system time at which the last pull that got a reply at
   * all began, whole or not. */
  std::map<std::string, int64_t> pulledReplied;
  /* The folder threads' posting table (kx_folder.h); NULL: the defaults.
   * Set before kxStart, read by folder threads. */
  std::shared_ptr<FolderPosting> folderPosting;
  /* Posting and the "upload" thread (kx_upload.h): the files whose new
   * version a folder thread is posting (under uploadsMux); the file whose
   * chunks the upload thread posts (0: none); the request to walk the
   * upload folder (set by any thread, cleared by the upload thread, which
   * waits for it as Waiter::upload); uploadDirMux, held by the upload
   * thread while it works in one upload folder, keeps that folder from
   * being replaced. */
  std::mutex uploadsMux;
  std::set<int64_t> uploads;
  std::atomic<int64_t> ulFid{0};
  std::atomic<bool> uploadRequest{false};
  std::mutex uploadDirMux;

  /* The activity work queue (kx_activity.h). activityMux makes a marking
   * and its sub-tree update one step; actStampMux guards actStamp, the
   * order counter behind the stamp() SQL function. */
  std::mutex activityMux;
  std::mutex actStampMux;
  int64_t actStamp = 0;
  std::atomic<int64_t> lastActivity{0}; /* microseconds of the last marking */
  std::atomic<uint64_t> activityChanges{0}; /* counts activityChanged calls */
  std::atomic<bool> loadActDone{false};
  std::atomic<bool> doPostBoxFolder{false};
  std::atomic<int64_t> folderCnt{0}; /* running folder threads */
  /* Folder threads by handle, under folderMux. */
  std::mutex folderMux;
  std::map<uint64_t, FolderThread> folderThreads;
  uint64_t folderSeq = 0;
  /* Test hook: the body folder threads run instead of folderThread. */
  std::atomic<void (*)(folderCtx *)> folderBody{nullptr};
  /* Posts a box's root folder (kx_activity.h setRootFolderPoster). */
  std::atomic<int32_t (*)(settings *, dbfs &, boxCreds *)> rootFolderPoster{nullptr};

  /* The folder monitor on the box root and its events for the "fam"
   * thread (kx_fam.h). famCtx is replaced only under famMux; famEvs is
   * under famEvMux, famEvCv wakes the fam thread. rootGone is raised while
   * the box root is missing: nothing of any box is synchronised then. */
  std::mutex famMux;
  vuFamCtx famCtx = nullptr;
  std::mutex famEvMux;
  std::condition_variable famEvCv;
  std::deque<FamEventPtr> famEvs;
  std::atomic<bool> rootGone{false};
  uint64_t rootDev = 0, rootIno = 0; /* the watched root's identity, under famMux */
  std::atomic<bool> famLost{false};  /* the monitor lost events since the start */

  /* The named threads in start order. */
  std::vector<NamedThread> threads;

  /* The instance's own share of its lifetime (see the file comment). */
  std::shared_ptr<void> life;
};

}  // namespace kx

/* The instance record. */
struct settings {
  tkctx tk;
  kx::Engine *e;
};

namespace kx {

/* The condition variable the waiters of kind `who` wait on. */
inline std::condition_variable &waiterCv(Engine *e, Waiter who) {
  return who == Waiter::general ? e->quitCv : e->waiterCvs[static_cast<size_t>(who) - 1];
}

/* Wakes every waiter of every kind; the caller made its change visible
 * under quitMux or has locked and released it since. */
inline void notifyAllWaiters(Engine *e) {
  e->quitCv.notify_all();
  for (std::condition_variable &cv : e->waiterCvs) cv.notify_all();
}

/* The handle rule: the record, or NULL with 64 / 77 in *code. */
settings *settingsGet(const void *handle, int32_t *code);
/* Raises the quit flag and wakes every waiting engine thread. */
void requestQuit(settings *ctx);
/* Waits until quit is raised or `ms` milliseconds have passed; true when
 * quit is raised. */
bool waitForQuit(settings *ctx, int64_t ms);
/* Marks the calling thread as one of the instance's own (its named threads
 * and folder threads mark themselves as they begin), on which kxStop
 * refuses to run: it would wait for, and join, the thread it runs on. */
void markInstanceThread(const settings *ctx);
/* True on a thread that markInstanceThread marked for `ctx`. */
bool onInstanceThread(const settings *ctx);

}  // namespace kx

#endif
