/*
 * Posting local changes, and the "upload" thread. A folder thread
 * (kx_folder.h) decides what changed on disk; the functions here turn each
 * decision into box-endpoint requests (kx_post.h) and rows of the local
 * database: a new file or folder record, a new version of a changed file,
 * the deletion of a file or of a folder with everything below it, and a
 * permission change. They fill the folder thread's posting table, which
 * installPosting sets on every instance at creation, together with the
 * poster of box root folders (kx_activity.h).
 *
 * A new version is prepared (kx_postfolder.h) in a post folder of its own,
 * <postDir>/<file id>:
 *   "file"        a copy of the box file, taken once; the version's cache
 *                 copy after posting (the user's file is only ever read);
 *   <SHA-1>       an empty marker named by the copy's checksum: the content
 *                 the folder was prepared for;
 *   "cipher"      the version's recipe ("cbc-aes-256|<IV>");
 *   <n>_<SHA-1>   the encrypted chunks (kx_files.h);
 *   "done"        preparation complete;
 *   "objectName"  the provider's name of the version, once it was posted.
 * A repeated post of unchanged content reuses a complete preparation. The
 * markers are written unsynced; the folder is synced once before the
 * version request leaves (with the recipe) and "objectName" once the answer
 * is in, the two points a crash must find on disk. The version is posted
 * with its first chunk; the others follow one by one, each removed once the
 * provider took it. A version of one chunk is whole with its request: its
 * answer gets no "objectName" (nor a flush); the row is committed and the
 * folder, "sending" with it, removed. When they cannot all be sent, the
 * folder moves whole (one rename) to <upDir>/<file id>, and the upload
 * thread sends what is left: at once when asked, after a temporary failure
 * every 360 s, and at every start (kxStart hands folders left in postDir
 * over). A folder without "objectName" was never posted and is dropped;
 * the next comparison posts the change again. A waiting version whose
 * chunks the provider refuses for good is taken back locally (its row goes
 * and the file's previous version is current again), so the next comparison
 * posts a fresh version: the provider is never left with a current version
 * that misses chunks.
 *
 * A user who may not write in a box never reaches the provider: the change
 * is answered with warning 234/314 and, for a deletion, undone on disk.
 *
 * Threads: postFile, postVersion, postRemove and postPerm run on folder
 * threads inside their folder lock (postFile also on the activity thread
 * for box roots); the upload thread works alone in upDir.
 */
#ifndef KX_UPLOAD_H
#define KX_UPLOAD_H

#include <stdint.h>

#include <set>
#include <string>

#include "kx_bits.h"
#include "kx_records.h"
#include "vu_base.h"

struct settings;

