/*
 * Folder monitor: change events from the change stream of fam/linux.
 *
 * The stream names changed paths with flags, batch by batch, and pairs the
 * two halves of a rename inside the tree. For each path the monitor looks at
 * what is on disk now and compares it with its table of known paths and
 * their inodes:
 *  - a known path that is gone is parked; the cleaner thread reports what is
 *    still parked two seconds later as deleted. A path whose folder is gone
 *    as well went along with a move or removal above it that the stream has
 *    yet to deliver: it waits for that news (up to a limit) and then moves
 *    or goes with its folder; a path below a parked folder goes with it;
 *  - a path that a paired rename made claims the parked entry of its old
 *    path when the inode matches, which makes the pair one move. An inode
 *    number alone never makes a move: the system hands a freed number to
 *    the next new file at once;
 *  - a path with a new inode, or with contents or attributes changed, is
 *    modified; so is a file a rename put in place, whatever its inode (the
 *    number may be the old file's, handed on); an unknown path is new.
 *
 * Bursts. The disk runs ahead of the events: by the time a batch is
 * examined, its paths may already have been renamed, moved or removed again,
 * and a folder may have moved away with everything the batch named below it.
 * So that every change still ends in events that describe it:
 *  - a rename whose new path is gone again is reported as the move it was,
 *    and the new path is parked in turn, for the next rename or the cleaner;
 *  - a folder that moved is walked at its new place after its known paths
 *    went along (reconcile() below): parked paths found there again are
 *    taken back, paths the monitor never saw are reported created, and known
 *    paths no longer there are parked. Paths that a rename later in the
 *    batch makes are left to that rename, which claims its old path where
 *    the folder's move took it (or by the path it was first parked at, as
 *    the stream may still name it). The same walk repairs the tables after
 *    the stream lost events;
 *  - a path that came and went before it was examined is reported deleted,
 *    for a receiver that saw it while looking into a new folder;
 *  - a path that becomes known again while an older object of that path is
 *    still parked has the old one reported deleted first.
 * A created folder is walked too; what is in it is registered without
 * events, as its receiver looks into it itself.
 *
 * Order. The tables are changed by the stream's delivery thread, the
 * cleaner thread and the initial walk on the starting thread, so every look
 * at them holds the monitor's lock. Events are handed to the handler without
 * that lock, but in the order they were decided: the delivery turn is taken
 * before the lock is let go.
 *
 * Paths go to the system as the stream or the walk named them; the tables and
 * the events hold their NFC form.
 */
#include "fam/vu_fam.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fam/linux/fam_linux.h"
#include "fam/vu_fam_testing.h"
#include "vu_file.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vu_time.h"
#include "vu_unicode.h"

using vu::fam::FsEvent;

namespace {

/* A vanished path waiting for the other half of a rename. The known and
 * parked paths below it stay where they are, and move or go with it: whether
 * it was a folder need not be known. */
struct Parked {
  vu_inode inode = 0;
  sec_t at = 0;       /* the second it was parked in */
  uint64_t seq = 0;   /* parking order */
  uint64_t batch = 0; /* the stream's batches begun when it was parked */
  /* The inode known for the folder holding the path when that folder was
   * itself gone from disk as the path was parked, else 0: the path went
   * along with a folder above it whose move or removal is still to be
   * read, and it waits for that news rather than running its own clock. */
  vu_inode carrier = 0;
  /* The path it was parked at. A folder above it that moves takes the entry
   * along, but a rename the stream paired before that move may still name
   * it here as its old path: the stream takes a rename's old path along
   * with a renamed folder only when the new path lies below it too. */
  std::string first;
};

}  // namespace

struct famCtx {
  alloc_chars name = nullptr;   /* also the cleaner thread's name */
  alloc_chars topDir = nullptr; /* the watched folder as given */
  std::string top;              /* its NFC form */
  vuThread ctid = nullptr;      /* the cleaner thread */
  vuFamHandler eventCb = nullptr;
  ptr ctx = nullptr;
  /* Under `lock`. Both tables are sorted, so a folder's sub-tree is one range. */
  std::map<std::string, vu_inode> pathInode; /* the inode of each known path */
  std::map<std::string, Parked> parked;      /* vanished known paths */
  uint64_t parkSeq = 0;
  uint64_t batchesDone = 0; /* the stream's batches examined */
  std::atomic<bool> quit{false}; /* set under `lock`, read anywhere */
  std::unique_ptr<vu::fam::FsEventStream> stream;
  vuMutex lock = nullptr;   /* guards the tables */
  vuCond wake = nullptr;    /* the cleaner waits on it, with `lock` */
  vuMutex order = nullptr;  /* the delivery turn: events leave in the order decided */
  std::atomic<int> refs{1}; /* the handle, and the cleaner thread while it runs */
};

