/*
 * The engine's public interface for the members of boxes and for plain HTTP
 * requests of the host. Members: inviting one (by invitation file or by
 * mail), checking an invitee, listing members as user entries with their
 * field readers, and changing or revoking a member; the work is done by the
 * members module (kx_members.h), whose codes these return. REST: a request
 * context made for one http or https URL, given form fields and file fields,
 * performed through the toolkit's HTTP client with the instance's proxy, and
 * then read for the status, the response headers and the body.
 *
 * Conventions (as for the whole interface): the instance passes the handle
 * rule first (64 missing, 77 invalid) and its code is returned unchanged;
 * empty texts count as absent. A list is handed out only on success, also
 * when it is empty; the caller releases it with vuListFree, which releases
 * its entries (never kxFree an entry). The field readers put their code into
 * the optional `status`: the handle's code (64 NULL, 77 not a user entry) or
 * 77 for a field the reader does not have, with NULL or -1; otherwise 0.
 * Texts they return are borrowed from the entry and live as long as it.
 *
 * A uid or address given as a filter selects exactly what it names: "%",
 * "_" and quotes are ordinary characters.
 */
#ifndef KX_API_USERS_H
#define KX_API_USERS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct settings *kxbCtx; /* as in kx_api_instance.h */
#include "kxb_fields.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct List *vuList;
typedef struct userEntry userEntry;
/* A REST request context (type word 2308), released with kxFree. */
typedef struct restCtx *restctx;

/* --- Members ----------------------------------------------------------------------------------- */

/* Invites `email` with role `roleId` (1, 3 or 4) to box `uid`, with name,
 * notes and meta data (all optional). The invitation container is written
 * to the file `kxbxPath` (replaced whole) when given, else mailed with
 * `emailSubject` and `emailBody`. The invitee check's code (72, 329, 303);
 * 326 for a uid that is not 32 characters, 48 for no such box; 206 without
 * the right to manage members; the post's code, the invitation then waiting
 * in the member's row for the push thread. */
int32_t kxNewUser(kxbCtx instance, const char *uid, kxbRole roleId, const char *email, const char *name,
                  const char *notes, const char *meta, const char *emailSubject, const char *emailBody,
                  const char *kxbxPath);

/* Checks an invitee of box `uid`: 72 for an address that is no e-mail, 329
 * for a role other than 1, 3 and 4, 303 for the box owner's address; else 0. */
int32_t kxValidateInvitee(kxbCtx instance, const char *uid, const char *email, kxbRole roleId);

/* The members (not revoked) of box `uid`, or of every box (NULL), those
 * with the address `email` only when it is given, by name without regard to
 * case. 0 and the list in *oUserList (possibly empty); 64 without
 * oUserList. */
int32_t kxUserList(kxbCtx instance, const char *uid, const char *email, vuList *oUserList);

/* Text fields of a user entry: 803 box uid, 804 address, 805 name, 806
 * notes, 810 meta data. */
const char *kxUserStr(const userEntry *entry, kxbUserField field, int32_t *status);
/* Number fields of a user entry: 801 id, 802 provider time (µs), 807 role
 * id, 808 activated (1 or 0). */
int64_t kxUserNum(const userEntry *entry, kxbUserField field, int32_t *status);

/* Changes member `email` of box `uid`: 805 name, 806 notes, 807 role (the
 * role id as decimal text), 810 meta data to `value` (trimmed; NULL is
 * empty); 809 revokes the member. *changed (optional) tells whether the
 * member changed. 77 for any other field; otherwise the members module's
 * code (64 without uid, 206 without the right to manage members, 60 for an
 * unknown member, 77 for an invalid role, 59 for a change from or to the
 * owner's role, 303 for revoking the owner). */
int32_t kxUserSet(kxbCtx instance, const char *uid, const char *email, kxbUserField field, const char *value,
                  bool *changed);

/* --- REST requests ------------------------------------------------------------------------------ */

/* A new REST context for `url` in *rCtx (release with kxFree). `instance`
 * may be NULL: the request then goes out directly, without the instance's
 * proxy; otherwise it passes the handle rule. 64 without url or rCtx; 77
 * for a URL that is not http:// or https:// (no other scheme is fetched).
 * A context serves one thread at a time and is released before its
 * instance is stopped; a transfer in progress ends when the instance quits
 * (98). */
int32_t kxRestNew(kxbCtx instance, const char *url, restctx *rCtx);

/* Sets or reads one thing of the request (kxbRest):
 *  431 form field: variant1 its name, variant2 its value (texts);
 *  432 file field: variant1 its name, variant2 the path of the file posted;
 *  433 response header: variant1 its name (text, any case), variant2 a
 *      const char ** that receives its value, borrowed from the context
 *      (the first header of that name; 62 when the response has none);
 *  434 body: variant1 a const char ** that receives the body (borrowed,
 *      NULL before a response), variant2 a size_t * its length in bytes;
 *  435 empties the toolkit's HTTP connection pool (variants unused);
 *  436 status: variant1 an int32_t * that receives the last HTTP status.
 * 64 for a missing required variant or context, 77 for another parameter
 * or a context of another type. Fields are posted in the order given. */
int32_t kxRestParam(restctx ctx, kxbRest param, void *variant1, void *variant2);

/* Sends the request: a GET without fields, else a multipart POST of them.
 * The status, the response headers and the body replace those of an
 * earlier request (an HTTP error status is an answer: 0). *errors (optional)
 * receives a new text (release with free) describing a transfer failure, or
 * NULL when there is none. The toolkit's code: 58 when no connection could
 * be made, 52 for a TLS failure, 59 otherwise. */
int32_t kxRestPerform(restctx ctx, char **errors);

#ifdef __cplusplus
}
#endif

#endif
