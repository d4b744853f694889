/*
 * Folder monitor: change events from the change stream of fam/linux.
 *
 * The stream names changed paths with flags, batch by batch. For each path
 * the monitor looks at what is on disk now and compares it with its two
 * tables, path -> inode and inode -> path:
 *  - a known path that is gone is parked, by inode, in the bucket of the
 *    current second (four buckets, one per second modulo 4); the cleaner
 *    thread reports what is still parked two seconds later as deleted;
 *  - a path that appears by a rename claims the parked entry of its old path
 *    (the stream pairs the two halves of a rename and names the old path),
 *    which makes the pair one move;
 *  - a path with a new inode, or with contents or attributes changed, is
 *    modified; an unknown one is new.
 * A folder that moves takes the known paths below it along; a folder that is
 * reported deleted takes them out of the tables.
 *
 * The tables are changed by the stream's delivery thread, the cleaner thread
 * and the initial walk on the starting thread, so every look at them holds
 * the monitor's lock; the handler is always called without it.
 *
 * Paths go to the system as the stream or the walk named them; the tables and
 * the events hold their NFC form.
 */
#include "fam/vu_fam.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fam/linux/fam_linux.h"
#include "vu_file.h"
#include "vu_list.h"
#include "vu_map.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vu_time.h"
#include "vu_type.h"
#include "vu_unicode.h"

using vu::fam::FsEvent;

struct famCtx {
  alloc_chars name = nullptr;   /* also the cleaner thread's name */
  alloc_chars topDir = nullptr; /* the watched folder as given */
  vuThread ctid = nullptr;      /* the cleaner thread */
  vuFamHandler eventCb = nullptr;
  ptr ctx = nullptr;
  alloc_chars lastSrc = nullptr; /* a vanished unknown path flagged as renamed */
  vuMap inodePath = nullptr;     /* inode -> path */
  vuMap pathInode = nullptr;     /* path -> inode */
  vuMap mrMap[4] = {};           /* parked paths by inode, per bucket; a folder's ends in "/" */
  vuList mrLst[4] = {};          /* the inodes parked in each bucket, in order */
  std::atomic<bool> quit{false};
  std::unique_ptr<vu::fam::FsEventStream> stream;
  vuMutex lock = nullptr; /* guards lastSrc, the maps and the lists */
  std::atomic<int> refs{1}; /* the handle, and the cleaner thread while it runs */
};

