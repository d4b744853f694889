/*
 * The download side: the queue of versions to fetch, the "download" thread
 * that fetches them chunk by chunk into a per-object folder under the
 * engine's download folder, joins and decrypts them beside their target
 * (or into the cache) and hands each finished object to placing
 * (kx_place.h), and the download
 * lock by which the download thread, the folder threads and the pull keep
 * out of each other's way.
 *
 * The queue is the in-memory work database "dldb" with one table,
 * `dlqueue` (one row per file: the version to fetch, the folder that holds
 * the row back while a folder thread works on it, the queuing stamp and the
 * delay after a chunk fault), and `dlbackoff` (the delay of a version
 * fetched without a queue row). A chunk fault (a chunk that failed its
 * Check-Sum or size, or that the provider lacks) holds back that file alone,
 * on its own growing delay, while the other files and the provider carry
 * on. A file that keeps failing is told to the user once per file and cause
 * (warning 234 through warnFileOnce, kx_events.h), and forgotten when the
 * file arrives, so that a later fault of it is told again. The pull processor queues
 * every new version it learns of (dlQueue); the thread's periodic version
 * check queues newest versions that still lack a local copy; past versions
 * a user asked for are fetched into the cache only (checkPastVersions). A
 * download interrupted by a stop or a failure keeps its chunk folder (the
 * joined output and its record, chunks fetched ahead) and is resumed by
 * the thread's next walk of the download folder: chunks already on disk
 * are never fetched again.
 *
 * Threads: dlQueue, dlFolderReady, dlReady, dlPop and the lock functions
 * may be called from any engine thread (each call prepares its own
 * statement on the shared work database); the request list and the
 * fetching belong to the download thread. The request flags are atomic:
 * any thread raises them through requestVersionCheck /
 * requestPastVersionCheck, the download thread clears them. Every wait of
 * the thread ends when the instance quits.
 */
#ifndef KX_DOWNLOAD_H
#define KX_DOWNLOAD_H

#include <stdint.h>

#include <memory>
#include <string>

#include "kx_records.h"

struct settings;
struct boxCreds;