namespace {

constexpr auto kLatency = std::chrono::milliseconds(1000);
/* A parked path is reported deleted at the start of the second but one after
 * the second it was parked in. */
constexpr sec_t kParkSeconds = 2;
/* The longest a path that went along with a folder above it waits for that
 * folder's news (which a drop report stands in for when the stream lost
 * it); past it, it is reported deleted where it was last known. */
constexpr sec_t kCarrySeconds = 10;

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

/* The renames that the batch being examined pairs, for the entries still
 * to come: a folder walked before them finds their new paths on disk
 * already, and leaves them to their renames; an object renamed away from a
 * path that another object took meanwhile is followed to its new path
 * before the newcomer is reported (awayTo). */
struct RenamesAhead {
  const std::vector<FsEvent> *batch = nullptr;
  std::unordered_map<std::string, size_t> last; /* NFC new path -> its last entry */
  std::unordered_map<std::string, std::vector<size_t>> from; /* old path as on disk -> the renames' entries */
  std::unordered_set<size_t> applied; /* entries whose rename was reported ahead of them */
  size_t index = 0;                   /* the entry being examined */
  bool has(const std::string &path) const {
    const auto it = last.find(path);
    return it != last.end() && it->second > index;
  }
  /* The entry still to come of a rename away from `disk` whose new path
   * holds `inode` now; none (the batch's size) when there is none. */
  size_t awayTo(const char *disk, vu_inode inode) const;
};

void destroy(famCtx *f) {
  f->stream.reset();
  std::free(f->name);
  std::free(f->topDir);
  vuCondFree(f->wake);
  vuMutexFree(f->lock);
  vuMutexFree(f->order);
  std::unique_ptr<famCtx> record(f);
}

void release(famCtx *f) {
  if (f->refs.fetch_sub(1) == 1) destroy(f);
}

/* Holds the delivery turn until the events are handed over. */
class Turn {
 public:
  void take(vuMutex order) {
    if (lock_) return;
    lock_.emplace(order);
  }

