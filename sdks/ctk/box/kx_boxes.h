/*
 * Boxes and their credentials. Every engine thread that works on a box first
 * loads its credentials (boxCreds): the box row joined with the local user's
 * member row, the owner's address and the permission bits of the local
 * user's role. This module loads them, looks boxes up by id, uid and name,
 * changes box rows (description and local availability, name, corrupted
 * mark), turns request results into the provider's on-line reports (and
 * failures on this machine into reports of their own), checks
 * the typed records the public interface accepts and releases the box
 * credentials record.
 *
 * Everything runs on the caller's thread and its database connection
 * (kx_db.h). Credentials are snapshots: a thread keeps them only for the
 * operation at hand and loads them again next time.
 */
#ifndef KX_BOXES_H
#define KX_BOXES_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "kx_bits.h"
#include "vu_base.h"
#include "vu_list.h"

struct settings;
struct tkMessage;

/* Box state bits used here: kx_bits.h's, under the names their callers
 * know. */
enum : int64_t {
  KX_BOX_CORRUPTED = kx::kBoxCorrupted,
  KX_BOX_LOCAL_ON = kx::kBoxLocalOn,
  KX_BOX_REMOVED = kx::kBoxRemoving,
};

/* Type words of the records the public interface hands out and accepts. */
enum : vu_uint {
  KX_TYPE_BOX_INVITE = 2351,
  KX_TYPE_BOX_CREDS = 2380,
  KX_TYPE_FILE_ENTRY = 2304,
  KX_TYPE_VERSION_ENTRY = 2305,
  KX_TYPE_USER_ENTRY = 2306,
  KX_TYPE_ACT_ENTRY = 2307,
  KX_TYPE_REST_CTX = 2308,
};

/* The credentials of one box (type word 2380), handed to callers as the
 * public box info record and released with freeBoxCredentials (or kxFree).
 * Every text is owned by the record and never NULL in a loaded record. */
typedef struct boxCreds {
  vu_uint type; /* KX_TYPE_BOX_CREDS */
  int64_t id;   /* boxes.id */
  int64_t microTime;
  char *urlSl;   /* provider URL, ends in "/" */
  char *version; /* provider version */
  int64_t serverId; /* the provider's box id, 0 until created there */
  char *uid;
  char *name;
  char *desc;
  char *ownerEmail; /* the member with role 5 */
  char *boxKey;     /* secret */
  char *email;      /* the local user's address in this box */
  char *accessCode; /* secret */
  int64_t state;
  bool localOn;   /* state bit 0x10 */
  bool corrupted; /* state bit 0x1 */
  int64_t userId, userServerId, userRoleId;
  uint32_t userPerms; /* roles.perms of the local user's role */
  char *userName;
  char *userMeta;
} boxCreds;

typedef boxCreds *boxinfo;

