/*
 * The instance's state of remote sync (a part of the engine instance,
 * kx_record.h): the push thread's requests and queued folder-information
 * posts (kx_push.h), the change notifications' queues (kx_notify.h,
 * kx_wsio.h), the pull queue and what the pulls went through (kx_pull.h),
 * and the download side (kx_download.h).
 */
#ifndef KX_INST_REMOTE_H
#define KX_INST_REMOTE_H

#include <stdint.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vu_base.h"

struct settings;

namespace kx {

struct providerCon;

/* One folder-information post the pull queued for the push thread. */
struct Migration {
  int64_t boxId = 0;
  int64_t fileNodeId = 0;
  int64_t fileId = 0;
  int64_t folderNodeId = 0;
  int64_t folderId = 0;
};

/* The file and version the download thread is bringing in, both 0 when
 * none, and the bytes its chunk fetches under way have received so far.
 * One value: the thread switches it from one download to the next while
 * the file and version lists and the host's progress read it, and a reader
 * must never take the file of one download with the version, or the bytes
 * under way, of another. So it is written and read whole, under a lock of
 * its own (a pair of 64-bit ids is no lock-free atomic here); both sides go
 * through its functions. Any thread. */
class DownloadInProgress {
 public:
  struct Ids {
    int64_t fid = 0, vid = 0;
  };
  /* The file being downloaded with the bytes its fetches under way have
   * received (never below 0). */
  struct Receiving {
    int64_t fid = 0, bytes = 0;
  };
  void set(int64_t fid, int64_t vid) {
    std::lock_guard lock(mux_);
    ids_ = {fid, vid};
  }
  void clear() { set(0, 0); }
  Ids get() const {
    std::lock_guard lock(mux_);
    return ids_;
  }
  /* A chunk fetch received `delta` more bytes, or gives back what it had
   * counted (negative) when it fails, or when the chunk it fetched is
   * joined, kept or dropped (kx_fetch.h ReceivedBytes). */
  void addReceiving(int64_t delta) {
    std::lock_guard lock(mux_);
    receiving_ += delta;
  }
  Receiving receiving() const {
    std::lock_guard lock(mux_);
    return {ids_.fid, receiving_ > 0 ? receiving_ : 0};
  }

 private:
  mutable std::mutex mux_;
  Ids ids_;
  int64_t receiving_ = 0;
};

/* One report of the pull thread to the notification thread (boxEvent,
 * kx_notify.h pushBoxEvent). */
struct BoxEvent {
  std::string uid;
  int32_t type = 0;
  int64_t value = 0;
};

struct EngineRemote {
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

  /* Change notifications (kx_notify.h, kx_wsio.h), under notifyMux: uids
   * asked for by pullRequest, the pull thread's box events, and connection
   * states handed from "ws" to "wsio". */
  std::mutex notifyMux;
  std::deque<std::string> requestQueue;
  std::deque<BoxEvent> boxQueue;
  std::deque<std::shared_ptr<providerCon>> wsioQueue;

  /* The download side (kx_download.h): the download lock (a folder id, 0
   * when none), the file and version being downloaded (one pair, with
   * the bytes under way), the request flags, and dlWake, raised under quitMux with a
   * wake of the download waiters (kx_wait.h) when queue rows change. */
  std::atomic<int64_t> downloadId{0};
  /* With the bytes the download's chunk fetches under way have received
   * so far (kx_fetch.h fetchChunk): each fetch adds its answer's bytes as
   * they come and takes them back when it ends, whatever its outcome, so
   * that a host can tell a transfer moving between two chunks that land. */
  DownloadInProgress downloading;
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
  /* The changes the pull made to folders' entries under its pull lock
   * (kx_pull.h notePulledChange), counted per folder id modulo the slots:
   * a folder run that sees its folder's count move compared stale rows.
   * Two folders sharing a slot cost no more than a spare run. */
  std::array<std::atomic<uint64_t>, 1024> pulledChanges{};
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
};

}  // namespace kx

#endif
