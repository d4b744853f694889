/*
 * The folder monitor's change stream on Linux: the changed paths of one folder
 * tree, reported in batches, built on inotify.
 *
 * inotify watches single folders and names every event by watch and entry
 * name; the monitor wants what a tree-wide change stream gives: every path
 * below the root that changed during a short span, with flags that say what
 * happened to it. FsEventStream bridges the two:
 *  - it keeps one watch per folder of the tree. A folder that is created or
 *    moved in gets a watch and is scanned for sub-folders, which get theirs;
 *    a folder renamed inside the tree keeps its sub-tree's watches under the
 *    new paths (one renamed before its creation was read, and so never
 *    watched, gets them at its new path); a folder moved out, or removed,
 *    loses them.
 *  - events are collected for `latency` after the first one and then handed
 *    over as one batch, one entry per path with the flags of all its events
 *    OR-ed, in the order the paths first changed.
 *  - the two halves of a rename inside the tree are paired by inotify's
 *    cookie: they always land in the same batch, the old path's entry before
 *    the new path's, and the new path's entry names the old path. When a
 *    folder is renamed, the batch's earlier entries below its old name move
 *    to its new name, after the folder's entry (but for old halves of renames
 *    out of the folder, which stay for their new halves).
 *  - a full kernel queue or a refused watch (the per-user watch limit) is
 *    logged at level 1 and reported as an entry with the drop flags, never
 *    passed over in silence.
 *
 * Paths are absolute, as named on disk (bytes, no normalisation), without a
 * final "/". Entries found while a new folder is scanned are not reported:
 * the receiver of a created folder walks it itself.
 *
 * Threads: a reader thread drains inotify and builds the batches; a delivery
 * thread calls the callback with one batch at a time, in order. stop() wakes
 * and joins both, so no callback runs once it has returned; it must not be
 * called from the callback.
 */
#ifndef VU_FAM_LINUX_H
#define VU_FAM_LINUX_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vu::fam {

/* What happened to a path; the bit values of the change streams the monitor
 * was designed for, so its log words keep their meaning. */
enum FsEventFlag : uint32_t {
  kMustScanSubDirs = 0x1, /* changes below this folder may have been lost */
  kUserDropped = 0x2,     /* a watch was refused: changes below are not seen */
  kKernelDropped = 0x4,   /* the kernel's event queue overflowed */
  kEventIdsWrapped = 0x8,
  kHistoryDone = 0x10,
  kRootChanged = 0x20, /* the watched folder itself was removed or moved */
  kMounted = 0x40,
  kUnmounted = 0x80, /* the file system under the folder was unmounted */
  kCreated = 0x100,
  kRemoved = 0x200,
  kInodeMetaMod = 0x400, /* permissions, owner, times, link count */
  kRenamed = 0x800,      /* old or new path of a rename, or moved in or out */
  kModified = 0x1000,    /* contents written */
  kFinderInfoMod = 0x2000,
  kOwnerChange = 0x4000,
  kXattrMod = 0x8000,
  kIsFile = 0x10000,
  kIsDir = 0x20000,
  kIsSymlink = 0x40000,
  kOwnEvent = 0x80000,
};

/* One changed path of a batch. */
struct FsEvent {
  std::string path;        /* absolute, as on disk */
  uint32_t flags = 0;      /* FsEventFlag bits of all its events in the batch */
  uint64_t id = 0;         /* increasing number of its last event */
  std::string renamedFrom; /* the old path when a rename inside the tree made
                              this path, else empty */
};

class FsEventStream {
 public:
  using Callback = std::function<void(const std::vector<FsEvent> &batch)>;

  /* Opens an inotify instance for the tree at `root` (a final "/" is cut).
   * Nothing is watched before start(). nullptr with a reason in *error when
   * the system refuses. */
  static std::unique_ptr<FsEventStream> create(std::string_view root, std::chrono::milliseconds latency,
                                               Callback callback, std::string *error);
  ~FsEventStream(); /* stops */
  FsEventStream(const FsEventStream &) = delete;
  FsEventStream &operator=(const FsEventStream &) = delete;

  /* Watches the tree and starts the threads. False with a reason when the
   * root cannot be watched; folders below it that cannot be watched are
   * reported with the drop flags instead. */
  bool start(std::string *error);
  /* Wakes and joins the threads; batches not yet delivered are dropped.
   * Idempotent. */
  void stop();

  /* For tests: while paused, the reader reads no events; the kernel queues
   * them, and they are read all at once when the pause ends, as on a machine
   * too loaded to keep up. Returns once the reader has taken up the change
   * (at once before start()). Batches begun before are still handed over. */
  void pauseReading(bool paused);
  /* Number of folders watched now (for tests and diagnostics). */
  size_t watchCount() const;
  /* Number of batches begun so far: a batch begins with its first event and
   * is the n-th callback. A receiver that has finished the callback of batch
   * n has seen every event read before batchesBegun() returned n. */
  uint64_t batchesBegun() const;

 private:
  struct Impl;
  explicit FsEventStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vu::fam

#endif