namespace kx {

/* --- Typed records ----------------------------------------------------------------------------- */

/* Each check gives the record, or NULL with 64 (NULL pointer) or 77 (a small
 * integer or another type word) in *code when given. The entry records of
 * files, versions, users, activities and REST requests are checked by their
 * type word alone. */
tkMessage *boxInviteGet(const void *handle, int32_t *code);
boxCreds *boxCredsGet(const void *handle, int32_t *code);
void *fileEntryGet(const void *handle, int32_t *code);
void *versionEntryGet(const void *handle, int32_t *code);
void *userEntryGet(const void *handle, int32_t *code);
void *actEntryGet(const void *handle, int32_t *code);
void *restCtxGet(const void *handle, int32_t *code);

/* Frees the texts of `box` (not the record) and clears their pointers. */
void clearBoxCredential(boxCreds *box);
/* Clears the type word, frees the texts and the record; returns NULL. A
 * pointer that is no box credentials record is left alone (logged). */
boxCreds *freeBoxCredentials(boxCreds *box);

/* --- Lookups ----------------------------------------------------------------------------------- */

/* The name of box `boxId` as a new text, or NULL. */
char *getBoxNameFromBoxId(settings *ctx, int64_t boxId);
/* The id of the usable box (neither corrupted nor being removed) named
 * `name`; 0 when none or `name` is NULL. */
int64_t getBoxIdFromName(settings *ctx, const char *name);
/* The uid of box `boxId` as a new text, or NULL. */
char *getUidFromBoxId(settings *ctx, int64_t boxId);
/* The id of the box with `uid` (boxes being removed included); 0 when none
 * or `uid` is NULL. */
int64_t getBoxIdFromUid(settings *ctx, const char *uid);
/* The id and (as a new text) the name of the box with `uid`, each only when
 * its output is given. 0; 48 when no box has the uid; 326 when the uid is
 * not 32 characters long (the database is not read); 64 when both outputs
 * are NULL. */
int32_t getBoxInfoFromUid(settings *ctx, const char *uid, int64_t *boxId, char **boxName);
/* The owner's address of box `boxId` as a new text, or NULL. */
char *getBoxOwner(settings *ctx, int64_t boxId);
/* The box uid: the SHA-1 of "<url>:<serverBoxId>" in `encoding` (21:
 * z-base-32, 32 characters; 20: upper-case hex, 40). `url` ends in "/";
 * NULL takes the instance's provider URL. A new text, or NULL. */
char *getUid(settings *ctx, int64_t serverBoxId, const char *url, int encoding);

/* --- Credentials ------------------------------------------------------------------------------- */

/* Loads one box: by `id` when positive, else by `uid` when it is 32
 * characters long, else by `name`. 0 and a new record in *box (the caller
 * frees it); 64 when `box` is NULL or no key is given; 48 when no box
 * matches; 333 when the box row exists but its member, owner or role rows
 * are missing: the box is then marked corrupted (event 233 with 333 once).
 * *box is NULL on every failure. A box whose address or access code is empty
 * is marked corrupted the same way and its record is still handed out, with
 * `corrupted` set. */
int32_t getBoxCredential(settings *ctx, boxCreds **box, int64_t id, const char *uid, const char *name);
/* Every loadable box (not being removed) as a new utility list whose
 * release frees the records; possibly empty. Boxes whose member, owner or
 * role rows are missing are marked corrupted and left out. 0; 64 when
 * `list` is NULL. */
int32_t getBoxCredentials(settings *ctx, vuList *list);
/* The worker of both: the single form with `box`, the list form with
 * `list` (and an empty key). */
int32_t loadBoxCredentials(settings *ctx, boxCreds **box, vuList *list, int64_t id, const char *uid,
                           const char *name);

/* Registers the box key and access code of every box still in use with the
 * log cleaner, on the connection `db` (kxNewInstance's). */
void initBoxCredentials(settings *ctx, struct DbCon *db);

/* --- Changes ----------------------------------------------------------------------------------- */

/* Sets the description and the local-availability bit of box `boxId`. */
void updateBox(settings *ctx, int64_t boxId, const char *description, bool localOn);
/* Renames box `boxId` in the database and queues event 240 with the new
 * name followed by "/". 0; 64 when an argument is missing or the new name is
 * empty; 48 when no row has the id. Renaming the folder is the caller's
 * part. */
int32_t renameBox(settings *ctx, int64_t boxId, const char *oldName, const char *newName);
/* Marks box `boxId` corrupted for the reason `reason` (printf format and
 * arguments): the box's pending folder activities are dropped, the thread's
 * error JSON names the box and event 233 with 333 carries it. A box already
 * corrupted, missing or being removed is left as it is. */
void markCorruptedBox(settings *ctx, int64_t boxId, const char *reason, ...) __attribute__((format(printf, 3, 4)));
void markCorruptedBoxV(settings *ctx, int64_t boxId, const char *reason, va_list args)
    __attribute__((format(printf, 3, 0)));
/* The pull's test for an event that names a file it cannot find: true (skip
 * the event) when the row of box `boxId` is missing or lacks the removal bit
 * 0x40; false (abort the pull) when the box is being removed. */
bool boxGone(settings *ctx, int64_t boxId);
/* Turns a request's result into the provider's on-line state, `url` (the
 * provider URL ending in "/") being the text of each event:
 *  - 4, 52, 53, 56, 58 and 59 queue event 235 with 312 (off-line); the
 *    dispatch thread lets one through per outage;
 *  - 52 (the provider's certificate does not verify, or its TLS handshake
 *    fails: nothing is ever sent to it) also says why, once per outage:
 *    warning 234 with 52 and {"provider": url} at the first 52 since the
 *    provider last answered;
 *  - 0 queues 235 with 311 (on-line) and ends the provider's outage;
 *  - a failure on this machine (68, 69, 70, 85: no space, no descriptor, a
 *    folder that cannot be written) is none of the provider's: it is told
 *    as such (kx_room.h reportLocalFailure) and the provider stays as it
 *    was;
 *  - other results queue nothing. */
void updateProviderStatus(settings *ctx, int32_t ret, const char *url);

}  // namespace kx

#endif