 private:
  std::optional<vu::MutexLock> lock_;
};

void send(famCtx *f, Outbox &out) {
  for (const Change &c : out) {
    vuFamEvent *event = vuFamEventNew(c.type, c.src.c_str(), c.dst.empty() ? nullptr : c.dst.c_str());
    if (f->eventCb != nullptr)
      f->eventCb(event, f->ctx);
    else
      vuFamEventFree(event);
  }
  out.clear();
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

/* What is on disk at a path now; inode 0 when nothing is. */
struct OnDisk {
  vu_inode inode = 0;
  bool isDir = false;
  long size = 0;
};

OnDisk look(const char *path) {
  vuStat_t st{};
  if (vuStat(path, &st) != VXEC_OK) return {};
  return {st.st_ino, S_ISDIR(st.st_mode), static_cast<long>(st.st_size)};
}

size_t RenamesAhead::awayTo(const char *disk, vu_inode inode) const {
  const size_t none = batch != nullptr ? batch->size() : 0;
  const auto it = from.find(disk);
  if (batch == nullptr || inode == 0 || it == from.end()) return none;
  for (const size_t entry : it->second) {
    if (entry > index && applied.count(entry) == 0 && look((*batch)[entry].path.c_str()).inode == inode) return entry;
  }
  return none;
}

/* --- Tables (lock held) ---------------------------------------------------------- */

/* The keys of a sorted table that lie below a folder. */
template <typename Map>
std::pair<typename Map::iterator, typename Map::iterator> rangeBelow(Map &map, const std::string &dir) {
  /* '0' follows '/': every "dir/..." key sorts between the two. */
  return {map.lower_bound(dir + "/"), map.lower_bound(dir + "0")};
}

vu_inode knownInode(famCtx *f, const std::string &path) {
  const auto it = f->pathInode.find(path);
  return it != f->pathInode.end() ? it->second : 0;
}

void forgetPath(famCtx *f, const std::string &path) { f->pathInode.erase(path); }

void forgetBelow(famCtx *f, const std::string &dir) {
  auto [from, to] = rangeBelow(f->pathInode, dir);
  f->pathInode.erase(from, to);
}

void learn(famCtx *f, const std::string &path, vu_inode inode) {
  VU_LOG(VU_LOG_DBUG, "add mappings: '%s' inode: %ld", path.c_str(), static_cast<long>(inode));
  f->pathInode[path] = inode;
}

/* A folder moved: the known and the parked paths below it move along. */
void moveBelow(famCtx *f, const std::string &from, const std::string &to) {
  std::vector<std::pair<std::string, vu_inode>> known;
  auto [kFrom, kTo] = rangeBelow(f->pathInode, from);
  for (auto it = kFrom; it != kTo; ++it) known.emplace_back(it->first, it->second);
  f->pathInode.erase(kFrom, kTo);
  for (const auto &[old, inode] : known) {
    const std::string now = to + old.substr(from.size());
    f->pathInode[now] = inode;
  }
  std::vector<std::pair<std::string, Parked>> parked;
  auto [pFrom, pTo] = rangeBelow(f->parked, from);
  for (auto it = pFrom; it != pTo; ++it) parked.emplace_back(it->first, it->second);
  f->parked.erase(pFrom, pTo);
  for (auto &[old, entry] : parked) f->parked[to + old.substr(from.size())] = entry;
}

/* A parked path is reported deleted; the known paths below it go with it. */
void reportGone(famCtx *f, const std::string &path, Outbox &out) {
  forgetBelow(f, path);
  out.push_back({vuFamDeleted, path, {}});
}

/* The folder a path stands in; empty for the watched folder's own entries. */
std::string folderOf(famCtx *f, const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string folder = path.substr(0, slash);
  return folder == f->top ? std::string() : folder;
}

/* The inode known for the folder holding `path` when that folder is no
 * longer on disk as known (its move or removal still to be examined); else
 * 0. `disk` is the path as the system names it. */
vu_inode goneFolder(famCtx *f, const char *disk, const std::string &path) {
  const std::string folder = folderOf(f, path);
  if (folder.empty()) return 0;
  const vu_inode known = knownInode(f, folder);
  const std::string diskPath(disk);
  const size_t slash = diskPath.rfind('/');
  if (known == 0 || slash == std::string::npos) return 0;
  return look(diskPath.substr(0, slash).c_str()).inode != known ? known : 0;
}

/* True when a folder above `path` is parked: the path moves or goes with it. */
bool parkedAbove(famCtx *f, const std::string &path) {
  for (std::string folder = folderOf(f, path); !folder.empty(); folder = folderOf(f, folder))
    if (f->parked.count(folder) != 0) return true;
  return false;
}

/* `carrier`: see Parked. */
void park(famCtx *f, const std::string &path, vu_inode inode, Outbox &out, vu_inode carrier = 0) {
  if (f->parked.erase(path) != 0) {
    /* Only a known path is parked, and a path becomes known only after its
     * parked entry went; kept for safety. */
    reportGone(f, path, out);
  }
  const bool first = f->parked.empty();
  const sec_t now = vuTimeSec();
  f->parked[path] = Parked{inode, now, ++f->parkSeq, f->stream ? f->stream->batchesBegun() : 0, carrier, path};
  forgetPath(f, path);
  VU_LOG(VU_LOG_DBUG, "putting path: '%s' mInode: %ld into bucket: %d%s", path.c_str(), static_cast<long>(inode),
         static_cast<int>(now % 4), carrier != 0 ? " (its folder is gone too)" : "");
  if (first) vuCondSignal(f->wake);
}

void take(famCtx *f, std::map<std::string, Parked>::iterator it, Parked *entry) {
  VU_LOG(VU_LOG_DBUG, "removing inode: %ld from bucket: %d", static_cast<long>(it->second.inode),
         static_cast<int>(it->second.at % 4));
  *entry = it->second;
  f->parked.erase(it);
}

/* Takes the parked entry of `path`; with an inode, only when it is that
 * inode's (the number may since belong to another file). */
bool claim(famCtx *f, const std::string &path, vu_inode inode, Parked *entry) {
  const auto it = f->parked.find(path);
  if (it == f->parked.end()) return false;
  if (inode != 0 && it->second.inode != inode) return false;
  take(f, it, entry);
  return true;
}

/* The parked entry a rename's old path `source` names: the one parked
 * there, else the latest one first parked there that a folder's move took
 * elsewhere since. */
std::map<std::string, Parked>::iterator parkedAs(famCtx *f, const std::string &source) {
  auto found = f->parked.find(source);
  if (found != f->parked.end()) return found;
  for (auto it = f->parked.begin(); it != f->parked.end(); ++it)
    if (it->second.first == source && (found == f->parked.end() || it->second.seq > found->second.seq)) found = it;
  return found;
}

/* claim() for a rename's old path, by parkedAs(); *from: where the entry
 * stood, which is where the receiver knows the object. */
bool claimSource(famCtx *f, const std::string &source, vu_inode inode, Parked *entry, std::string *from) {
  const auto it = parkedAs(f, source);
  if (it == f->parked.end()) return false;
  if (inode != 0 && it->second.inode != inode) return false;
  *from = it->first;
  if (*from != source) {
    VU_LOG(VU_LOG_DBUG, "'%s' was parked there and went on to '%s' with its folder", source.c_str(),
           from->c_str());
  }
  take(f, it, entry);
  return true;
}

/* A new object takes `path`: older objects parked there or below are
 * reported deleted first, so that the deletion never follows the news. */
void flushParked(famCtx *f, const std::string &path, Outbox &out) {
  std::vector<std::pair<std::string, Parked>> gone;
  if (auto it = f->parked.find(path); it != f->parked.end()) gone.emplace_back(it->first, it->second);
  auto [from, to] = rangeBelow(f->parked, path);
  for (auto it = from; it != to; ++it) gone.emplace_back(it->first, it->second);
  if (gone.empty()) return;
  std::sort(gone.begin(), gone.end(), [](const auto &a, const auto &b) { return a.second.seq < b.second.seq; });
  for (const auto &[p, entry] : gone) {
    f->parked.erase(p);
    VU_LOG(VU_LOG_DBUG, "The path:%s was deleted before a new one took its place.", p.c_str());
    reportGone(f, p, out);
  }
}

/* The object at `from` (known or claimed) is now at `to`, with what is known
 * or parked below it. */
void moved(famCtx *f, const std::string &from, const std::string &to, vu_inode inode, Outbox &out) {
  flushParked(f, to, out);
  /* Whatever the rename replaced at `to` is gone with it. */
  forgetPath(f, to);
  forgetBelow(f, to);
  forgetPath(f, from);
  VU_LOG(VU_LOG_DBUG, "The path %s was moved to %s", from.c_str(), to.c_str());
  out.push_back({vuFamMoved, from, to});
  f->pathInode[to] = inode;
  moveBelow(f, from, to);
}

void reconcile(famCtx *f, const char *diskDir, const std::string &dir, bool announce, Outbox &out,
               const RenamesAhead *ahead = nullptr);

/* A new object at `path`. */
void created(famCtx *f, const char *disk, const std::string &path, const OnDisk &d, uint32_t flags, Outbox &out,
             const RenamesAhead *ahead) {
  flushParked(f, path, out);
  if (knownInode(f, path) != 0) forgetBelow(f, path); /* a replaced folder's sub-tree */
  learn(f, path, d.inode);
  out.push_back({vuFamCreated, path, {}});
  if (d.isDir) {
    VU_LOG(VU_LOG_DBUG, "The directory %s was created.", path.c_str());
    reconcile(f, disk, path, false, out, ahead);
  } else {
    VU_LOG(VU_LOG_DBUG, "The path %s was created.", path.c_str());
    if (!((flags & vu::fam::kCreated) && !(flags & vu::fam::kModified))) {
      VU_LOG(VU_LOG_DBUG, "Adding the path %s was modified.", path.c_str());
      out.push_back({vuFamModified, path, {}});
    }
  }
}

/* Brings the tables for the tree below `dir` in line with the disk: known
 * paths stay, parked ones found again in their place with their inode are
 * taken back, other paths are new (reported when `announce`; an older object
 * parked there is reported deleted first), and known paths not found are
 * parked. An inode number found under another name is not taken for a move:
 * the number may have passed to a new file. A path that a rename still
 * ahead in the batch makes (`ahead`) is left to that rename, with what is
 * below it: its old path is parked or still known, and the rename makes
 * the pair one move. */
struct Reconcile {
  famCtx *f;
  bool announce;
  Outbox *out;
  const RenamesAhead *ahead;
  std::unordered_set<std::string> seen;
};

bool reconcileSkips(trans_chars folder, trans_chars name, bool, ptr context) {
  const auto *r = static_cast<const Reconcile *>(context);
  if (r->ahead == nullptr || folder == nullptr || name == nullptr || *name == '\0') return false;
  const std::string path = nfc((std::string(folder) + name).c_str());
  if (!r->ahead->has(path)) return false;
  VU_LOG(VU_LOG_DBUG, "path: '%s' is left to its rename later in the batch", path.c_str());
  return true;
}

int32_t reconcileEntry(trans_chars diskPath, bool, ptr context) {
  auto *r = static_cast<Reconcile *>(context);
  famCtx *f = r->f;
  const std::string path = nfc(diskPath);
  if (path.empty()) return VXEC_OK;
  r->seen.insert(path);
  const OnDisk d = look(diskPath);
  if (d.inode == 0) return VXEC_OK;
  const vu_inode known = knownInode(f, path);
  if (known == d.inode) return VXEC_OK;
  Parked entry;
  if (known == 0 && claim(f, path, d.inode, &entry)) {
    VU_LOG(VU_LOG_DBUG, "path: '%s' is back in its place", path.c_str());
    learn(f, path, d.inode);
    return VXEC_OK;
  }
  flushParked(f, path, *r->out);
  if (known != 0) forgetBelow(f, path);
  learn(f, path, d.inode);
  if (r->announce) {
    r->out->push_back({vuFamCreated, path, {}});
    if (!d.isDir) r->out->push_back({vuFamModified, path, {}});
  }
  return VXEC_OK;
}

void reconcile(famCtx *f, const char *diskDir, const std::string &dir, bool announce, Outbox &out,
               const RenamesAhead *ahead) {
  Reconcile r{f, announce, &out, ahead, {}};
  vuFilteredFolderWalk(diskDir, VU_WALK_PRE_ORDER | VU_WALK_SKIP_TOP, reconcileSkips, reconcileEntry, &r);
  std::vector<std::pair<std::string, vu_inode>> missing;
  auto [from, to] = rangeBelow(f->pathInode, dir);
  for (auto it = from; it != to; ++it)
    if (r.seen.count(it->first) == 0) missing.emplace_back(it->first, it->second);
  for (const auto &[path, inode] : missing) park(f, path, inode, out);
}

/* Examines one entry of a batch against the disk and the tables, updates
 * them and puts what it found out. `disk` is the path as the system names
 * it, `path` its NFC form, `source` the old path when the stream paired a
 * rename into it; `renamedOn` tells that a later entry of the batch names
 * this path as its old path; `ahead`, the renames of the later entries. */
void examine(famCtx *f, const char *disk, const std::string &path, uint32_t flags, const std::string &source,
             bool renamedOn, RenamesAhead &ahead, Outbox &out) {
  const OnDisk d = look(disk);
  if (d.inode != 0)
    VU_LOG(VU_LOG_DBUG, "path: '%s' ino: %ld size: %ld", path.c_str(), static_cast<long>(d.inode), d.size);
  else
    VU_LOG(VU_LOG_DBUG, "file: '%s' is gone", path.c_str());
  const vu_inode known = knownInode(f, path);
  VU_LOG(VU_LOG_DBUG, "pathInode mapping got mInode: %ld for path: '%s'", static_cast<long>(known), path.c_str());
  const bool renamedHere = (flags & vu::fam::kRenamed) && !source.empty() && source != path;
  Parked entry;
  std::string from; /* where a claimed old path's entry stood */

  if (d.inode == 0) {
    if (renamedHere && claimSource(f, source, 0, &entry, &from)) {
      /* Renamed here and gone on since: the move happened; what became of
       * the object after it is for the next rename or the cleaner. */
      moved(f, from, path, entry.inode, out);
      park(f, path, entry.inode, out, goneFolder(f, disk, path));
      return;
    }
    if (known != 0) {
      park(f, path, known, out, goneFolder(f, disk, path));
      return;
    }
    /* A path that came and went before it was examined was never reported;
     * but a receiver that looked into a new folder meanwhile may have seen
     * it, so its end is reported. A path that was renamed on is left to the
     * entry of its new name. */
    if (renamedHere && knownInode(f, source) == 0 && look(source.c_str()).inode == 0) {
      VU_LOG(VU_LOG_DBUG, "The path %s came and went.", source.c_str());
      out.push_back({vuFamDeleted, source, {}});
    }
    if ((flags & (vu::fam::kCreated | vu::fam::kRenamed)) && !renamedOn) {
      VU_LOG(VU_LOG_DBUG, "The path %s came and went.", path.c_str());
      out.push_back({vuFamDeleted, path, {}});
    } else {
      VU_LOG(VU_LOG_DBUG, "unknown path: '%s' is gone", path.c_str());
    }
    return;
  }

  if (renamedHere && known != d.inode && claimSource(f, source, d.inode, &entry, &from)) {
    VU_LOG(VU_LOG_DBUG, "found %s", from.c_str());
    moved(f, from, path, d.inode, out);
    if (d.isDir) {
      reconcile(f, disk, path, true, out, &ahead);
    } else if (flags & (vu::fam::kCreated | vu::fam::kModified)) {
      /* Written at the new name as well, or a new file under the number. */
      out.push_back({vuFamModified, path, {}});
    }
    return;
  }

  if (known != 0 && known != d.inode && renamedOn) {
    /* Another object at a known path whose object a rename later in the
     * batch took away (the stream names a path once, at its first change:
     * the old name of the rename comes first). The object that was here is
     * the one at the rename's new path, with what is known below it; the
     * one here now is new. The move goes first, as it happened. */
    const size_t away = ahead.awayTo(disk, known);
    if (away < ahead.batch->size()) {
      const std::string to = nfc((*ahead.batch)[away].path.c_str());
      VU_LOG(VU_LOG_DBUG, "path: '%s' went on to '%s' and a new one took its place", path.c_str(), to.c_str());
      moved(f, path, to, known, out);
      ahead.applied.insert(away);
      created(f, disk, path, d, flags, out, &ahead);
      return;
    }
  }

  /* Renamed here from a name the monitor never reported (its own entry is
   * left to this one): a receiver that looked into a new folder meanwhile
   * may have seen it under that name, so its end there is reported. */
  const bool sourceCameAndWent = renamedHere && knownInode(f, source) == 0 &&
                                 parkedAs(f, source) == f->parked.end() && look(source.c_str()).inode == 0;

  if (known == d.inode) {
    if (sourceCameAndWent) {
      /* Taken in with a new folder under the name it has now. */
      VU_LOG(VU_LOG_DBUG, "The path %s came and went.", source.c_str());
      out.push_back({vuFamDeleted, source, {}});
    }
    if (renamedHere && !d.isDir) {
      /* A rename put a file here under the number known for the path. The
       * number alone does not make it the file that was known: the system
       * hands a freed number to the next new file at once, so a save through
       * a temporary right after the old file went carries the old number. */
      VU_LOG(VU_LOG_DBUG, "path: '%s' was renamed onto; its number proves nothing", path.c_str());
      out.push_back({vuFamModified, path, {}});
      return;
    }
    if (!(flags & (vu::fam::kInodeMetaMod | vu::fam::kModified | vu::fam::kOwnerChange))) {
      VU_LOG(VU_LOG_DBUG, "path: '%s' is unchanged", path.c_str());
      return;
    }
    VU_LOG(VU_LOG_DBUG, "path: '%s' got modified", path.c_str());
    if (flags & vu::fam::kCreated) {
      created(f, disk, path, d, flags, out, &ahead);
    } else if (d.isDir) {
      VU_LOG(VU_LOG_DBUG, "The directory %s was modified.", path.c_str());
    } else {
      VU_LOG(VU_LOG_DBUG, "The file %s was modified.", path.c_str());
      out.push_back({vuFamModified, path, {}});
    }
    return;
  }

  if (renamedHere && !d.isDir && knownInode(f, source) == 0 && look(source.c_str()).inode == 0) {
    /* A file written under a name that was never seen and renamed at once
     * (a save through a temporary file): the name it was made under, then
     * the move. */
    VU_LOG(VU_LOG_DBUG, "The path %s was made and renamed at once", source.c_str());
    flushParked(f, source, out);
    flushParked(f, path, out);
    learn(f, path, d.inode);
    out.push_back({vuFamCreated, source, {}});
    out.push_back({vuFamMoved, source, path});
    return;
  }

  if (known != 0 && !d.isDir && !(flags & vu::fam::kCreated)) {
    /* The same name, another file: saved by replacing it. */
    VU_LOG(VU_LOG_DBUG, "path: '%s' has a new inode: %ld", path.c_str(), static_cast<long>(d.inode));
    learn(f, path, d.inode);
    out.push_back({vuFamModified, path, {}});
    return;
  }
  if (sourceCameAndWent) {
    /* A folder: the old name's end before the new name. */
    VU_LOG(VU_LOG_DBUG, "The path %s came and went.", source.c_str());
    out.push_back({vuFamDeleted, source, {}});
  }
  VU_LOG(VU_LOG_DBUG, "path: '%s' looks new", path.c_str());
  created(f, disk, path, d, flags, out, &ahead);
}

void fseCb(famCtx *f, const std::vector<FsEvent> &batch) {
  if (vuThreadGetName() == nullptr) vuThreadSetName("fsev");
  VU_LOG(VU_LOG_DBUG, "event count: %d", static_cast<int>(batch.size()));
  std::unordered_set<std::string> sources;
  RenamesAhead ahead;
  ahead.batch = &batch;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].renamedFrom.empty()) continue;
    sources.insert(batch[i].renamedFrom);
    ahead.last[nfc(batch[i].path.c_str())] = i;
    ahead.from[batch[i].renamedFrom].push_back(i);
  }
  for (size_t i = 0; i < batch.size() && !f->quit.load(); ++i) {
    const FsEvent &ev = batch[i];
    ahead.index = i;
    /* A rename reported ahead of its entry: what is left is its path's own news. */
    const bool applied = ahead.applied.count(i) != 0;
    const uint32_t flags = applied ? ev.flags & ~vu::fam::kRenamed : ev.flags;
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
    const std::string source = ev.renamedFrom.empty() || applied ? std::string() : nfc(ev.renamedFrom.c_str());

    Outbox out;
    Turn turn;
    {
      vu::MutexLock lock(f->lock);
      examine(f, ev.path.c_str(), path, flags, source, sources.count(ev.path) != 0, ahead, out);
      if (flags & (vu::fam::kMustScanSubDirs | vu::fam::kKernelDropped | vu::fam::kUserDropped)) {
        /* Events below this folder were lost: what is there now is the news. */
        VU_LOG(VU_LOG_WARN, "events below '%s' were lost: comparing the folder with what is known", path.c_str());
        if (look(ev.path.c_str()).isDir) reconcile(f, ev.path.c_str(), path, true, out, &ahead);
        out.push_back({vuFamDropped, path, {}});
      }
      if (!out.empty()) turn.take(f->order);
    }
    send(f, out);
  }
  vu::MutexLock lock(f->lock);
  ++f->batchesDone;
}

