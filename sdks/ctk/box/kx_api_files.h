/*
 * The engine's public interface for the files of a box: the current tree and
 * the trash as lists of file entries, the versions of a file as a list of
 * version entries, their field readers, and the requests that change what is
 * kept locally, bring past versions back, restore or purge trashed files and
 * drop old versions. The lists are read straight from the database on the
 * caller's thread; the requests hand their work to the versions module
 * (kx_versions.h), whose codes they return.
 *
 * Conventions (as for the whole interface): the instance passes the handle
 * rule first (64 missing, 77 invalid) and its code is returned unchanged;
 * empty texts count as absent. A list is handed out only on success, also
 * when it is empty; the caller releases it with vuListFree, which releases
 * its entries (never kxFree an entry). The field readers put their code into
 * the optional `status`: the handle's code (64 NULL, 77 not an entry of that
 * kind) or 77 for a field of another record, with NULL or -1; otherwise 0.
 * Texts they return are borrowed from the entry and live as long as it.
 *
 * Paths given by the caller select exactly what they name: "%", "_" and
 * quotes in a box name or path are ordinary characters.
 */
#ifndef KX_API_FILES_H
#define KX_API_FILES_H

#include <stdbool.h>
#include <stdint.h>

typedef struct settings *kxbCtx; /* as in kx_api_instance.h */
#include "kxb_fields.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct List *vuList;
typedef struct fileEntry fileEntry;
typedef struct versionEntry versionEntry;

/* The live files and folders of one box (`uid`) or of every box (NULL),
 * at or below `filePart` (NULL: from each box's top). `flags`: the
 * FileQueryFlag bits in the low nibble (1 folders only, 2 the whole subtree
 * instead of the direct children, 4 `filePart` starts with the box name,
 * 8 folders before files at each level of a flat list), and FileStatus bits
 * above that select files by status (any of them; none that can occur
 * now: an empty list). The folder itself is not listed; a recursive list of
 * a whole box begins with the box's root entry. Every folder stands directly
 * before its contents; names sort without regard to ASCII case, the bytes
 * deciding between names equal but for case. Paths select case-sensitively.
 * Boxes being removed and trashed files are never listed. 0 and the list in
 * *outList (possibly empty); 64 without outList. */
int32_t kxFileList(kxbCtx instance, const char *uid, const char *filePart, uint32_t flags, vuList *outList);

/* The trashed files of box `uid` that have a deletion event, by path: each
 * with its newest version's size, time and id and the deletion time
 * (deleteTime); status 0, no dates. 0 and the list; 64 without uid or
 * oFileList. */
int32_t kxTrashList(kxbCtx instance, const char *uid, vuList *oFileList);

/* Text fields of a file entry: 601 box name, 602 box uid, 603 path in the
 * box, 609 local and 610 UTC modification date ("%Y-%m-%d %H:%M:%S", NULL
 * without a date), 612 box path (box name, "/" and path), 613 file name. */
const char *kxFileStr(const fileEntry *entry, kxbFileField field, int32_t *status);
/* Number fields of a file entry: 604 size, 605 perms (FilePerm), 606
 * version time and 607 deletion time (µs), 608 file id, 611 status
 * (FileStatus), 614 version id. */
int64_t kxFileNum(const fileEntry *entry, kxbFileField field, int32_t *status);

/* The download under way: its file id (0 when none) into `fileId`, and
 * into `bytes` what its chunk fetches have received of the chunks that are
 * not yet joined nor kept in its folder (a chunk's bytes leave this count
 * when it is joined or kept, or when its fetch fails or it is refused, 0
 * when none is left). With the chunks the download's
 * folder holds it tells how far a download has come while its chunks are
 * still on their way. 0, or 64 without fileId or bytes. */
int32_t kxDownloadReceiving(kxbCtx instance, int64_t *fileId, int64_t *bytes);

/* What the chunk posts of file `fileId`'s upload have sent of the chunks
 * still in its folder, into `bytes` (0 when none is under way; a post's
 * bytes leave this count in the step that removes its chunk as taken, or
 * when the post failed). With the chunks the upload's folder still holds
 * it tells how far an upload has come while a chunk is on its way. 0, or
 * 64 without bytes. */
int32_t kxUploadSending(kxbCtx instance, int64_t fileId, int64_t *bytes);

/* Keeps `filePart` (NULL: the whole box) of box `uid` locally, or stops
 * keeping it and removes the local copies. 326 for a uid that is not 32
 * characters, 48 for no such box; otherwise the switch's code (0 also when
 * no live entry has the path). */
int32_t kxSetLocalOn(kxbCtx instance, const char *uid, const char *filePart, bool localOn);

/* Makes past version `versionId` available locally: `action` 248
 * (EventOpenReq) fetches it for opening, 243 (EventSaveTo) for saving
 * elsewhere, 0 drops its local copy. 77 for another action, 60 for a
 * version not in the database. */
int32_t kxGetPastVersion(kxbCtx instance, int64_t versionId, int32_t action);

/* Requests the restore of trashed file `fileId` (its newest version) into
 * its place in the box. 77 for id 0; 324 when a live file holds the path
 * (nothing changed; the error JSON names it); 60 when it has no version. */
int32_t kxRestoreFile(kxbCtx instance, int64_t fileId);

/* Requests past version `versionId` back: as a copy saved elsewhere with
 * `doSaveAs`, else for opening. 77 for id 0. */
int32_t kxRecoverVersion(kxbCtx instance, int64_t versionId, bool doSaveAs);

/* Deletes trashed file `fileId` of box `uid` on the provider for good (a
 * local event the push thread posts). 64 without uid; 48 for an unknown
 * box; 206 without the delete-files right; 60 for an unknown file. */
int32_t kxPurgeFile(kxbCtx instance, const char *uid, int64_t fileId);

/* Requests the removal of the past versions of the locally kept file
 * `filePart` of box `uid`. 64 without uid or filePart; 326/48 as
 * kxSetLocalOn; 60 for no live file there, 327 for a folder; 0 also when
 * there is nothing to remove. */
int32_t kxZapPast(kxbCtx instance, const char *uid, const char *filePart);

/* The versions of file `fileId` (0: of every file), newest first. `flags`
 * (VersionState bits) selects versions having any of those states; with no
 * flags the versions of the file are numbered 1, 2, ... in time order
 * (`version`, and `parentVersion` for the version they replaced), with a
 * filter the numbers are 0. 0 and the list; 64 without oVersionList, for
 * fileId and flags both 0, and for fileId 0 with no known flag bit. */
int32_t kxVersionList(kxbCtx instance, int64_t fileId, uint32_t flags, vuList *oVersionList);

/* Text fields of a version entry: 701 author's address, 705 the parent
 * version's object name, 706 UTC and 707 local modification date. */
const char *kxVersionStr(const versionEntry *entry, kxbVersionField field, int32_t *status);
/* Number fields of a version entry: 700 version id, 702 provider time (µs),
 * 703 size, 704 number in the file's history, 708 state (VersionState). */
int64_t kxVersionNum(const versionEntry *entry, kxbVersionField field, int32_t *status);

#ifdef __cplusplus
}
#endif

#endif
