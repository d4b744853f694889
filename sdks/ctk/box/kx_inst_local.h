/*
 * The instance's state of local sync (a part of the engine instance,
 * kx_record.h): the folder threads' posting table (kx_folder.h), posting
 * and the upload thread (kx_upload.h), the activity work queue and its
 * folder threads (kx_activity.h), and the folder monitor with its events
 * for the "fam" thread (kx_fam.h).
 */
#ifndef KX_INST_LOCAL_H
#define KX_INST_LOCAL_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fam/vu_fam.h"
#include "kx_inst_threads.h" /* NamedThread::Done */

struct settings;
struct boxCreds;

namespace kx {

struct FolderPosting;
struct folderCtx;
struct dbfs;

/* One folder thread (kx_activity.cc): its handle, the wrapper's finish
 * signal and the flag raised once its work is over. */
struct FolderThread {
  std::thread thread;
  std::shared_ptr<NamedThread::Done> done = std::make_shared<NamedThread::Done>();
  bool running = true;
};

/* Owns one folder-monitor event. */
struct FamEventFree {
  void operator()(vuFamEvent *ev) const { vuFamEventFree(ev); }
};
using FamEventPtr = std::unique_ptr<vuFamEvent, FamEventFree>;

struct EngineLocal {
  /* The folder threads' posting table (kx_folder.h); NULL: the defaults.
   * Set before kxStart, read by folder threads. */
  std::shared_ptr<FolderPosting> folderPosting;
  /* Posting and the "upload" thread (kx_upload.h): the files whose new
   * version a folder thread is posting (under uploadsMux); the file whose
   * chunks the upload thread posts (0: none); the request to walk the
   * upload folder (set by any thread, cleared by the upload thread, which
   * waits for it as Waiter::upload); uploadDirMux, held by the upload
   * thread while it works in one upload folder, keeps that folder from
   * being replaced. Under uploadsMux too, by file id: the bytes the chunk
   * posts under way of each file have sent so far (kx_post.h SendingMeter),
   * each post adding them as they go and taking them back when its chunk
   * goes as taken or the post failed. */
  std::mutex uploadsMux;
  std::set<int64_t> uploads;
  std::map<int64_t, int64_t> uploadSending;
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
  /* The identity (device, inode) of the folder on disk whose entries the
   * rows of folder row `id` were last compared with, by row id, under
   * folderIdMux (kx_folder.cc). A folder found under a known name with
   * another identity is another folder. Kept for the instance's life: a
   * start compares every folder anew. */
  std::mutex folderIdMux;
  std::map<int64_t, std::pair<uint64_t, uint64_t>> folderIds;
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
};

}  // namespace kx

#endif
