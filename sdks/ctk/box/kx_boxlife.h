/*
 * How a box enters and leaves this machine. A box enters either because the
 * user creates it (validateNewBox, then newBox: a fresh box key and access
 * code, the row, the provider's box through kx_boxops.h postBox, the owner's
 * member row and the box folder) or because the user accepts an invitation
 * (validateAccept, then installBox: key and code from the decrypted
 * invitation container). It leaves through removeBoxBy: unsubscribed,
 * its rows, restore and cache folders deleted, its local folder removed or
 * kept, and its invitation entry deleted on the provider when asked for.
 *
 * The box key and access code of every box in the database are masked in
 * the log (labels "<name>-KEY" and "<name>-CODE"); a removed box's stay
 * masked for the cleaner's grace (kx_push.h).
 *
 * A refusal is a result code with the thread's error JSON (kx_strings.h)
 * naming the item ("boxname", "name" or "file"); nothing is written before
 * the checks pass. Everything runs on the caller's thread and connection.
 */
#ifndef KX_BOXLIFE_H
#define KX_BOXLIFE_H

#include <stdbool.h>
#include <stdint.h>

typedef struct settings *kxbCtx; /* as in kx_api_instance.h */

struct settings;
struct tkMessage;

#ifdef __cplusplus
#include <stddef.h>

#include <string>

namespace kx {

/* The longest box root path plus box name, in bytes. */
inline constexpr size_t kMaxBoxPathLength = 200;

/* Checks `boxName` as the name of a new box: 328 ({"file": name}) for an
 * empty name, one the engine's invalid-name rule refuses ("/", "\", control
 * characters, a trailing "." or blank, reserved device names, ...), one that
 * is not UTF-8 or has a control character, or one whose length plus the box
 * root's exceeds 200 bytes; 301 ({"boxname": name}) when a box has the name;
 * 302 ({"name": name}) when a folder of that name is under the box root, 324
 * ({"file": name}) for anything else there; else 0. */
int32_t validateNewBox(settings *ctx, const char *boxName);

/* Creates box `boxName` (validated by the caller) with description `desc`
 * (may be NULL): key and code, the row (state 0xB10), the post to the
 * provider, the owner's member row, the box folder under the box root. 0
 * with the box uid in *uid (when given) once the box is on the provider;
 * 0 with *uid empty when the post failed for another reason (the push
 * thread posts the box later). 97 or 46 when the provider refuses boxes for
 * this user (the row is kept, no member row); 70 (or the folder's code,
 * event 233 with {"file": path}) when the box folder cannot be made: the
 * box is created but has no folder, so the caller must not take it for a
 * success. 70 with nothing written when the configuration folder's disk
 * has no room for the box's records (the pause told once, as roomFor
 * does). A failure's reason is left in the thread's error text, not
 * logged (kxAddBox settles it); a post left to the push thread is logged
 * here, where that is decided. */
int32_t newBox(settings *ctx, const char *boxName, const char *desc, std::string *uid);

/* Checks that the invitation `invite` may be accepted (an invitation already
 * validated gives 0 at once): 328 for a box name the invalid-name rule
 * refuses; 25 when no recipient is the user (the address checks' other
 * codes end it); 301 ({"boxname": held name}) when the box is held, *subject
 * (optional) then the held name when it differs; 305 when the user's
 * invitation list has an entry of the box, 331 when a user without box
 * account has any entry; 306 when another box has the name; 302 when the
 * box root has the name. 0 sets invite->isValidated. */
int32_t validateAccept(settings *ctx, tkMessage *invite, std::string *subject);

/* Installs the validated and decrypted invitation `invite`: 99 when its uid
 * is held already (nothing changed); 17 when its first recipient is not
 * the user; the provider's refusal of the invitation's credentials (an old
 * file replayed after the member was revoked or invited again, 10 or 206;
 * the box deleted, 48) or the transport's code, nothing written; the
 * invitation-list post's code for an invitation; else the row is written
 * (state of the invitation plus 0x2) and 0. A failure's reason is left in
 * the thread's error text, not logged: the exported function settles it. */
int32_t installBox(settings *ctx, tkMessage *invite);

/* Removes a box, found by `name` when given, else by `uid`:
 *  - 77 for a uid that is not 32 characters long;
 *  - no such box: with a uid and `deleteInvite` the provider's invitation
 *    entry is deleted (its code), else 48;
 *  - a box whose posting is still due gives 330 unless `deleteInvite`;
 *  - the box is marked removed (0x40) and its pull data dropped; with a
 *    uid and `deleteInvite` the invitation entry is deleted on the
 *    provider; a failure of that marks the box 0x400 (the push thread
 *    retries), removes the local folder unless `keepLocal`, and is returned;
 *  - otherwise the local folder is removed unless `keepLocal`, an event
 *    with the folder bit (0x4000) names "<name>/": 241 when the box folder
 *    stays on disk (kept locally), else 231; the restore and cache folders
 *    of the uid go, the rows
 *    of the box go in one transaction, and the update request is raised: 0.
 *    When the database stays busy after quit the rows stay (5).
 * The box's secrets leave the log cleaner (after its grace) with its row. */
int32_t removeBoxBy(settings *ctx, const char *uid, const char *name, bool deleteInvite, bool keepLocal);
/* removeBoxBy by uid. */
int32_t removeBox(settings *ctx, const char *uid, bool deleteInvite, bool keepLocal);

}  // namespace kx
#endif

/* --- Public entry points (C interface) ----------------------------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* An invitation record (the toolkit's message, type word 2351). */
typedef struct tkMessage *boxinvite;

/* Checks `name` as a new box's name (validateNewBox); clears the error
 * JSON first. */
int32_t kxValidateNewBox(kxbCtx instance, const char *name);
/* Creates box `name` (description `desc`, may be NULL). While it is not
 * known whether the user may create boxes, the provider session is
 * acquired (a login). 46 when the user may not; the name check's code,
 * except 302 (an existing folder of that name becomes the box's folder);
 * newBox's code. On 0 *osUid (when given) is the new uid for the caller
 * (release with kxFree or free), or NULL when the box waits for its post. */
int32_t kxAddBox(kxbCtx instance, const char *name, const char *desc, char **osUid);
/* Checks the invitation for acceptance (validateAccept); *osMsg (required)
 * receives the name the box is already held under, or NULL. */
int32_t kxValidateAccept(kxbCtx instance, boxinvite invite, char **osMsg);
/* Accepts an invitation read with kxInviteRead or listed with
 * kxInviteList: validated, decrypted and checked (kx_boxops.h
 * checkInvitation), installed. The invitation stays the caller's. */
int32_t kxInstallBox(kxbCtx instance, boxinvite invite);
/* Subscribes to the box `uid` from the user's pending invitation on the
 * provider, as `boxName` when given, locally available with `localOn`;
 * *msg (required) as kxValidateAccept. 60 when the reply has no invitation
 * list or its first element is no text, 71 for an empty list. */
int32_t kxSubscribeBox(kxbCtx instance, const char *uid, bool localOn, const char *boxName, char **msg);
/* Removes the box found by `uid`, else by `boxName`, and deletes its
 * invitation entry on the provider; the local folder stays with
 * `keepLocal`. 64 when both are NULL. */
int32_t kxDeleteBox(kxbCtx instance, const char *uid, const char *boxName, bool keepLocal);
/* Removes box `uid` without deleting its invitation entry. 64 for NULL. */
int32_t kxUnsubscribeBox(kxbCtx instance, const char *uid, bool keepLocal);

#ifdef __cplusplus
}
#endif

#endif
