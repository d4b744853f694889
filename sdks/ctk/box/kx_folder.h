/*
 * The folder thread: one run compares one folder of one box, on disk, with
 * the folder's rows in the database and hands every local difference to
 * posting: new files and folders, new versions of changed files, deletions
 * and permission changes (renames are found by posting's findDelete). A
 * file whose content a version newer than its current one already has (a
 * post or a placing that stopped before its row was current) has that
 * version made current instead of posted again. A run looks only at the
 * folder's direct entries; subfolders are folders of their own in the
 * activity queue (kx_activity.h), which starts one "folder-" thread per
 * picked folder and gets the folder's row back at the end of the run,
 * released or renewed.
 *
 * Four rules shape a run:
 *  - settle: an entry changed less than kSettleSeconds ago (by the engine
 *    clock, kx_clock.h) is left for a later run; the run ends with 98 and
 *    asks to run again. A modification time in the future counts as settled.
 *  - deletion grace: in network modes other than 239 a missing entry is
 *    posted as deleted only kDeleteGraceSeconds after the first run that
 *    missed it (settings rows of section "fileDeleted": box path -> second
 *    first missed). An entry seen on disk again loses its row, so a later
 *    disappearance gets the whole grace again.
 *  - quick scan: a run queued by the full rescan first compares sizes and
 *    modification times only (hashScan); file contents are read only for
 *    new files, files whose size or date changed, and always with option
 *    104 set.
 *  - give up early: every change is posted between setting and clearing the
 *    folder lock on the folder's activity row, and each lock call answers
 *    whether the folder was marked again meanwhile (continue flag gone);
 *    then the run stops and leaves the work to a fresh run.
 *
 * Names on disk (kx_folderread.h). Entries are read with the system's
 * directory calls, not the utility library's folder walk, because the run
 * needs each entry's name as it is on disk (the walk hands out NFD forms)
 * and its lstat. Database keys are NFC: each name read from disk is mapped
 * to its NFC key, and the name on disk is kept in the record
 * (dbfs::diskPath) to act on, so a file stored with an NFD name is the same
 * entry as its NFC row on every pass. The folder itself is found on disk
 * component by component in the same way.
 *
 * Bad input is skipped with a warning line, and an existing row under its
 * key is left undecided (never taken for deleted):
 *  - names the invalid-name rule refuses (invalidFileFindRx), names that are
 *    not valid UTF-8, a second name on disk with the same NFC key;
 *  - symbolic links: never followed (lstat only), never posted; a link in
 *    place of a known entry keeps that entry as it is;
 *  - entries that vanish between listing and reading, and files whose
 *    content cannot be read;
 *  - a folder that cannot be read ends the run with the listing's code
 *    (the folder is renewed and tried again); a folder that is gone or
 *    was replaced while it was listed decides nothing.
 * Names the ignore rule matches (ignoreMatchRx) are skipped silently, also
 * leaving a row under their key undecided.
 *
 * Posting is reached through one table of functions per instance
 * (FolderPosting); until the posting module sets it, the defaults find no
 * renames and answer kPostingUnavailable for everything else, which the run
 * treats as "try later": the folder is renewed.
 */
#ifndef KX_FOLDER_H
#define KX_FOLDER_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "kx_records.h"
#include "vxec.h"

struct settings;

