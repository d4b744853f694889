/*
 * Placing downloaded files: once the download thread (kx_download.h) has a
 * complete, decrypted object in the cache, dlPostProc checks it against its
 * version record, settles the version's state and puts the file into the
 * box folder without ever losing a file the user changed meanwhile.
 *
 * The new content reaches the target's folder under ".<file id>.tmqz~":
 * the download joins it there straight from its chunks (beginJoinBeside),
 * or, for an object that was already in the cache, it is copied there; it
 * is flushed once before it takes the target's name. The
 * old target is moved aside to ".<file id>.deleteme~" and deleted only after
 * the new file is in place and the old one's checksum proves that it is
 * still the content the engine last saw. Otherwise the old file is put back
 * and the download tried again later. Both names end in "~", which the
 * folder scan ignores, and are short whatever the length of the target's
 * name. A journal beside the database names them while a placing is under
 * way; recoverPlacing puts right one that a kill cut short. While it works, placing holds the download lock for
 * the file's folder, so no folder thread reads the folder as it changes.
 *
 * Runs on the download thread only.
 */
#ifndef KX_PLACE_H
#define KX_PLACE_H

#include <stdint.h>

#include <string>

#include "kx_records.h"

struct settings;
struct boxCreds;

namespace kx {

/* Suffixes of the temporary copy and of the old target's backup. */
inline constexpr const char kPlaceTmpSuffix[] = ".tmqz~";
inline constexpr const char kPlaceBackupSuffix[] = ".deleteme~";

/* Why a placing that succeeded left its file for a later try
 * (PlaceOutcome::hold): kPlaceHeldByFolder when a folder thread or the pull
 * held the folder; kPlaceHeldByFile when the target could not be read,
 * carried changes not yet posted or changed while it was placed, or the
 * user moved or deleted it and the folder run has not decided yet;
 * kPlaceHeldByRoom when the copy beside the target would not fit on the
 * target's file system (the user told once, as by roomFor in kx_room.h:
 * 233/70 with the box root and the room left; no 237, no 232). */
inline constexpr int32_t kPlaceHeldByFolder = 1;
inline constexpr int32_t kPlaceHeldByFile = 2;
inline constexpr int32_t kPlaceHeldByRoom = 3;

/* What placing a request came to. `rc`:
 *  - 0: placed, or deliberately left for a later try (folder held by a
 *    folder thread or the pull, local changes not yet posted, a newer local
 *    version, a target that changed while placing, a target the user
 *    moved or deleted until the folder run decided, the file deleted);
 *  - 59: the cached object does not match the record's size and SHA-1
 *    (warning 234/318 with {"file": boxPath}; chunks and queue row dropped);
 *  - 48: the file's row is gone;
 *  - 304: the path passes through a symbolic link or a non-folder, or the
 *    target is no regular file (nothing written outside the box);
 *  - 70: the copy beside the target failed while target folder and object
 *    exist (the folder cannot be written: event 237/1 with the full path,
 *    `blocked` set, the queue row kept); 60 when either is missing (queue
 *    rows dropped). A copy that does not fit on the target's file system
 *    is no failure: placing pauses (0, `hold` kPlaceHeldByRoom) until
 *    there is room;
 *  - the rename's code when the new file could not be moved into place
 *    (237/1 while the folder exists, `blocked` set; the queue row kept).
 * `hold`: why a 0 left the file for a later try (kPlaceHeld*), else 0.
 * A path that was reported blocked and is placed gets 237/0. */
struct PlaceOutcome {
  int32_t rc = 0;
  int32_t hold = 0;
  bool blocked = false;
};

/* Places the object of request `r`, joined beside its target
 * (r->joinedBeside) or in the cache (box `box`: its id and the local
 * user's permission bits are used). A failure is logged here, once, and its
 * reason is left as the thread's error text. Download thread. */
PlaceOutcome placeDownload(settings *ctx, dlReq *r, boxCreds *box);
/* placeDownload's code alone. */
int32_t dlPostProc(settings *ctx, dlReq *r, boxCreds *box);

/* Moves `src` onto `dst`; `dstSum` is the SHA-1 (hex) `dst` had when the
 * caller looked, or NULL when it did not exist. The user's file is never
 * lost: 0 when `src` is in place (the old `dst`, proven unchanged, deleted);
 * 98 when `dst` appeared, changed or went meanwhile (the user's file stays
 * or is put back; `src` stays where the user saved a new copy or took `dst`
 * away, else it is consumed); the rename's code when `src` could not be moved (the old `dst`
 * put back when it had been moved aside). The old `dst` is set aside under
 * the name of `src` with kPlaceBackupSuffix for kPlaceTmpSuffix (`dst` and
 * kPlaceBackupSuffix when `src` has no such name). The folder is flushed
 * after a change. */
int32_t safeMove(settings *ctx, const char *src, const char *dst, const char *dstSum);

/* --- Joining beside the target ------------------------------------------------------------------ */

/* The placing temporary of request `r` beside its target, when the download
 * may join the content straight into it: a request for the box folder (not
 * cacheOnly) of a live file whose target folder exists and is reached from
 * the box folder through real folders only, the target being a regular
 * file or missing. Before the path is returned the placing journal names
 * it, so that a kill while joining leaves nothing behind (recoverPlacing).
 * Empty otherwise: the content then goes to the cache as objPath. The
 * request's joinedBeside is cleared either way. Download thread only. */
std::string beginJoinBeside(settings *ctx, dlReq *r);
/* The join into the temporary of beginJoinBeside ended: with `whole` it
 * holds the version's content, proven against the record's size and SHA-1
 * and flushed; the request's joinedBeside names it, and placing the same
 * request takes it as it is (no copy, no second checksum). Otherwise it is
 * removed, and its journal with it. */
void endJoinBeside(settings *ctx, dlReq *r, const std::string &path, bool whole);

/* True when version `versionId` is file `fileId`'s current version and its
 * content is on this machine already (posted from here, adopted from the
 * disk, or placed): a request for it has nothing to fetch or place, and
 * placing it at a target the user has since moved or deleted would bring
 * back what the user took away. */
bool versionHeldHere(settings *ctx, int64_t fileId, int64_t versionId);

/* Test hook, process-wide: called with the target's full path right after
 * a placing's new content took the target's name and the journal says so,
 * before the old file is checked and deleted; a test ends the placing there
 * as a kill would. NULL (the default): none. Set before instances run. */
using PlaceMovedHook = void (*)(const char *target);
void setPlaceMovedHook(PlaceMovedHook hook);

/* At start, before any thread: a placing that a kill cut short is put
 * right from its journal. An old file set aside returns when its target is
 * missing, or when it changed before it was set aside (the download then
 * comes again); it is deleted when the new content is in place and it
 * holds what the engine had seen. The copy goes. A version whose new
 * content had reached the target (the journal says it was moved, or the
 * target holds it) is the file's from then on: its rows are settled as a
 * placing that ended settles them, also when the user has moved or
 * deleted the target since; an old file set aside then does not take the
 * target's place, and no download places the version again under the old
 * name (the folder run tells the provider of the move or deletion).
 * The journal is obeyed only when its target lies inside the folder of one
 * of the instance's boxes, reached through real folders (no symbolic link,
 * no "." or ".." part), its copy and backup carry placing's own names
 * beside the target, and the three are three different files however
 * spelled (case included), the target carrying no temporary's name; a
 * record that is cut short, damaged or foreign is logged and dropped with
 * every file left as it is. The journal is gone afterwards in every case;
 * a folder that took its name is moved aside ("placing.aside"), as it is
 * whenever placing finds one there, so that placing journals again. */
void recoverPlacing(settings *ctx);

}  // namespace kx

#endif