namespace kx {

struct Stmt;

/* The dlqueue row's status while the pull run that queued it goes on: its
 * version row may not be committed yet, so the thread leaves it until
 * dlReady. */
inline constexpr int32_t kDlAwaitingPull = 1;
/* The dlqueue row's status after a chunk fault (59: a chunk that failed its
 * Check-Sum or size; 60: a chunk the provider does not have): seconds until
 * the file's next try, doubling from the first to the last. */
inline constexpr int32_t kDlFirstDelay = 10;
inline constexpr int32_t kDlLastDelay = 640;
/* The delay that a file's fourth chunk fault in a row brings: the user is
 * then warned (234 with the fault's code and {"file": box path}), once per
 * file and cause until the file arrives (its version placed, or cached for
 * a past version). A version whose size no disk could hold is dropped with
 * 234/318 on the same terms. */
inline constexpr int32_t kDlWarnDelay = 80;
/* Seconds between two periodic version checks. */
inline constexpr int64_t kDlVersionCheckSeconds = 300;
/* The longest wait of the thread for work between two passes, and the
 * shorter one after a placing was blocked (event 237/1), so that a blocked
 * target is tried, and reported, about every second. */
inline constexpr int64_t kDlIdleWaitMs = 10000;
inline constexpr int64_t kDlBlockedRetryMs = 1000;
/* The longest wait of a file whose placing was left for later: its folder
 * held by a folder thread or the pull (the wait ends sooner when the folder
 * is released: dlFolderReady, dlFolderReleased), or its target unreadable,
 * carrying changes not yet posted or changed while it was placed (sooner
 * when a new version of it is queued). Meanwhile neither the queue nor the
 * resume walk tries it. */
inline constexpr int64_t kDlHeldFolderRetryMs = 2000;
inline constexpr int64_t kDlHeldFileRetryMs = 3000;

/* --- Download lock ------------------------------------------------------------------------------ */

/* Takes the download lock for folder `folderId`: stores the id first, then
 * reads the folder's activity row; when a folder thread works on it (state
 * bit 0x2) or the pull holds it (0x200) the lock is cleared again and false
 * returned. True also when the folder has no activity row. Placing only. */
bool setDownloadLock(settings *ctx, int64_t folderId);
/* Releases the download lock and wakes the folder threads that wait for
 * it (waitForDownloadLock). */
void clearDownloadLock(settings *ctx);
/* True while the download thread holds folder `folderId` (never for 0).
 * Folder threads and the pull wait while it is true for their folder. */
bool checkDownloadLock(settings *ctx, int64_t folderId);
/* A folder thread's wait before it reads folder `folderId`: while the
 * download thread holds the folder and the folder's activity row still has
 * the continue flag (0x2). Releasing the lock (clearDownloadLock) wakes it;
 * the activity row is looked at again every 250 ms meanwhile; it ends when
 * the instance quits. */
void waitForDownloadLock(settings *ctx, int64_t folderId);

/* --- Queue --------------------------------------------------------------------------------------- */

/* Creates the work database "dldb" with its table and runs dlCheckVersions
 * once. kxStart, before the threads start; again on a started instance it
 * only runs the check. */
void loadDlQueue(settings *ctx);

/* Queues version `versionId` of file `fileId` (one row per file: a later
 * call replaces the version, the holding folder and the stamp). The row
 * waits (kDlAwaitingPull) until dlReady with the same `stamp`: the pull
 * processor queues inside its write transaction, and a row taken before
 * the commit would find no version and be dropped. `folderId` is the
 * folder that holds the row back until dlFolderReady, or 0. The same
 * version queued again while its file waits after a chunk fault keeps its
 * delay. */
void dlQueue(settings *ctx, int64_t fileId, int64_t folderId, int64_t versionId, int64_t stamp);
/* Frees the rows held by folder `folderId`: a folder thread at its end, and
 * the pull processor once the folder is no longer active. */
void dlFolderReady(settings *ctx, int64_t folderId);
/* Folder `folderId` is no longer held by a folder thread or the pull: the
 * files whose placing waited for it are tried at once. Any thread; the
 * activity module and the pull call it when they let a folder go
 * (dlFolderReady does the same for the rows it frees). */
void dlFolderReleased(settings *ctx, int64_t folderId);
/* Sets every row queued with `stamp` and still awaiting its pull run
 * (kDlAwaitingPull) ready (status 0): the pull thread with the stamp of a
 * finished pull run. */
void dlReady(settings *ctx, int64_t stamp);
/* Removes the row of file `fileId` for `versionId`; with 0 whatever version
 * it holds. */
void dlPop(settings *ctx, int64_t fileId, int64_t versionId);
/* Queues, for every file that is neither deleted nor a folder and wants a
 * local copy, its newest version when that has a server id and no local
 * copy; a file that already has a row keeps it. */
void dlCheckVersions(settings *ctx);

/* Request flags: asks the download thread to run the version check
 * (checkVersions: a file or folder was switched to be kept locally), or to
 * look for past versions asked for into the cache (checkPastVersions), on
 * its next pass. Any thread. */
void requestVersionCheck(settings *ctx);
void requestPastVersionCheck(settings *ctx);

/* --- Requests ------------------------------------------------------------------------------------- */

/* The base query that selects a request's sixteen columns; a query that
 * builds requests appends a "where" clause to it. */
extern const char kDlReqSql[];

/* A new request from the current row of a statement on kDlReqSql, with
 * boxPath, fullPath, objPath (its folder made) and inDir derived. The
 * caller owns it and releases it with dlFree. */
dlReq *dlNew(settings *ctx, Stmt *st);
/* Releases a request (logged); NULL is ignored. Always NULL. */
dlReq *dlFree(dlReq *req);
/* Replaces the request's path in the box and its derived paths. */
void dlSetName(dlReq *req, const std::string &newName);

struct DlReqFree {
  void operator()(dlReq *req) const { dlFree(req); }
};
using DlReqPtr = std::unique_ptr<dlReq, DlReqFree>;

/* Fetches every chunk of the request's object and joins them, decrypted
 * with the box key, in number order into the joined output of its chunk
 * folder inDir (kx_fetch.h Joiner), whose record names each chunk joined.
 * A stopped download resumes there: the chunks the record names are proven
 * again against their names and never fetched again, and chunk files in
 * inDir (fetched ahead when the last run stopped) are checked against the
 * SHA-1 in their names and joined (a damaged one is fetched again). Once
 * the provider has served one chunk of the version, the next few are
 * fetched by helper threads (kx_fetch.h) while the current one is
 * decrypted, hashed and written; a few chunk buffers at most are held in
 * memory. Each chunk's bytes are written once.
 * The whole output is flushed once and linked as the placing temporary
 * beside the target (beginJoinBeside, kx_place.h; the request's
 * joinedBeside then names it for placing) when that may be written now and
 * the content is what the record promised; otherwise (and for a cacheOnly
 * request) it is linked, or copied, to objPath in the cache.
 * A content of one chunk with no chunk folder left from an earlier try is
 * joined straight into that temporary when it may be written, without a
 * chunk folder (a stopped one is fetched again); a failed try leaves
 * nothing of it.
 * 0 when the content is joined; 59 for a chunk that failed its Check-Sum or
 * size, 60 when the provider does not have a chunk: the file then waits
 * (10, 20, ... 640 s; from kDlWarnDelay on, warning 234 once per file
 * and cause) and the provider's
 * on-line state is left alone; 322 when the file was deleted meanwhile (its
 * chunk folder removed) or the box's cache folder is gone; 98 when the
 * instance quits; otherwise the code of the request (reported to the
 * provider's on-line state) or of the join. What was joined or fetched
 * before a failure stays for the next try. The thread's requests are
 * fetched by the same steps, which also tell it whether a fetch stopped for
 * want of room (a pause, not a failure; 70 here). */
int32_t dlGet(settings *ctx, dlReq *req, boxCreds *box);

/* The resume walk's actor for one entry `path` directly under the download
 * folder: a chunk folder of a version still wanted is completed, joined and
 * placed, by the same sequence as a request of the thread's batch (the box
 * record, the fetch unless the cache holds the object, placing); one no
 * longer wanted (file deleted or unsubscribed, a newer version, its
 * provider off-line, a version no disk could hold) is removed; one whose
 * file waits after a chunk fault or for its placing, names starting with
 * "." and names that are no known object are left alone. The first
 * failure's code, else 0 (also for a pause for room); the walk goes on
 * after a chunk fault (59, 60) and ends on any other failure.
 * `isFolder` tells what the walk found under that name; an entry is judged
 * by its name, files and folders alike, so the actor has no use for it.
 * The thread's walk runs the same actor with what the thread carries from
 * one request to the next (a pause for room); this entry point starts from
 * none, as the first entry of a walk does. */
int32_t dlResumeEntry(const char *path, bool isFolder, settings *ctx);

/* The body of the "download" thread. */
void dlThread(settings *ctx);

}  // namespace kx

#endif
