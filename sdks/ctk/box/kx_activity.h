/*
 * The activity work queue: the folders that may differ from the database,
 * and the "activity" thread that hands them to folder threads.
 *
 * Whoever learns that a folder may have changed (the folder monitor, the
 * periodic rescan, the pull, a folder thread that posted something) marks it
 * due with setActivity. The activity thread picks due folders, foreground
 * (marked because of a change) before background (queued by a full rescan),
 * each in the order of its last marking; a folder changed less than 10 s ago
 * is left to settle, and no two folders of one branch of a box (a folder and
 * any ancestor or descendant of it) run at the same time. Each picked folder
 * gets one "folder-<id>" thread (kx_folder.h), up to a limit that grows by
 * one per 1,000 queued folders between 2 and the configured maximum
 * (option 105, clamped to 1..50).
 *
 * The queue is the in-memory database "actdb" (tables `activity` and
 * `current`), shared by every engine thread. A marking and its sub-tree
 * update run under the instance's activityMux, so they are one step; the
 * SQL function stamp() gives every marking a later order than all before it.
 * The same rows carry the folder lock (0x100) and the pull lock (0x200), by
 * which folder threads, the pull and the download keep out of each other's
 * way, and the continue flag (0x2), whose loss tells a running folder thread
 * that its folder was marked again and it should give up.
 *
 * Every time here is the engine clock (kx_clock.h engineNowSec), so a test
 * moves time by setting that clock; moving it wakes the activity thread.
 */
#ifndef KX_ACTIVITY_H
#define KX_ACTIVITY_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "kx_bits.h" /* the marking flags kAct* */
#include "vu_base.h"

struct settings;
struct boxCreds;

namespace kx {

/* A folder waits this long after its last change before it is picked. */
inline constexpr int64_t kActQuietSeconds = 10;

/* The start record of a folder thread. The activity thread makes it and
 * hands it to folderThread (kx_folder.h), which owns and frees it. The
 * launcher around folderThread does the bookkeeping after it returns: it
 * counts the thread down (folderCnt) and marks it done for the join, so
 * folderThread itself does neither. */
struct folderCtx {
  settings *ctx = nullptr;
  int64_t boxId = 0;
  int64_t folderId = 0;
  std::string filePart; /* the folder's path in the box, "" for the box root */
  bool doScan = false;  /* try the quick scan first (queued by a full rescan) */
  /* The thread's handle (a serial number), written by the activity thread
   * before the thread starts: never 0 in a record the thread gets. */
  std::atomic<uint64_t> tid{0};
};

/* A picked folder (the started item). */
struct act {
  int64_t id = 0; /* the folder's files.id */
  int64_t timeStamp = 0;
  bool folderChange = false;
  int32_t background = 0;
  int64_t orderStamp = 0;
  int32_t state = 0;
  int64_t boxId = 0;
  std::string filePart;
};

/* --- Markings (any engine thread) ---------------------------------------------------------- */

/* Marks folder `fileId` of box `boxId` (path `filePart` in the box, NULL or
 * "" for the box root, server id `serverId`) due, with the marking flags
 * above. A folder change (0x4) also moves every queued folder below it to
 * the back of the foreground queue, applying their saved flags. */
void setActivity(settings *ctx, int64_t fileId, int64_t boxId, const char *filePart, int64_t serverId, int32_t state);
/* setActivity for the live folder `filePart` of box `boxId`, looked up on
 * the caller's connection; an unknown folder is ignored. */
void setFolderActivity(settings *ctx, int64_t boxId, const char *filePart, int32_t state);
/* Drops every queued and running entry of box `boxId`. */
void clearBoxActivities(settings *ctx, int64_t boxId);
/* True when a folder thread works on folder `folderId` now. */
bool activeFolder(settings *ctx, int64_t folderId);
/* Wakes the activity thread to look at the queue again, for a change it
 * cannot see otherwise (a pull lock cleared, the box root back, a request to
 * post root folders raised as a flag): the caller makes the change first.
 * Markings wake it themselves. Any thread. */
void activityChanged(settings *ctx);
/* Marks folder `fileId` again with the saved flags of its row (0x2, 0x4);
 * nothing when it has no row. */
void renewActivity(settings *ctx, int64_t fileId);
/* The end of a folder thread's run on `fileId` (box `boxId`, path
 * `filePart`): the row goes when nothing marked it meanwhile and no pull
 * holds the folder, else it becomes pickable again (a pull's row once the
 * pull clears its lock). */
void clearActivity(settings *ctx, int64_t fileId, int64_t boxId, const char *filePart);
/* Queues every live folder of every usable box as background work (the
 * full rescan's load), on the caller's connection; folders already queued
 * keep their rows. */
void loadActivities(settings *ctx);
/* The same for one box: a rescan after the folder monitor lost events. */
void loadBoxActivities(settings *ctx, int64_t boxId);

/* --- The activity thread's own steps (exposed for tests) ----------------------------------- */

/* Creates the queue's tables, indexes and the stamp() function on the
 * instance's actdb; kxStart, before any engine thread runs. */
void createActivies(settings *ctx);
/* The next folder to start: the first foreground row quiet for 10 s, else
 * the first background row, of the rows outside every running branch; false
 * when none. */
bool popActivity(settings *ctx, act *item);
/* Marks the picked row started; false when it was marked again since the
 * pick (the next round picks again). */
bool startActivity(settings *ctx, const act &item);
/* Records the started folder as running (table `current`). */
void registerActivity(settings *ctx, const act &item);
/* The folder-thread limit for a configured maximum and a queue length:
 * count / 1000 raised to the minimum (2, or 1 when the maximum is 1) and
 * capped at the maximum, the maximum clamped to 1..50. */
int32_t folderThreadLimit(int64_t configuredMax, int64_t queued);

/* --- Box root folders ------------------------------------------------------------------------ */

struct dbfs;

/* Posts the root folder `folder` of a box (box id, name, provider URL, disk
 * path the box name, folder bits) with the box's credentials; on success
 * folder.id is the folder's new files.id. Set by the posting module; until
 * then root folders wait (the posting round backs off). */
using RootFolderPoster = int32_t (*)(settings *ctx, dbfs &folder, boxCreds *box);
void setRootFolderPoster(settings *ctx, RootFolderPoster poster);

/* One posting round of box root folders: every box on the provider that
 * has no file row yet gets its folder made under the box root (when the
 * root is there) and posted; skipped while its provider is off-line. *due
 * becomes the second of the next round: 180 s after a success, else after
 * *backoff (1 s at first, doubled after each failure up to 64 s). */
void postBoxFolders(settings *ctx, sec_t *due, sec_t *backoff);

/* --- Folder threads -------------------------------------------------------------------------- */

/* Joins the folder threads that marked themselves done (waiting up to 5 s
 * for each) and answers how many are still registered. */
int64_t finalizeFolderThreads(settings *ctx);
/* kxStop, after quit: waits up to 5 s in all for the running folder threads
 * to end and leaves the rest (they hold the instance alive); answers how
 * many were left. */
int64_t stopFolderThreads(settings *ctx);

/* Body of the thread "activity". */
void activityThread(settings *ctx);

}  // namespace kx

#endif
