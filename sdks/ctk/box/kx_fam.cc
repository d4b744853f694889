/*
 * The "fam" thread (kx_fam.h): folder-monitor events to activity markings,
 * box-folder creation, deletion and renames, the full and periodic rescans,
 * and the watch over the box root itself.
 *
 * The box root is watched by identity: the device and inode of the folder
 * the monitor was started on. A missing root, or another folder in its
 * place (a disk unmounted from under it), stops synchronisation until a
 * folder stands there again; that folder gets a new monitor and a full
 * rescan. Events queued before the root vanished describe a tree that is
 * no longer there and are dropped, and a box folder reported deleted while
 * the root is gone does not remove its box.
 */
#include "kx_fam.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "kx_activity.h"
#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_boxlife.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_files.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_inst_local.h"
#include "kx_inst_threads.h"
#include "kx_settings.h"
#include "kx_strings.h"
#include "kx_wait.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vxec.h"

namespace kx {

namespace {

constexpr int64_t kScanFilesPerStep = 10000;
/* How often the box root's identity is checked while it stands: a disk
 * mounted over it, or the folder replaced, raises no event of the monitor. */
constexpr int64_t kRootCheckMs = 2000;
/* How often a missing box root is looked for. */
constexpr int64_t kRootGoneCheckMs = 250;
/* The idle round right after an event: the root check and a due rescan. */
constexpr int64_t kBusyWaitMs = 50;
/* While a rescan waits for folder threads to end, how often it looks. */
constexpr int64_t kScanRetryMs = 250;

/* Kinds of a path on disk. */
enum PathType { kGone = 0, kFile = 1, kFolder = 2, kSymlink = 3 };

std::string boxRootOf(settings *ctx) {
  EngineConfig &config = configOf(ctx);
  std::lock_guard lock(config.confMux);
  return config.boxRoot;
}

PathType classify(const char *path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return kGone;
  if (S_ISLNK(st.st_mode)) return kSymlink;
  return S_ISDIR(st.st_mode) ? kFolder : kFile;
}

/* The device and inode of the folder at `path`; false when it is none. */
bool folderIdentity(const std::string &path, uint64_t *dev, uint64_t *ino) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

/* The box root's monitor, under famMux. */
struct RootWatch {
  uint64_t dev = 0, ino = 0;
};

/* Starts a monitor on the root and notes the root's identity; the caller
 * holds famMux. 0; 334 without a folder at the root; 70, with its reason,
 * when the monitor does not start. */
vu::Status startMonitor(settings *ctx, const std::string &root) {
  EngineLocal &local = localOf(ctx);
  uint64_t dev = 0, ino = 0;
  if (!folderIdentity(root, &dev, &ino)) return {VXEC_FOLDER_GONE};
  vuFamCtx monitor = vuFamMonitorFilePath(root.c_str(), "famBox", famCb, ctx);
  if (monitor == nullptr) {
    return vu::failure(VXEC_CANT_WRITE, VU_LOG_CRIT, "cannot watch the box root '%s': %s", root.c_str(), vuLastError());
  }
  local.famCtx = monitor;
  local.rootDev = dev;
  local.rootIno = ino;
  return {};
}

void dropQueuedEvents(EngineLocal &local) {
  std::lock_guard lock(local.famEvMux);
  local.famEvs.clear();
}

/* Reports the missing root (event 234 with 334, the root under "name"). */
void reportRootGone(settings *ctx) {
  const std::string root = boxRootOf(ctx);
  VU_LOG(VU_LOG_CRIT, "box root '%s' is gone: synchronisation stops until it is back; boxes are kept",
         root.c_str());
  if (!root.empty()) {
    eJsnNew();
    eJsnStr(ctx, "name", root.c_str());
    aevPushText(ctx, kEventWarning, VXEC_FOLDER_GONE, eJsnOut());
    eJsnFree();
  }
}

/* The root is gone: synchronisation stops, boxes and their state stay. */
void rootGone(settings *ctx) {
  EngineLocal &local = localOf(ctx);
  if (local.rootGone.exchange(true)) return;
  {
    std::lock_guard lock(local.famMux);
    local.famCtx = vuFamKillMonitor(local.famCtx);
  }
  dropQueuedEvents(local);
  reportRootGone(ctx);
}

/* A folder stands at the box root again: a new monitor; true when it runs. */
bool rootBack(settings *ctx) {
  EngineLocal &local = localOf(ctx);
  const std::string root = boxRootOf(ctx);
  {
    std::lock_guard lock(local.famMux);
    if (const vu::Status started = startMonitor(ctx, root); !started.ok()) {
      /* Looked at again on the next pass. */
      if (started.code != VXEC_FOLDER_GONE) VU_LOG(started.level, "%s", started.reason.c_str());
      return false;
    }
  }
  local.rootGone.store(false);
  activityChanged(ctx);
  VU_LOG(VU_LOG_CRIT, "box root '%s' is back: synchronisation resumes", root.c_str());
  return true;
}

/* One side of an event: the path split into its box, and the box's id. */
struct Side {
  PathType type = kGone;
  parsedPath pp;
  bool parsed = false;
  int64_t boxId = 0;
};

void splitSide(settings *ctx, const char *path, bool complain, Side *side) {
  side->pp.fullPath = path;
  side->parsed = parseFilePath(ctx, &side->pp, complain);
  side->boxId = side->parsed ? getBoxIdFromName(ctx, side->pp.boxName.c_str()) : 0;
}

/* The kind of a path that is gone, as the database knows it. */
PathType knownType(settings *ctx, int64_t boxId, const std::string &filePart) {
  static std::atomic<const char *> sql;
  sqlOnce(ctx, sql, [] {
    return format("select perms from files where perms & 0x%x = 0 and boxId = ? and name = ? ",
                  static_cast<unsigned>(PermDeleted));
  });
  Query q(threadDb(ctx), &sql);
  q.bind(boxId, filePart);
  if (!q.row()) return kGone;
  return (q.int64(0) & PermFolder) ? kFolder : kFile;
}

/* The de-duplication of one event's markings: a move within one folder
 * marks it once. */
struct Marks {
  std::set<std::string> fileMods, folderMods;
};

/* Marks the parent folder of one side with `flags`. A folder change wins
 * over a file change already made for the same folder. */
void markParent(settings *ctx, Marks &marks, const Side &side, PathType type, int32_t flags) {
  const std::string key = side.pp.boxName + "/" + side.pp.folderPart;
  const bool marked = !marks.fileMods.insert(key).second;
  if (type == kFile || marks.folderMods.count(key) != 0) {
    if (marked) {
      VU_LOG(VU_LOG_VERB, "Skipping update of %s", key.c_str());
      return;
    }
  } else {
    marks.folderMods.insert(key);
  }
  setFolderActivity(ctx, side.boxId, side.pp.folderPart.c_str(), flags);
}

/* Changes below `path` may have been missed: the affected box, or every
 * box for the root and paths outside a box, is queued for a rescan. */
void eventsDropped(settings *ctx, const char *path) {
  EngineLocal &local = localOf(ctx);
  local.famLost.store(true);
  Side side;
  splitSide(ctx, path, false, &side);
  if (side.boxId > 0) {
    VU_LOG(VU_LOG_WARN, "events of box %s were lost: rescanning it", side.pp.boxName.c_str());
    loadBoxActivities(ctx, side.boxId);
  } else {
    VU_LOG(VU_LOG_WARN, "events below %s were lost: rescanning every box", path);
    loadActivities(ctx);
  }
}

/* Removes a box whose folder is gone (locally; nothing is posted) and warns
 * with 322. */
void boxFolderGone(settings *ctx, int64_t boxId, const std::string &uid, const std::string &name) {
  eJsnNew();
  eJsnStr(ctx, "boxname", name.c_str());
  aevPushText(ctx, kEventWarning, VXEC_BOX_FOLDER_GONE, eJsnOut());
  eJsnFree();
  VU_LOG(VU_LOG_WARN, "the folder of box %s is gone: removing the box", name.c_str());
  (void)boxId;
  const bool byUid = uid.size() == 32;
  const int32_t rc = removeBoxBy(ctx, byUid ? uid.c_str() : nullptr, byUid ? nullptr : name.c_str(), false, true);
  if (rc != VXEC_OK) VU_LOG(VU_LOG_CRIT, "could not remove box %s ec: %d", name.c_str(), rc);
}

/* The uid of box `boxId`, "" when none. */
std::string uidOf(settings *ctx, int64_t boxId) {
  vu::UniqueText uid(getUidFromBoxId(ctx, boxId));
  return uid != nullptr ? uid.get() : "";
}

std::string localTime(sec_t when) {
  const time_t t = static_cast<time_t>(when);
  struct tm parts {};
  localtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

int64_t scanFactor(int64_t mode) {
  switch (mode) {
    case KXB_nm_Lazy: return 120;
    case KXB_nm_Standard: return 60;
    case KXB_nm_Aggressive: return 30;
    default: return 0;
  }
}

sec_t nextScanTime(int64_t mode, int64_t wanted, sec_t now, bool lostEvents) {
  int64_t factor = scanFactor(mode);
  if (factor == 0 && lostEvents) factor = scanFactor(KXB_nm_Lazy);
  if (factor == 0) return 0;
  const int64_t steps = (wanted + 1 + kScanFilesPerStep - 1) / kScanFilesPerStep;
  return now + factor * steps;
}

bool boxRootVanished(settings *ctx) {
  EngineLocal &local = localOf(ctx);
  uint64_t dev = 0, ino = 0;
  if (!folderIdentity(boxRootOf(ctx), &dev, &ino)) return true;
  std::lock_guard lock(local.famMux);
  return local.famCtx != nullptr && (dev != local.rootDev || ino != local.rootIno);
}

int32_t famStart(settings *ctx) {
  EngineLocal &local = localOf(ctx);
  const std::string root = boxRootOf(ctx);
  vu::Status started;
  {
    std::lock_guard lock(local.famMux);
    if (local.famCtx != nullptr) return VXEC_OK;
    started = startMonitor(ctx, root);
  }
  if (started.code == VXEC_FOLDER_GONE) {
    /* The fam thread reports it and waits for the root. */
    local.rootGone.store(true);
    return VXEC_OK;
  }
  /* The instance runs on without the monitor: its scans still find the
   * changes. */
  if (!started.ok()) VU_LOG(started.level, "%s", started.reason.c_str());
  return started.code;
}

void famStop(settings *ctx) {
  EngineLocal &local = localOf(ctx);
  {
    std::lock_guard lock(local.famMux);
    local.famCtx = vuFamKillMonitor(local.famCtx);
  }
  /* The fam thread sleeps on its queue, which quit does not wake. */
  {
    std::lock_guard lock(local.famEvMux);
  }
  local.famEvCv.notify_all();
}

void famCb(vuFamEvent *event, ptr context) {
  auto *ctx = static_cast<settings *>(context);
  FamEventPtr owned(event);
  if (ctx == nullptr || ctx->e == nullptr) return;
  vuFamLogEvent(VU_LOG_VERB, event, "Adding");
  EngineLocal &local = localOf(ctx);
  {
    std::lock_guard lock(local.famEvMux);
    local.famEvs.push_back(std::move(owned));
  }
  local.famEvCv.notify_one();
}

void famProcessor(settings *ctx, const vuFamEvent *event) {
  if (event == nullptr || event->srcPath == nullptr) return;
  if (event->eventType == vuFamDropped) {
    eventsDropped(ctx, event->srcPath);
    return;
  }
  const bool isMove = event->eventType == vuFamMoved && event->dstPath != nullptr;
  Side src, dst;
  src.type = classify(event->srcPath);
  if (src.type == kSymlink) {
    VU_LOG(VU_LOG_VERB, "Ignoring symlink %s", event->srcPath);
    return;
  }
  splitSide(ctx, event->srcPath, !isMove, &src);
  PathType type = src.type;
  if (isMove) {
    dst.type = classify(event->dstPath);
    if (dst.type == kSymlink) {
      VU_LOG(VU_LOG_VERB, "Ignoring symlink %s", event->dstPath);
      return;
    }
    type = dst.type;
    splitSide(ctx, event->dstPath, true, &dst);
  }
  if (src.boxId == 0 && dst.boxId == 0) return;

  Marks marks;
  const bool inSrc = src.boxId > 0 && !src.pp.filePart.empty();
  const bool inDst = isMove && dst.boxId > 0 && !dst.pp.filePart.empty();
  if (inSrc || inDst) {
    if (type == kGone && src.boxId > 0) type = knownType(ctx, src.boxId, src.pp.filePart);
    const int32_t flags = type == kFile ? kActSettle : (kActSettle | kActFolderChange);
    if (src.boxId > 0) markParent(ctx, marks, src, type, flags);
    if (isMove && dst.boxId > 0) markParent(ctx, marks, dst, type, flags);
    /* A created folder is read after its report (kx_fam.h); one the
     * database does not know yet is read by its first run, after this. */
    if (event->eventType == vuFamCreated && type == kFolder && inSrc)
      setFolderActivity(ctx, src.boxId, src.pp.filePart.c_str(), flags);
    return;
  }

  /* A box folder itself. */
  if (type == kFile) {
    /* A file where a box's folder was: the folder is gone (the monitor may
     * tell of the new file alone). */
    if (!isMove && src.boxId > 0 && event->eventType != vuFamDeleted && !boxRootVanished(ctx)) {
      boxFolderGone(ctx, src.boxId, uidOf(ctx, src.boxId), src.pp.boxName);
    }
    return;
  }
  switch (event->eventType) {
    case vuFamCreated:
      VU_LOG(VU_LOG_VERB, "triggering postBoxFolders for new box %s", src.pp.boxName.c_str());
      localOf(ctx).doPostBoxFolder.store(true);
      activityChanged(ctx);
      /* A box folder that appears is read through, as any new folder. */
      if (src.boxId > 0) setFolderActivity(ctx, src.boxId, "", kActSettle | kActFolderChange);
      break;
    case vuFamDeleted:
      if (src.boxId <= 0) break;
      if (boxRootVanished(ctx)) {
        /* The root went with it: the box stays. */
        rootGone(ctx);
        break;
      }
      if (classify(event->srcPath) == kFolder) break; /* back already */
      boxFolderGone(ctx, src.boxId, uidOf(ctx, src.boxId), src.pp.boxName);
      break;
    case vuFamMoved:
      if (isMove && src.boxId > 0 && dst.parsed && dst.boxId == 0 && dst.pp.filePart.empty()) {
        clearReason();
        const vu::Status renamed =
            failureFromLastError(renameBox(ctx, src.boxId, src.pp.boxName.c_str(), dst.pp.boxName.c_str()));
        VU_LOG(renamed.ok() ? VU_LOG_VERB : renamed.level, "renamed box %s to %s ec: %d%s%s", src.pp.boxName.c_str(),
               dst.pp.boxName.c_str(), renamed.code, renamed.reason.empty() ? "" : ": ", renamed.reason.c_str());
      }
      break;
    default:
      break;
  }
}

namespace {

/* The full rescan; `removeGone` removes the boxes whose folder is gone. */
sec_t scanAll(settings *ctx, bool removeGone) {
  EngineLocal &local = localOf(ctx);
  const std::string root = boxRootOf(ctx);
  if (boxRootVanished(ctx)) {
    VU_LOG(VU_LOG_WARN, "no scan: the box root '%s' is missing", root.c_str());
    return 0;
  }
  static std::atomic<const char *> sqlBoxes;
  sqlOnce(ctx, sqlBoxes, [] {
    return format(
        "select b.id, b.name, b.uid from boxes b join files f on b.id = f.boxId where f.name = '' and 0 = "
        "b.state & 0x%x",
        static_cast<unsigned>(kBoxCorrupted | kBoxRemoving));
  });
  struct Gone {
    int64_t id;
    std::string name, uid;
  };
  std::vector<Gone> gone;
  {
    Query q(threadDb(ctx), &sqlBoxes);
    while (q.row()) {
      const std::string name = q.text(1);
      if (classify((root + "/" + name).c_str()) != kFolder) gone.push_back({q.int64(0), name, q.text(2)});
    }
  }
  /* Seen again here, the root decides: boxes are removed only from a root
   * that is still there. */
  if (!gone.empty() && boxRootVanished(ctx)) return 0;
  for (const Gone &box : gone) {
    if (removeGone)
      boxFolderGone(ctx, box.id, box.uid, box.name);
    else
      VU_LOG(VU_LOG_WARN, "the folder of box %s is missing in the returned box root: the box is kept for now",
             box.name.c_str());
  }

  loadActivities(ctx);

  const int64_t mode = getConfigNum(ctx, KXB_conf_NetworkMode, KXB_nm_None);
  const bool lost = local.famLost.load();
  if (scanFactor(mode) == 0 && !lost) return 0;
  static std::atomic<const char *> sqlCount;
  sqlOnce(ctx, sqlCount, [] {
    return format(
        "select count(f.id) from files f join boxes b on f.boxId = b.id where 0 = b.state & 0x%x and 0 != "
        "f.state & 0x%x and 0 = f.perms & 0x%x",
        static_cast<unsigned>(kBoxCorrupted | kBoxRemoving), static_cast<unsigned>(kFileSubscribed),
        static_cast<unsigned>(PermDeleted));
  });
  int64_t wanted = 0;
  {
    Query cnt(threadDb(ctx), &sqlCount);
    if (!cnt.row()) return 0;
    wanted = cnt.int64(0);
  }
  const sec_t next = nextScanTime(mode, wanted, engineNowSec(ctx), lost);
  const int64_t factor = scanFactor(mode) != 0 ? scanFactor(mode) : scanFactor(KXB_nm_Lazy);
  VU_LOG(VU_LOG_VERB, "Next scan for %lld files with scanFactor %lld is at %s", static_cast<long long>(wanted + 1),
         static_cast<long long>(factor), localTime(next).c_str());
  return next;
}

}  // namespace

sec_t famScan(settings *ctx) { return scanAll(ctx, true); }

void famThread(settings *ctx) {
  EngineThreads &threads = threadsOf(ctx);
  EngineLocal &local = localOf(ctx);
  DbCon *db = threadDb(ctx);
  VU_LOG(VU_LOG_INFO, "Opened db with handle: 0x%p", static_cast<void *>(db));
  sec_t scanTime = 0;
  if (local.rootGone.load() && (boxRootVanished(ctx) || !rootBack(ctx))) reportRootGone(ctx);
  if (!local.rootGone.load()) scanTime = famScan(ctx);
  bool handled = false;
  bool monitorEnded = false;
  bool scanWaits = false;
  auto rootCheck = std::chrono::steady_clock::now();
  while (!threads.quit.load()) {
    FamEventPtr ev;
    {
      /* Sleeps until an event, quit, a moved test clock (famStop and the
       * clock wake famEvCv), the root's next check, or the rescan. */
      const int64_t clockBefore = threads.testNowMs.load();
      int64_t waitMs = kRootGoneCheckMs;
      if (!local.rootGone.load()) {
        /* Rounded up: a wait that ends short of the check would only wait
         * again. */
        const auto toCheck = std::chrono::ceil<std::chrono::milliseconds>(rootCheck - std::chrono::steady_clock::now());
        waitMs = std::clamp<int64_t>(toCheck.count(), 0, kRootCheckMs);
        if (handled) waitMs = std::min(waitMs, kBusyWaitMs);
        if (scanWaits) {
          waitMs = std::min(waitMs, kScanRetryMs);
        } else if (scanTime > 0) {
          waitMs = realMsUntil(ctx, scanTime * 1000, waitMs);
        }
      }
      std::unique_lock lock(local.famEvMux);
      local.famEvCv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
        return !local.famEvs.empty() || threads.quit.load() || threads.testNowMs.load() != clockBefore;
      });
      if (!local.famEvs.empty()) {
        ev = std::move(local.famEvs.front());
        local.famEvs.pop_front();
      }
    }
    if (threads.quit.load()) break;
    /* The root first: events of a vanished tree would remove its boxes. An
     * event is checked against it every time, the quiet engine every
     * kRootCheckMs. */
    const auto now = std::chrono::steady_clock::now();
    if (!local.rootGone.load() && (ev != nullptr || now >= rootCheck)) {
      rootCheck = now + std::chrono::milliseconds(kRootCheckMs);
      if (boxRootVanished(ctx)) rootGone(ctx);
    }
    if (local.rootGone.load()) {
      handled = false;
      /* A root that just came back may still be filling (a mount point
       * made before its disk is mounted): its missing box folders remove
       * no box in this scan. */
      if (!boxRootVanished(ctx) && rootBack(ctx)) scanTime = scanAll(ctx, false);
      continue;
    }
    if (ev != nullptr) {
      vuFamLogEvent(VU_LOG_VERB, ev.get(), "got event: ");
      famProcessor(ctx, ev.get());
      handled = true;
    } else {
      handled = false;
      scanWaits = false;
      if (scanTime > 0 && engineNowSec(ctx) >= scanTime) {
        const int64_t running = local.folderCnt.load();
        if (running > 0) {
          VU_LOG(VU_LOG_VERB, "Waiting for %lld left over activities to finish before scanning",
                 static_cast<long long>(running));
          scanWaits = true;
        } else {
          VU_LOG(VU_LOG_VERB, "Time to scan: %s", localTime(engineNowSec(ctx)).c_str());
          scanTime = famScan(ctx);
        }
      }
    }
    {
      std::lock_guard lock(local.famMux);
      monitorEnded = local.famCtx != nullptr && vuFamQuit(local.famCtx);
    }
    if (monitorEnded) {
      VU_LOG(VU_LOG_VERB, "%s", "Exit because of famCtx quit");
      break;
    }
  }
  if (!threads.quit.load()) {
    VU_LOG(VU_LOG_CRIT, "%s", "Taking down instance because fam aborted");
    aevPushText(ctx, kEventShutdown, VXEC_CANT_OPEN_FILE, nullptr);
  }
  VU_LOG(VU_LOG_INFO, "%s", "Ended fam thread");
  freeThreadCtx(ctx);
}

}  // namespace kx