namespace {

constexpr int kBuckets = 4;
constexpr auto kLatency = std::chrono::milliseconds(1000);

/* What examining a path found. */
constexpr int32_t kStatusNew = 1;
constexpr int32_t kStatusChanged = 4;
constexpr int32_t kStatusMoved = 8;
constexpr int32_t kStatusIgnore = 256;

constexpr const char *kFlagWords[] = {
    "must scan subdirs", "user dropped events", "kernel dropped events", "event ids wrapped",
    "history playback done", "root changed", "mounted", "unmounted", "created", "removed",
    "inodeMetaMod", "renamed", "modified", "finderInfoMod", "ownerChange", "attrMod",
    "isFile", "isDir", "isSymlink", "ownEvent"};

/* A change to report once the lock is released. */
struct Change {
  int32_t type;
  std::string src;
  std::string dst;
};
using Outbox = std::vector<Change>;

void destroy(famCtx *f) {
  f->stream.reset();
  std::free(f->name);
  std::free(f->topDir);
  std::free(f->lastSrc);
  vuMapFree(f->inodePath);
  vuMapFree(f->pathInode);
  for (int b = 0; b < kBuckets; ++b) {
    vuMapFree(f->mrMap[b]);
    vuListFree(f->mrLst[b]);
  }
  vuMutexFree(f->lock);
  std::unique_ptr<famCtx> record(f);
}

void release(famCtx *f) {
  if (f->refs.fetch_sub(1) == 1) destroy(f);
}

void send(famCtx *f, const Outbox &out) {
  for (const Change &c : out) {
    vuFamEvent *event = vuFamEventNew(c.type, c.src.c_str(), c.dst.empty() ? nullptr : c.dst.c_str());
    if (f->eventCb != nullptr)
      f->eventCb(event, f->ctx);
    else
      vuFamEventFree(event);
  }
}

std::string flagWords(uint32_t flags) {
  std::string words;
  for (size_t bit = 0; bit < std::size(kFlagWords); ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    if (!words.empty()) words += "|";
    words += kFlagWords[bit];
  }
  return words;
}

std::string nfc(const char *path) {
  std::string out;
  if (char *converted = vuStrFromNfd(path); converted != nullptr) {
    out = converted;
    std::free(converted);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool isBelow(const char *path, const std::string &dir) {
  return std::strncmp(path, dir.data(), dir.size()) == 0 && path[dir.size()] == '/' && path[dir.size() + 1] != '\0';
}

/* --- Tables (lock held) ---------------------------------------------------------- */

vu_inode knownInode(famCtx *f, const std::string &path) {
  int64_t inode = 0;
  return vuMapGetValue(f->pathInode, path.c_str(), &inode) == VXEC_OK ? static_cast<vu_inode>(inode) : 0;
}

bool inodeToPath(famCtx *f, vu_inode inode, std::string *path) {
  const int64_t key = static_cast<int64_t>(inode);
  const char *stored = nullptr;
  if (vuMapGetValue(f->inodePath, &key, &stored) != VXEC_OK || stored == nullptr) return false;
  *path = stored;
  return true;
}

void mapPath(famCtx *f, const std::string &path, vu_inode inode) {
  const int64_t key = static_cast<int64_t>(inode);
  vuMapPutData(f->pathInode, path.c_str(), &key, nullptr);
}

void mapInode(famCtx *f, vu_inode inode, const std::string &path) {
  const int64_t key = static_cast<int64_t>(inode);
  vuMapPutData(f->inodePath, &key, path.c_str(), nullptr);
}

void dropPath(famCtx *f, const std::string &path) { vuMapRemoveData(f->pathInode, path.c_str(), nullptr); }

void dropInode(famCtx *f, vu_inode inode) {
  const int64_t key = static_cast<int64_t>(inode);
  vuMapRemoveData(f->inodePath, &key, nullptr);
}

/* The known paths below a folder: one walk over the table, copying only
 * what is below. */
std::vector<std::string> knownBelow(famCtx *f, const std::string &dir) {
  std::vector<std::string> found;
  const char *path = nullptr;
  for (int32_t rc = vuMapFirstSet(f->pathInode, &path, nullptr); rc == VXEC_OK;
       rc = vuMapNextSet(f->pathInode, &path, nullptr))
    if (path != nullptr && isBelow(path, dir)) found.emplace_back(path);
  return found;
}

/* A folder moved: the known and the parked paths below it move along. */
void moveBelow(famCtx *f, const std::string &from, const std::string &to) {
  for (const std::string &old : knownBelow(f, from)) {
    const vu_inode inode = knownInode(f, old);
    const std::string now = to + old.substr(from.size());
    std::string back;
    dropPath(f, old);
    mapPath(f, now, inode);
    if (inodeToPath(f, inode, &back) && back == old) mapInode(f, inode, now);
  }
  for (int b = 0; b < kBuckets; ++b) {
    std::vector<std::pair<int64_t, std::string>> moved;
    int64_t inode = 0;
    const char *parked = nullptr;
    for (int32_t rc = vuMapFirstSet(f->mrMap[b], &inode, &parked); rc == VXEC_OK;
         rc = vuMapNextSet(f->mrMap[b], &inode, &parked))
      if (parked != nullptr && isBelow(parked, from)) moved.emplace_back(inode, to + (parked + from.size()));
    for (const auto &[key, path] : moved) vuMapPutData(f->mrMap[b], &key, path.c_str(), nullptr);
  }
  if (f->lastSrc != nullptr && isBelow(f->lastSrc, from)) {
    const std::string now = to + (f->lastSrc + from.size());
    std::free(f->lastSrc);
    f->lastSrc = vuStrDup(now.c_str());
  }
}

/* A parked path is reported deleted; a folder takes its known sub-tree out of
 * the tables. */
void parkedGone(famCtx *f, std::string parked, Outbox &out) {
  const bool folder = parked.size() > 1 && parked.back() == '/';
  if (folder) parked.pop_back();
  if (folder) {
    for (const std::string &old : knownBelow(f, parked)) {
      const vu_inode inode = knownInode(f, old);
      std::string back;
      dropPath(f, old);
      if (inodeToPath(f, inode, &back) && back == old) dropInode(f, inode);
    }
  }
  out.push_back({vuFamDeleted, std::move(parked), {}});
}

void park(famCtx *f, vu_inode inode, const std::string &path, bool folder, Outbox &out) {
  const int bucket = static_cast<int>(vuTimeSec() % kBuckets);
  const int64_t key = static_cast<int64_t>(inode);
  const std::string parked = folder ? path + "/" : path;
  void *older = nullptr;
  if (vuMapPutData(f->mrMap[bucket], &key, parked.c_str(), &older) == VXEC_FILE_EXISTS) {
    /* The inode number was given to a new file after the first path had
     * vanished: that path has no rename coming, it was deleted. */
    char *first = nullptr;
    vuMapRemoveData(f->mrMap[bucket], &key, &first);
    if (first != nullptr) parkedGone(f, first, out);
    std::free(first);
    vuMapPutData(f->mrMap[bucket], &key, parked.c_str(), nullptr);
  }
  vuListAppendPtr(f->mrLst[bucket], &key);
  dropPath(f, path);
  dropInode(f, inode);
  VU_LOG(VU_LOG_DBUG, "putting path: '%s' mInode: %ld into bucket: %d", path.c_str(), static_cast<long>(inode),
         bucket);
}

/* Takes the parked entry of `inode` from a bucket when it is `source`. */
bool claim(famCtx *f, int bucket, vu_inode inode, const std::string &source) {
  const int64_t key = static_cast<int64_t>(inode);
  VU_LOG(VU_LOG_DBUG, "looking for inode: %ld in bucket: %d", static_cast<long>(inode), bucket);
  const char *parked = nullptr;
  if (vuMapGetValue(f->mrMap[bucket], &key, &parked) != VXEC_OK || parked == nullptr) return false;
  std::string path = parked;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != source) return false; /* the number now belongs to another file */
  VU_LOG(VU_LOG_DBUG, "removing inode: %ld from bucket: %d", static_cast<long>(inode), bucket);
  vuMapRemoveData(f->mrMap[bucket], &key, nullptr);
  VU_LOG(VU_LOG_DBUG, "found %s", path.c_str());
  return true;
}

/* Examines one path against the tables and updates them. `disk` is the path
 * as the system names it, `path` its NFC form, `source` the old path when the
 * stream paired a rename into it. Gives the status; for a move *oldPath is
 * the old path. *isDir tells whether the path is a folder now (unchanged when
 * it is gone). */
int32_t handleFile(famCtx *f, const char *disk, const std::string &path, uint32_t flags, const std::string *source,
                   std::string *oldPath, bool *isDir, Outbox &out) {
  vuStat_t st{};
  vu_inode inode = 0;
  if (vuStat(disk, &st) == VXEC_OK) {
    inode = st.st_ino;
    *isDir = S_ISDIR(st.st_mode);
    VU_LOG(VU_LOG_DBUG, "path: '%s' ino: %ld size: %ld", path.c_str(), static_cast<long>(inode),
           static_cast<long>(st.st_size));
  } else {
    VU_LOG(VU_LOG_DBUG, "file: '%s' is gone", path.c_str());
  }
  vu_inode known = knownInode(f, path);
  VU_LOG(VU_LOG_DBUG, "pathInode mapping got mInode: %ld for path: '%s'", static_cast<long>(known), path.c_str());

  if (inode == 0) {
    if (known != 0) {
      park(f, known, path, *isDir, out);
    } else if (flags & vu::fam::kRenamed) {
      std::free(f->lastSrc);
      f->lastSrc = vuStrDup(path.c_str());
      VU_LOG(VU_LOG_DBUG, "remembering path: '%s' in lastSrc for potential rename later", path.c_str());
    } else {
      VU_LOG(VU_LOG_DBUG, "unknown path: '%s' is gone", path.c_str());
    }
    return kStatusIgnore;
  }

  std::string former;
  bool hasFormer = false;
  bool claimed = false;
  if ((flags & vu::fam::kRenamed) && source != nullptr) {
    const int now = static_cast<int>(vuTimeSec() % kBuckets);
    for (int bucket : {now, (now + kBuckets - 1) % kBuckets}) {
      if (claim(f, bucket, inode, *source)) {
        former = *source;
        claimed = true;
        break;
      }
    }
    if (!claimed && f->lastSrc != nullptr && *source == f->lastSrc) {
      VU_LOG(VU_LOG_DBUG, "found '%s' in lastSrc", f->lastSrc);
      former = f->lastSrc;
      f->lastSrc = static_cast<char *>(vuClear(f->lastSrc));
      claimed = true;
    }
    if (claimed) known = inode;
    hasFormer = claimed;
  }
  if (!hasFormer) {
    if (inodeToPath(f, inode, &former)) {
      hasFormer = true;
      VU_LOG(VU_LOG_DBUG, "inodePath mapping got mPath: '%s' for inode: %ld", former.c_str(),
             static_cast<long>(inode));
      /* Another name of the same file that still exists is a hard link, not
       * the old name of a move. */
      vuStat_t other{};
      if (former != path && !claimed && vuStat(former.c_str(), &other) == VXEC_OK && other.st_ino == inode)
        former = path;
    } else if (known != 0) {
      former = path;
      hasFormer = true;
    }
  }

  if (hasFormer && former == path) {
    if (inode != known) {
      mapPath(f, path, inode);
      dropInode(f, known);
      mapInode(f, inode, path);
      VU_LOG(VU_LOG_DBUG, "path: '%s' has a new inode: %ld", path.c_str(), static_cast<long>(inode));
      return kStatusChanged;
    }
    if (flags & (vu::fam::kInodeMetaMod | vu::fam::kModified | vu::fam::kOwnerChange)) {
      VU_LOG(VU_LOG_DBUG, "path: '%s' got modified", path.c_str());
      return kStatusChanged;
    }
    VU_LOG(VU_LOG_DBUG, "path: '%s' is unchanged", path.c_str());
    return kStatusIgnore;
  }

  int32_t status;
  if (inode == known) {
    *oldPath = former;
    status = kStatusMoved;
    /* The old name is gone and the new one no longer stands for the file it
     * replaced. */
    if (knownInode(f, former) == inode) dropPath(f, former);
    const vu_inode replaced = knownInode(f, path);
    std::string back;
    if (replaced != 0 && replaced != inode && inodeToPath(f, replaced, &back) && back == path)
      dropInode(f, replaced);
  } else {
    VU_LOG(VU_LOG_DBUG, "path: '%s' looks new", path.c_str());
    if (hasFormer) dropPath(f, former);
    if (known != 0) dropInode(f, known);
    status = kStatusNew;
  }
  VU_LOG(VU_LOG_DBUG, "add mappings: '%s' inode: %ld", path.c_str(), static_cast<long>(inode));
  mapPath(f, path, inode);
  mapInode(f, inode, path);
  return status;
}

/* Registers a path without events: the initial walk and new folders. */
int32_t registerEntry(trans_chars path, bool, ptr context) {
  auto *f = static_cast<famCtx *>(context);
  const std::string key = nfc(path);
  if (key.empty()) return VXEC_OK;
  Outbox out;
  {
    vu::MutexLock lock(f->lock);
    std::string oldPath;
    bool isDir = false;
    handleFile(f, path, key, 0, nullptr, &oldPath, &isDir, out);
  }
  send(f, out);
  return VXEC_OK;
}

void fseCb(famCtx *f, const std::vector<FsEvent> &batch) {
  if (vuThreadGetName() == nullptr) vuThreadSetName("fsev");
  VU_LOG(VU_LOG_DBUG, "event count: %d", static_cast<int>(batch.size()));
  for (size_t i = 0; i < batch.size() && !f->quit.load(); ++i) {
    const FsEvent &ev = batch[i];
    const uint32_t flags = ev.flags;
    const std::string path = nfc(ev.path.c_str());
    if (path.empty()) {
      VU_LOG(VU_LOG_CRIT, "Failed to convert '%s' from NFD", ev.path.c_str());
      continue;
    }
    if (vuDoesLog(VU_LOG_DBUG)) {
      if (flags == 0)
        VU_LOG(VU_LOG_DBUG, "path[%d]: '%s' id: %ld flags: 0x%x something happened", static_cast<int>(i),
               path.c_str(), static_cast<long>(ev.id), flags);
      else
        VU_LOG(VU_LOG_DBUG, "path[%d]: '%s' id: %ld flags: 0x%x [%s]", static_cast<int>(i), path.c_str(),
               static_cast<long>(ev.id), flags, flagWords(flags).c_str());
    }
    const std::string source = ev.renamedFrom.empty() ? std::string() : nfc(ev.renamedFrom.c_str());

    Outbox out;
    std::string oldPath;
    bool isDir = (flags & vu::fam::kIsDir) != 0;
    int32_t status;
    {
      vu::MutexLock lock(f->lock);
      status = handleFile(f, ev.path.c_str(), path, flags, source.empty() ? nullptr : &source, &oldPath, &isDir,
                          out);
      if (status == kStatusMoved && isDir) moveBelow(f, oldPath, path);
    }
    VU_LOG(VU_LOG_DBUG, "handleFile returned %d - '%s'", status,
           status == kStatusIgnore ? "ignore" : vuFamEventTypeString(status));
    send(f, out);
    out.clear();

    if (status == kStatusIgnore) {
      VU_LOG(VU_LOG_DBUG, "Ignoring transient path %s event", path.c_str());
    } else if (status == kStatusMoved && !oldPath.empty()) {
      VU_LOG(VU_LOG_DBUG, "The path %s was moved to %s", oldPath.c_str(), path.c_str());
      out.push_back({vuFamMoved, oldPath, path});
    } else if ((flags & vu::fam::kCreated) || status == kStatusNew) {
      if (isDir) {
        VU_LOG(VU_LOG_DBUG, "The directory %s was created.", path.c_str());
        vuFolderWalk(ev.path.c_str(), VU_WALK_PRE_ORDER, registerEntry, f);
      } else {
        VU_LOG(VU_LOG_DBUG, "The path %s was created.", path.c_str());
      }
      out.push_back({vuFamCreated, path, {}});
      if (!isDir && !((flags & vu::fam::kCreated) && !(flags & vu::fam::kModified))) {
        VU_LOG(VU_LOG_DBUG, "Adding the path %s was modified.", path.c_str());
        out.push_back({vuFamModified, path, {}});
      }
    } else if (flags & vu::fam::kRemoved) {
      VU_LOG(VU_LOG_DBUG, "The path %s was deleted.", path.c_str());
      out.push_back({vuFamDeleted, path, {}});
    } else if ((flags & vu::fam::kModified) || status == kStatusChanged) {
      if (isDir) {
        VU_LOG(VU_LOG_DBUG, "The directory %s was modified.", path.c_str());
      } else {
        VU_LOG(VU_LOG_DBUG, "The file %s was modified.", path.c_str());
        out.push_back({vuFamModified, path, {}});
      }
    }
    send(f, out);
  }
}

/* Holds a reference to the monitor for the cleaner thread, also through a
 * cancellation. */
struct CleanerRef {
  famCtx *f;
  ~CleanerRef() { release(f); }
};

void *cleanerMain(void *context) {
  CleanerRef ref{static_cast<famCtx *>(context)};
  famCtx *f = ref.f;
  VU_LOG(VU_LOG_INFO, "%s", "starting");
  while (!f->quit.load()) {
    const sec_t second = vuTimeSec();
    const int bucket = static_cast<int>((second + 2) % kBuckets);
    VU_LOG(VU_LOG_DBUG, "Running on bucket: %d at: %ld", bucket, static_cast<long>(second));
    Outbox out;
    {
      vu::MutexLock lock(f->lock);
      int64_t inode = 0;
      while (vuListPopDataTo(f->mrLst[bucket], &inode) == VXEC_OK) {
        char *path = nullptr;
        if (vuMapRemoveData(f->mrMap[bucket], &inode, &path) == VXEC_OK && path != nullptr) {
          VU_LOG(VU_LOG_DBUG, "The path:%s from bucket: %d was deleted.", path, bucket);
          parkedGone(f, path, out);
        }
        std::free(path);
      }
    }
    send(f, out);
    while (!f->quit.load() && vuTimeSec() == second) {
      const msec_t left = 1000 - vuTimeMs() % 1000;
      vuSleepMs(std::clamp<msec_t>(left, 1, 100));
    }
  }
  VU_LOG(VU_LOG_INFO, "%s", "stopping");
  return nullptr;
}

}  // namespace

vuFamCtx vuFamMonitorFilePath(trans_chars path, trans_chars name, vuFamHandler handler, ptr context) {
  if (path == nullptr || *path == '\0') {
    vuSetError("no folder to monitor");
    return nullptr;
  }
  VU_LOG(VU_LOG_VERB, "Getting ready to monitor: %s", path);
  auto record = std::make_unique<famCtx>();
  famCtx *f = record.release();
  f->name = vuStrDup(name);
  f->topDir = vuStrDup(path);
  f->inodePath = vuMapNew(vuTypeInt64(), vuTypeStrDup());
  f->pathInode = vuMapNew(vuTypeStrDup(), vuTypeInt64());
  for (int b = 0; b < kBuckets; ++b) {
    f->mrMap[b] = vuMapNew(vuTypeInt64(), vuTypeStrDup());
    f->mrLst[b] = vuListNew(vuTypeInt64());
  }
  f->lock = vuMutexInit();
  if (f->lock == nullptr) {
    VU_LOG(VU_LOG_CRIT, "%s", "Failed to create the monitor's lock");
    vuFamKillMonitor(f);
    return nullptr;
  }
  VU_LOG(VU_LOG_DBUG, "fseCb:%p", reinterpret_cast<void *>(&fseCb));

  std::string error;
  f->stream = vu::fam::FsEventStream::create(
      path, kLatency, [f](const std::vector<FsEvent> &batch) { fseCb(f, batch); }, &error);
  if (!f->stream) {
    VU_LOG(VU_LOG_CRIT, "%s", "Failed to create fsevent stream");
    vuFamKillMonitor(f);
    vuSetError("%s", error.c_str());
    return nullptr;
  }
  VU_LOG(VU_LOG_DBUG, "stream:%p famCtx:%p", static_cast<void *>(f->stream.get()), static_cast<void *>(f));

  f->eventCb = handler;
  f->ctx = context;
  f->refs.fetch_add(1);
  f->ctid = vuThreadCreate(cleanerMain, vuStrDup(name), f);
  if (f->ctid == nullptr) {
    f->refs.fetch_sub(1);
    error = vuLastError();
    VU_LOG(VU_LOG_CRIT, "%s", "Failed to spawn cleaner thread");
    vuFamKillMonitor(f);
    vuSetError("%s", error.c_str());
    return nullptr;
  }
  VU_LOG(VU_LOG_VERB, "Launched cleaner thread: 0x%lx", static_cast<unsigned long>(vuThreadNativeId(f->ctid, nullptr)));

  if (!f->stream->start(&error)) {
    VU_LOG(VU_LOG_CRIT, "%s", "could not start FSEvent stream");
    vuFamKillMonitor(f);
    vuSetError("%s", error.c_str());
    return nullptr;
  }

  vuFolderWalk(path, VU_WALK_PRE_ORDER, registerEntry, f);
  VU_LOG(VU_LOG_DBUG, "Loaded existing directory structure '%s'.", path);
  return f;
}

vuFamCtx vuFamKillMonitor(vuFamCtx monitor) {
  famCtx *f = monitor;
  if (f == nullptr) return nullptr;
  VU_LOG(VU_LOG_INFO, "Request to kill fam thread %lx",
         static_cast<unsigned long>(f->ctid != nullptr ? vuThreadNativeId(f->ctid, nullptr) : 0));
  f->quit.store(true);
  if (f->stream) {
    VU_LOG(VU_LOG_VERB, "Stopping stream 0x%lx", reinterpret_cast<unsigned long>(f->stream.get()));
    f->stream->stop();
    VU_LOG(VU_LOG_VERB, "%s", "RunLoop stopped");
  }
  const char *name = f->name != nullptr ? f->name : "";
  if (f->ctid != nullptr) {
    if (vuThreadWait(f->ctid, 5, nullptr))
      VU_LOG(VU_LOG_INFO, "Fam cleaner thread %s has been shut down", name);
    else
      VU_LOG(VU_LOG_WARN, "Fam cleaner thread %s timed out and was killed", name);
    f->ctid = nullptr;
  } else {
    VU_LOG(VU_LOG_WARN, "Fam cleaner thread %s is invalid", name);
  }
  f->stream.reset();
  release(f);
  return nullptr;
}

bool vuFamQuit(vuFamCtx monitor) { return monitor == nullptr || monitor->quit.load(); }

vuFamEvent *vuFamEventNew(int32_t eventType, trans_chars srcPath, trans_chars dstPath) {
  auto *event = static_cast<vuFamEvent *>(vuMallocSize(1, sizeof(vuFamEvent)));
  event->eventType = eventType;
  event->srcPath = vuStrDup(srcPath);
  event->dstPath = vuStrDup(dstPath);
  return event;
}

void *vuFamEventFree(void *event) {
  auto *e = static_cast<vuFamEvent *>(event);
  if (e == nullptr) return nullptr;
  std::free(e->srcPath);
  std::free(e->dstPath);
  std::free(e);
  return nullptr;
}

perm_chars vuFamEventTypeString(int32_t eventType) {
  switch (eventType) {
    case vuFamCreated: return "created";
    case vuFamDeleted: return "deleted";
    case vuFamModified: return "modified";
    case vuFamMoved: return "moved";
    case vuFamAttrib: return "attrib";
    default: return "unknown";
  }
}

alloc_chars vuFamEventString(const vuFamEvent *event) {
  if (event == nullptr) return nullptr;
  const char *type = vuFamEventTypeString(event->eventType);
  if (event->dstPath != nullptr)
    return vuDupPrintf("famEvent type: %s file: [%s] dest: [%s]", type, event->srcPath, event->dstPath);
  return vuDupPrintf("famEvent type: %s file: [%s]", type, event->srcPath);
}

void vuFamLogEventFunc(uint32_t level, trans_chars srcPath, trans_chars function, int32_t line,
                       const vuFamEvent *event, trans_chars prefix) {
  if (!vuDoesLog(level)) return;
  if (prefix == nullptr) prefix = "";
  if (event == nullptr)
    vuDoLog(level, srcPath, function, line, "%s famEvent (null)", prefix);
  else if (event->dstPath != nullptr)
    vuDoLog(level, srcPath, function, line, "%s famEvent type: %s file: [%s] dest: [%s]", prefix,
            vuFamEventTypeString(event->eventType), event->srcPath, event->dstPath);
  else
    vuDoLog(level, srcPath, function, line, "%s famEvent type: %s file: [%s]", prefix,
            vuFamEventTypeString(event->eventType), event->srcPath);
}
