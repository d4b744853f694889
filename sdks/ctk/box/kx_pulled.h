/*
 * Pulled events: what the members of a box did to its files and to each
 * other, as the pull (kx_pullproc.h) receives it. Each event record is
 * stored in the box's `events` table (the activity history) and, when it
 * comes from another member or from this user on another machine, carried
 * out: a deleted, renamed or moved file or folder, changed permission bits
 * and a purged file on disk (under the pull lock of the parent folder,
 * kx_pull.h) and in the `files` rows; a changed role, name, notes or meta
 * data, a revoked or activated member in the `users` rows. An event this
 * engine posted itself comes back as its echo and is only acknowledged.
 *
 * Every path an event names is checked (checkPulledPath) before it touches
 * the disk; a path that fails the check skips the record, and the user is
 * told of the refused name once (warning 234 with 304 and the name under
 * its box, made safe to show), however many events bring it. A
 * rename never replaces an existing local entry (the target stands: the
 * path is reported blocked, event 237, and the rename tried again each
 * second), and a deletion never removes local content the provider has not
 * got: a file whose content is no version the provider knows stays on disk
 * (with a folder that holds it), its row marked deleted, so the folder
 * thread finds it without a row and posts it as new.
 *
 * Everything runs on the pull thread and its database connection. File
 * operations that the system refuses are tried again every second (engine
 * clock) until they succeed or the instance quits; a quit leaves the event
 * unstored, so the next pull delivers it again.
 */
#ifndef KX_PULLED_H
#define KX_PULLED_H

#include <stdint.h>

#include <string>

#include "kx_bits.h"
#include "kx_post.h"
#include "vu_json.h"

struct settings;

namespace kx {

struct DbCon;
struct Stmt;
struct ThreadCtx;

/* The working record of one pulled event (evdata). Texts are owned; an
 * absent one is empty. */
struct evdata {
  settings *ctx = nullptr;
  ThreadCtx *tctx = nullptr;
  std::string boxName;
  int64_t boxId = 0;
  int64_t nodeId = 0, serverId = 0, microTime = 0;
  int64_t type = 0;
  std::string email;     /* the acting member */
  int64_t subjectNodeId = 0;
  std::string subject;   /* file types: decimal server id; member types: e-mail */
  std::string detail1, detail2; /* as received */
  std::string sqldet1, sqldet2; /* as stored: decrypted for encrypted types */
  int64_t userId = 0;    /* local id of the acting member */
  int64_t sid = 0;       /* local id of the subject file or member */
  uint32_t fPerms = 0, fState = 0;
  bool filePresent = false, folder = false;
  std::string bName, fName; /* the subject file's box name and path */
  std::string detstr1, detstr2; /* decrypted details */
  std::string det1Path, det2Path; /* full paths of the old and new name */
  std::string parentFolder; /* folder part of fName; "" for the box's top folder */
  std::string fullPath;     /* box root "/" box name "/" fName */
  std::string boxPath;      /* box name "/" fName */
  Stmt *evst = nullptr;     /* the prepared event insert, run when the event is applied */
};

/* Applies one event record `record` (a map of the pull reply) of box
 * `boxId` (`boxName`, `boxKey` hex), on the calling thread's connection.
 * True when the record was applied, acknowledged as this engine's echo or
 * deliberately skipped (obsolete and unknown types, a malicious path, the
 * purge of an unknown file); its pull id (kind 3) is then stored unless the
 * instance quit. False when the pull must stop here: the subject has no
 * local row, the file operation was cut short by the instance's quit, or
 * the box is being removed. */
bool pullEvent(settings *ctx, int64_t boxId, const char *boxName, const char *boxKey, vuJson record);

/* Stores the event of `ev` without acting member and subject (both 0) for
 * box `boxId`, then its pull id. */
void insertEvent(evdata *ev, int64_t boxId);

/* Purges file `fileId`: removes it from disk unless it is deleted already
 * (or zapped, state 0x400000), removes the cached and restored copies of its
 * versions, then its events of file types, its versions, its row and its
 * activity row. An unknown id is logged and ignored. */
void doPurge(settings *ctx, int64_t fileId);

/* Applies the member event of `ev` to the subject member `ev->sid`, then
 * stores it (ev->evst) and its pull id. */
void doUserEvent(evdata *ev);

}  // namespace kx

#endif
