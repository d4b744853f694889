/*
 * Versions, trash and restore: the operations on a box's history that the
 * user starts through the public interface or that the synchronisation
 * threads need. Every file keeps its versions in `versions`; a deleted file
 * stays in `files` with the deleted bit (the trash) until it is purged.
 *
 * The operations only set state bits, queue events and raise the instance's
 * request flags; fetching content is the download thread's work (the flags
 * checkVersions and checkPastVersions it reads, kx_download.h), which calls
 * restoreVersion back once a requested past version is in the cache. A
 * purge is recorded as a local event for the push thread (pushRequest).
 *
 * Sub-trees are selected with the database layer's exact range (kx_db.h
 * belowClause), never with LIKE: switching folder "a_b" off must leave
 * "axb" and "A_B" alone.
 *
 * Places: the cache copy of a version (getCachePath of the box uid and the
 * version's object name), its restore copy (getRestorePath of the box uid
 * and the version id) and the file in the box folder (box root, box name,
 * path in the box). Every function runs on the caller's thread and its
 * database connection; file-system failures while cleaning are logged and
 * do not stop the cleaning of the remaining items.
 */
#ifndef KX_VERSIONS_H
#define KX_VERSIONS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "kx_bits.h"
#include "kx_records.h"

struct settings;

namespace kx {

/* A version its author gave up: the provider keeps its record, but not
 * every chunk, and the protocol cannot delete it. An author's engine posts
 * each new version from its current one, so a later version of the same
 * file by the same author from the same parent means the author went back
 * and posted the content again: the earlier one was given up, usually after
 * the provider refused one of its further chunks. A version of one chunk
 * travels whole with its record and is never given up this way. A version
 * not yet confirmed by the provider (no micro time) counts as the newest.
 *
 * The SQL condition on a `versions` row named `v` (5242879: kChunkPlainSize,
 * the smallest size of two chunks). */
#define KX_VERSION_WITHDRAWN_SQL                                                                                \
  "(v.size >= 5242879 and v.microTime > 0 and exists (select 1 from versions w where w.fileId = v.fileId and " \
  "w.userId = v.userId and w.parent = v.parent and w.id != v.id and (w.microTime is null or w.microTime <= 0 " \
  "or w.microTime > v.microTime)))"

/* True when version `versionId` is one its author gave up (above). */
bool versionWithdrawn(settings *ctx, int64_t versionId);

/* Ends what was asked of the versions of file `fileId` that their author
 * gave up, for the pull once a later version arrived: a fetch, a save, a
 * restore or keeping locally lose their bits (0x1000, 0x2000, 0x200000,
 * 0x20), so the download thread no longer waits for chunks that will not
 * come. Gives the text of the warning 234/60 that tells of each request so
 * ended, the JSON object {"file": box path}; the caller queues them. */
std::vector<std::string> dropWithdrawnRequests(settings *ctx, int64_t fileId);

/* Switches keeping locally on (`isOn`) or off:
 *  - one version, when `objectName` is given: the version `objectName` of
 *    the live file `filePart` of box `boxId` gains extraState | 0x20, or
 *    loses 0x20, 0x8 and extraState (other bits, a pending fetch included,
 *    stay); switching off removes its cache and restore copies. Event 249
 *    with "<boxName>/<filePart>"; on raises checkPastVersions.
 *  - a file or folder otherwise: the live file, or every live file at and
 *    below the folder (folder rows never carry the bit), gains
 *    extraState | 0x10 or loses 0x10 and extraState. Event 232 with
 *    "<boxName>/<filePart>"; off then removes the local files below with
 *    cleanSubscribeVersions, on raises checkVersions. An empty filePart is
 *    the box's top folder. No such live entry: 0, nothing changed.
 * 0; 77 for box id 0; 64 for a missing filePart or boxName. */
int32_t setSubscribe(settings *ctx, int64_t boxId, const char *boxName, const char *filePart, bool isOn,
                     const char *objectName, int32_t extraState);

/* The folder thread's entry (FolderPosting::setSubscribe): the user put a
 * file in place of a row that was not kept locally; switches the entry
 * (entry.db.boxPath) on. `user` is unused. setSubscribe's code. */
int32_t setSubscribeEntry(settings *ctx, void *user, dbfs &entry);

/* The body of kxSetLocalOn: setSubscribe of `filePart` in the box with
 * `uid`. 48 for an unknown uid (getBoxInfoFromUid's codes), otherwise
 * setSubscribe's. */
int32_t setLocalOn(settings *ctx, const char *uid, const char *filePart, bool localOn);

/* The body of kxGetPastVersion: `action` 0 switches version `versionId`
 * off, 243 on for saving elsewhere (extra state 0x3000), 248 on for opening
 * (0x1000). 77 for another action; 60 (logged "version not found") for an
 * id not in the database, or whose file is deleted or a folder, and for
 * switching on a version its author gave up (the error JSON {"file": box
 * path}; nothing changed); otherwise setSubscribe's code. */
int32_t getPastVersion(settings *ctx, int64_t versionId, int32_t action);

/* Requests a past version (extraState 0x1000 to open, 0x2000 to save
 * elsewhere; `id` a version id) or the undelete of a file from the trash
 * (extraState exactly 0x200000; `id` a file id, whose newest version not
 * given up by its author is requested): the version gains extraState |
 * 0x1020 and checkPastVersions is raised. 77 for id 0; 60 for a version its
 * author gave up (the error JSON {"file": box path}; nothing changed); for
 * an undelete 324 when a live file holds the path (warning event 234/324
 * and the error JSON {"file": box path}; nothing changed) and 60 when the
 * file has no such version. 0 otherwise. */
int32_t recoverVersion(settings *ctx, int64_t id, int32_t extraState);

/* Places the fetched past version `versionId` of box `boxId`, whose cache
 * copy is in place; the download thread's call. `vState` is the version's
 * state:
 *  - with 0x200000 (undelete): the cache copy is moved to the file's path
 *    in the box folder (its folders made, 0755) and event 236 queued; when
 *    a live file took the path meanwhile, warning 234/324 instead and the
 *    cache copy is dropped (0);
 *  - otherwise the cache copy is copied to the restore path (getRestorePath
 *    with the file name) and event 243 (with 0x2000) or 248 queued, the
 *    version id as number and the restore path as text.
 * 0; 64 for a missing id or a version without file or object name; the
 * credentials' code; 69 when the cache copy is no file; the move's or the
 * copy's code (a failed move drops the cache copy). A failure's reason is
 * left in the thread's error text, not logged: the caller decides. */
int32_t restoreVersion(settings *ctx, int64_t boxId, int64_t versionId, int32_t vState);

/* Requests the removal of the past versions of the locally kept file
 * `filePart` of box `boxId` that has more than one version: files.state
 * gains 0x400000 and its folder is queued for the folder threads, which
 * carry the request out. 0, also when there is nothing to do; 64 for box id
 * 0 or no path; 60 when no live file has the path; 327 for a folder. */
int32_t zapPast(settings *ctx, int64_t boxId, const char *filePart);

/* The body of kxZapPast: zapPast in the box with `uid`; getBoxInfoFromUid's
 * code for an unknown uid. */
int32_t zapPastOf(settings *ctx, const char *uid, const char *filePart);

/* Purges file `fileId` of box `uid` from the trash: records local event 8
 * (file purged) by the local user for the push thread, queues event 231
 * with the file's perms and "<boxName>/<path>", raises pushRequest. 0; 64
 * without uid; the credentials' code; 206 when the local user's role lacks
 * the delete-files bit (0x20; nothing recorded); 60 for an unknown file. */
int32_t serverDelete(settings *ctx, const char *uid, int64_t fileId);

/* Drops local copies of file `fileId` of box `boxId` that are no longer
 * kept: with `objectName` (the version to keep), the file's other versions
 * that are not subscribed lose 0x100008 and their cache and restore copies
 * go; without it, all its versions lose 0x100028, their cache and restore
 * copies go and, unless `keepFs`, the file in the box folder is deleted
 * (event 232). For the folder scan, the posting, the pull and the download
 * when a file's current version changes or the file goes. */
void cleanFileVersions(settings *ctx, int64_t boxId, int64_t fileId, const char *objectName, bool keepFs);

/* Everything at and below `filePart` of box `boxId` (empty: the whole box)
 * is no longer kept locally: the versions lose 0x100028, the files in the
 * box folder are deleted (event 232 each) and the cache and restore copies
 * of their versions removed. Always 0. */
int32_t cleanSubscribeVersions(settings *ctx, int64_t boxId, const char *filePart);

}  // namespace kx

#endif