namespace kx {

/* A temporary failure of the upload thread is retried this much later. */
inline constexpr sec_t kUploadRetrySeconds = 360;

/* Row values written by posting: files.state of a new folder and of a new
 * file, versions.state of a new version and the bits a version posted again
 * (a row already there) gains. */
inline constexpr int64_t kNewFolderState = kFileOwn | kFileFromUs;
inline constexpr int64_t kNewFileState = kFileOwn | kFileFromUs | kFileOriginated | kFileSubscribed;
inline constexpr int64_t kNewVersionState = kVersionOwn | kVersionFromUs | kVersionOriginated | kVersionDownloaded;
inline constexpr int64_t kVersionAgainState = kVersionOwn | kVersionDownloaded;

/* Posts the new file or folder `record` (its disk side) into the folder with
 * `folderNodeId` / `folderServerId`, with the credentials `box` (borrowed),
 * and inserts its row (serverId -1; record.id becomes the row's id). 0, also
 * for a box the user may not write in (warning 234/314, nothing posted); 98
 * when the entry is gone from disk or the row cannot be read back; the
 * request's code. */
int32_t postFile(settings *ctx, dbfs &record, boxCreds *box, int64_t folderNodeId, int64_t folderServerId);

/* Prepares and posts a new version of the changed file `record`
 * (record.fs.chkSum is the content the comparison saw), makes it current and
 * its copy the cache copy, then sends the remaining chunks; what cannot be
 * sent moves to the upload thread. 0 (also for a read-only box: 234/314);
 * 64 when the file was never posted (no node id); 99 when the box cannot be
 * loaded; 60 when the file is gone; 98 when its content changed since the
 * comparison (nothing posted, the next pass takes it) or the engine quits;
 * the copy's, the chunking's or the request's code. The box file is only
 * read. */
int32_t postVersion(settings *ctx, dbfs &record);

/* Posts the deletion of `record` (its database side); for a folder, when
 * not `isRecursing`, first every live row below it, deepest first. The row
 * then carries the deleted bit (PermDeleted) and event 231 is queued. In a
 * read-only box nothing is posted: 314 once (not while recursing), a folder
 * is made again on disk and a file is no longer kept locally. 0; 98 for an
 * entry never posted; 335 when the provider refuses to delete a folder that
 * is not empty (the folder comes back on disk, warning 234/335); the
 * request's code. */
int32_t postRemove(settings *ctx, dbfs &record, bool isRecursing);

/* Posts the permission change of `record` (db.perms to fs.perms) and stores
 * the disk bits. 0 (also for a read-only box, nothing posted); 64 when never
 * posted; 99 when the box cannot be loaded; the request's code. */
int32_t postPerm(settings *ctx, dbfs &record);

/* Moves the post folder of file `fileId` whole into the upload folder and
 * asks the upload thread to walk it. An older folder of the same file still
 * waiting there is superseded and removed first. 0, or the move's code (the
 * post folder then stays where it is). */
int32_t transferUpload(settings *ctx, int64_t fileId);

/* The marker in a post folder (postDir "/" file id) of a version request
 * that left without an answer yet: while it is there the provider may hold
 * the version. Once a pull of the box has gone through, the next comparison
 * of the file settles it from there (postVersion), whether or not the file
 * changed since. */
inline constexpr char kSendingMarker[] = "sending";

/* The one empty file in postDir that a post folder's empty markers (the
 * content marker, "done") are further names of; not a version's folder. */
inline constexpr char kEmptyMarkerName[] = "empty";

/* The file id a post or upload folder is named by (decimal digits, above
 * 0); 0 for any other name. */
int64_t folderFileId(const std::string &name);

/* True while the post folder of file `fileId` holds kSendingMarker. */
bool answerPending(settings *ctx, int64_t fileId);

/* The ids of the files whose post folder holds kSendingMarker (one listing
 * of postDir). */
std::set<int64_t> unansweredPosts(settings *ctx);

/* A pull of box `boxId` went through to the provider's last record, so
 * whether a version request without an answer was taken shows in the
 * database: the folder of each of the box's files with such a post folder
 * is marked due, and its comparison settles the folder (also when the file
 * is unchanged since: a newer version placed over it, or a rename). The
 * post folder of a file that is gone (deleted, its row dropped) is removed:
 * nothing is left to settle. The pull thread calls it on its connection. */
void revisitUnansweredPosts(settings *ctx, int64_t boxId);

/* Version `cipher` (its recipe) of file `fileId` came down whole from the
 * provider: a post folder still waiting for the answer of that very
 * version is settled by it and removed. The caller holds the download lock
 * of the file's folder, so no folder thread posts from it meanwhile. */
void versionArrived(settings *ctx, int64_t fileId, const std::string &cipher);

/* Asks the upload thread to walk the upload folder now. */
void requestUpload(settings *ctx);

/* One walk of the upload folder on the calling thread: each numbered folder
 * is posted (upLst) or dropped. *uploading is set when a transfer was
 * counted up for the walk (the caller counts it down); *retry becomes the
 * second of the next walk after a temporary failure. */
void walkUploads(settings *ctx, bool *uploading, sec_t *retry);

/* At start, after the post folders were handed to the upload folder and
 * before any thread: a version the provider took (its folder holds
 * "objectName") whose row a stop lost before it was made current is
 * recorded, current, when the box file still holds the content the folder
 * was prepared for, and the folder is left as a post that ran on would
 * leave it (copy in the cache, first chunk gone), so that only the
 * remaining chunks are sent and the same content is not posted again. */
void recoverAcceptedPosts(settings *ctx);

/* Body of the thread "upload", started and joined by kxStart/kxStop: walks
 * the upload folder at its start, after each requestUpload and once a retry
 * is due on the engine clock, and sleeps on the upload channel (kx_wait.h) in
 * between. */
void ulThread(settings *ctx);

/* Installs posting on the instance: the folder threads' posting table
 * (kx_folder.h, with the rename and local-availability entries of
 * kx_rename.h and kx_versions.h) and the box root folder poster
 * (kx_activity.h). kxNewInstance calls it. */
void installPosting(settings *ctx);

}  // namespace kx

#endif