namespace kx {

struct folderCtx;

/* An entry is settled this long after its last modification. */
inline constexpr int64_t kSettleSeconds = 10;
/* A missing entry is posted as deleted this long after it was first missed
 * (network modes other than 239). */
inline constexpr int64_t kDeleteGraceSeconds = 30;
/* The settings section of the first-missed times. */
inline constexpr const char kFileDeletedSection[] = "fileDeleted";
/* The answer of a posting entry that is not there yet: try later. */
inline constexpr int32_t kPostingUnavailable = VXEC_FEATURE_NOT_SUPPORTED;

/* --- Comparison records ------------------------------------------------------------------------ */

/* A new record with a fresh tag (a process-wide serial for the log) and two
 * empty sides; never NULL. */
dbfs *dbfsNew();
/* Releases a record; NULL is ignored. Always NULL. */
dbfs *dbfsFree(dbfs *record);

struct DbfsFree {
  void operator()(dbfs *record) const { dbfsFree(record); }
};
using DbfsPtr = std::unique_ptr<dbfs, DbfsFree>;
using DbfsList = std::vector<DbfsPtr>;

/* --- Posting ----------------------------------------------------------------------------------- */

/* What a run hands over. Every entry runs on the folder thread with the
 * folder lock held (except findDelete and the removal inside a
 * replacement, see below), gets the table's `user`, and answers a result
 * code; 0 is success. A record's fs side is the disk entry (fs.boxPath in
 * NFC; diskPath is the entry's full path as named on disk), its db side the
 * row. */
struct FolderPosting {
  void *user = nullptr;
  /* Looks in `dels` for the deletion that the new entry `add` replaces (a
   * rename or move within the folder); when one fits, moves it out of
   * `dels` into *found. 0 also when none fits. */
  int32_t (*findDelete)(settings *ctx, void *user, const dbfs &add, DbfsList &dels, DbfsPtr *found) = nullptr;
  /* Posts the rename of `del` to the name of `add`. */
  int32_t (*postRename)(settings *ctx, void *user, dbfs &del, dbfs &add) = nullptr;
  /* Posts a new file or folder into the folder with `folderNodeId` and
   * `folderServerId`; `box` is the box's credentials (borrowed). */
  int32_t (*postFile)(settings *ctx, void *user, dbfs &add, boxCreds *box, int64_t folderNodeId,
                      int64_t folderServerId) = nullptr;
  /* Posts a new version of a changed file (fs.chkSum is set). */
  int32_t (*postVersion)(settings *ctx, void *user, dbfs &entry) = nullptr;
  /* Posts a deletion; `recurse` is false for an entry replaced by one of
   * the other kind (folder by file or file by folder), which is then
   * decided again as new. */
  int32_t (*postRemove)(settings *ctx, void *user, dbfs &entry, bool recurse) = nullptr;
  /* Posts changed permission bits (db.perms to fs.perms). */
  int32_t (*postPerm)(settings *ctx, void *user, dbfs &entry) = nullptr;
  /* Switches keeping the file locally on: the user put a file in place of
   * a row that was not kept locally. */
  int32_t (*setSubscribe)(settings *ctx, void *user, dbfs &entry) = nullptr;
  /* Asks the provider whether version `objectName` (of `size` plain bytes)
   * of a file in box `boxId` holds all its chunks: 0 when it does, 60 when
   * one is missing, another code when it cannot be told now. The default
   * answers 0. */
  int32_t (*versionWhole)(settings *ctx, void *user, int64_t boxId, const std::string &objectName,
                          int64_t size) = nullptr;
  /* Sends the chunks after the first of version `objectName`, made with
   * recipe `cipher`, from the file's content on disk (rec.fs.chkSum, the
   * version's content): a version whose other chunks never reached the
   * provider becomes whole. 0 when they are sent or handed to the upload
   * thread. The default answers 97. */
  int32_t (*completeVersion)(settings *ctx, void *user, dbfs &rec, const std::string &objectName,
                             const std::string &cipher) = nullptr;
};

/* Installs the instance's posting table; `table` (copied) NULL or an entry
 * NULL stands for the default. Set it before kxStart. */
void setFolderPosting(settings *ctx, const FolderPosting *table);

/* --- Folder locks (folder threads) -------------------------------------------------------------- */

/* Sets (`on`) or clears the folder lock of folder `folderId`'s activity row,
 * then answers whether the calling folder thread may go on: its folder's
 * row, read again when any marking happened since it was last read, still
 * has the continue flag (0x2). Refused while setting, the lock is cleared
 * again at once. A run on `folderId` itself keeps the lock set from one
 * entry to the next while the row has no pull lock (0x200, a pull waiting
 * for the folder), and lets it go when the run ends. */
bool tryFolderLock(settings *ctx, int64_t folderId, bool on);
/* True when the calling folder thread should stop: its row has neither the
 * continue flag nor a saved folder change. */
bool needWeQuit(settings *ctx);
/* The folder the calling thread runs on (files.id), 0 on a thread that is
 * not in a folder run. */
int64_t runningFolderId();
/* Asks the calling thread's folder run to run again later (the folder is
 * renewed at its end); nothing on a thread that is not in a folder run. */
void setRunAgain();
/* Asks for a pull of the box at `url` with uid `uid` (kx_pull.h queuePull)
 * once the calling thread's folder run ends, one per run and box however
 * many of its posts ask: the records a run posts come back in one pull
 * that does not wait for the run's folder lock. On a thread that is not in
 * a folder run, at once. */
void queuePullAfterRun(settings *ctx, const char *url, const char *uid);

/* --- Runs ---------------------------------------------------------------------------------------- */

/* The outcome of one run. */
struct FolderRunResult {
  int32_t rc = 0;
  bool runAgain = false;  /* an entry is still settling, or was purged */
  bool bailout = false;   /* the folder was marked again (or credentials failed while adding) */
  bool unchanged = false; /* the quick scan found nothing to do */
};

/* Steps 2 to 8 of a run on the calling thread and its connection: reads the
 * folder, optionally quick-scans it, compares, posts additions and
 * deletions. The caller owns the end of the run (renewal, clearing). */
FolderRunResult folderRun(settings *ctx, int64_t boxId, int64_t folderId, const std::string &filePart, bool doScan);

/* The quick scan of folder `folderId` alone, on the calling thread's
 * connection: 0 when every direct entry on disk matches its row by kind,
 * size and modification time (or exactly one hour off) and no row is left
 * over; 99 when something differs (a folder with subfolders always
 * differs); 98 when the instance quits; 60 when the folder is not in the
 * database or not on disk; the listing's code when it cannot be read. */
int32_t quickScan(settings *ctx, int64_t folderId);

/* The body of a "folder-" thread; `start` is its start record, owned and
 * freed by the thread. */
void folderThread(folderCtx *start);

}  // namespace kx

#endif