/* Holds a reference to the monitor for the cleaner thread, also through a
 * cancellation. */
struct CleanerRef {
  famCtx *f;
  ~CleanerRef() { release(f); }
};

/* Milliseconds to the start of the next second, at least 1. */
int32_t untilNextSecond() { return static_cast<int32_t>(std::clamp<msec_t>(1000 - vuTimeMs() % 1000, 1, 1000)); }

void *cleanerMain(void *context) {
  CleanerRef ref{static_cast<famCtx *>(context)};
  famCtx *f = ref.f;
  VU_LOG(VU_LOG_INFO, "%s", "starting");
  for (;;) {
    Outbox out;
    Turn turn;
    {
      vu::MutexLock lock(f->lock);
      /* Nothing parked: nothing to do until something is, or the monitor
       * stops. Else once at the start of every second. */
      while (!f->quit.load() && f->parked.empty()) vuCondWait(f->wake, f->lock);
      if (!f->quit.load()) {
        const sec_t entered = vuTimeSec();
        while (!f->quit.load() && vuTimeSec() == entered) vuCondWaitTil(f->wake, f->lock, untilNextSecond());
      }
      if (f->quit.load()) break;
      const sec_t second = vuTimeSec();
      VU_LOG(VU_LOG_DBUG, "Running on bucket: %d at: %ld", static_cast<int>((second + 2) % 4),
             static_cast<long>(second));
      /* Due: parked two seconds ago, and every batch that had begun by then
       * examined, for a rename or a folder move that the disk ran ahead
       * with may still be in one of them. A path below a parked folder goes
       * with that folder. A path that went along with a folder above it
       * waits while that folder is still known where it was and gone from
       * there on disk: the folder's own news, however late the stream reads
       * it, takes the path along to where the folder went (or parks the
       * folder, and the path goes with it); once the news came, its own
       * clock decides, as it would have without the wait (a fresh clock
       * would let its deletion fall behind those parked after it). */
      std::vector<std::pair<std::string, Parked>> due;
      for (const auto &[path, entry] : f->parked) {
        if (entry.at + kParkSeconds > second || entry.batch > f->batchesDone || parkedAbove(f, path)) continue;
        if (entry.carrier != 0 && second < entry.at + kCarrySeconds) {
          const std::string folder = folderOf(f, path);
          if (knownInode(f, folder) == entry.carrier && look(folder.c_str()).inode != entry.carrier) {
            VU_LOG(VU_LOG_DBUG, "path: '%s' waits for the news of its folder", path.c_str());
            continue;
          }
        }
        due.emplace_back(path, entry);
      }
      std::sort(due.begin(), due.end(), [](const auto &a, const auto &b) { return a.second.seq < b.second.seq; });
      for (const auto &[path, entry] : due) {
        /* What was parked below goes first: the receiver knows it there. */
        std::vector<std::pair<std::string, Parked>> below;
        auto [from, to] = rangeBelow(f->parked, path);
        for (auto it = from; it != to; ++it) below.emplace_back(it->first, it->second);
        std::sort(below.begin(), below.end(), [](const auto &a, const auto &b) { return a.second.seq < b.second.seq; });
        for (const auto &[p, e] : below) {
          f->parked.erase(p);
          VU_LOG(VU_LOG_DBUG, "The path:%s went with its folder.", p.c_str());
          reportGone(f, p, out);
        }
        f->parked.erase(path);
        VU_LOG(VU_LOG_DBUG, "The path:%s from bucket: %d was deleted.", path.c_str(),
               static_cast<int>(entry.at % 4));
        reportGone(f, path, out);
      }
      if (!out.empty()) turn.take(f->order);
    }
    send(f, out);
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
  f->top = nfc(path);
  f->lock = vuMutexInit();
  f->order = vuMutexInit();
  f->wake = vuCondInit();
  if (f->lock == nullptr || f->order == nullptr || f->wake == nullptr) {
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

  {
    /* Registers what is there now, without events; the stream may already
     * be delivering. */
    Outbox out;
    Turn turn;
    {
      vu::MutexLock lock(f->lock);
      const std::string top = nfc(path);
      const OnDisk d = look(path);
      if (d.inode != 0) learn(f, top, d.inode);
      reconcile(f, path, top, false, out);
      if (!out.empty()) turn.take(f->order);
    }
    send(f, out);
  }
  VU_LOG(VU_LOG_DBUG, "Loaded existing directory structure '%s'.", path);
  return f;
}

vuFamCtx vuFamKillMonitor(vuFamCtx monitor) {
  famCtx *f = monitor;
  if (f == nullptr) return nullptr;
  VU_LOG(VU_LOG_INFO, "Request to kill fam thread %lx",
         static_cast<unsigned long>(f->ctid != nullptr ? vuThreadNativeId(f->ctid, nullptr) : 0));
  if (f->lock != nullptr) {
    vu::MutexLock lock(f->lock);
    f->quit.store(true);
    vuCondSignal(f->wake);
  } else {
    f->quit.store(true);
  }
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

vu::fam::FsEventStream *vu::fam::monitorStream(vuFamCtx monitor) {
  return monitor != nullptr ? monitor->stream.get() : nullptr;
}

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
    case vuFamDropped: return "dropped";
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
