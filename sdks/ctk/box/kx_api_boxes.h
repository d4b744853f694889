/*
 * The engine's public interface for the configuration options, the box
 * infos and the invitations. Each function checks its handles first (64 for
 * a missing one, 77 for a small integer or a record of another type), then
 * its arguments, and hands the work to the settings (kx_settings.h), the box
 * records (kx_boxes.h) and the provider requests over the session channel
 * (kx_boxops.h). Creating, installing and removing boxes are kx_boxlife.h's.
 *
 * Records handed out: the box info (boxinfo, the box credentials record,
 * type word 2380) and the invitation (boxinvite, the toolkit's secure
 * message, type word 2351); both are released with kxFree. Lists are
 * utility lists whose release (vuListFree) frees their records. Text handed
 * to the caller (char **) is malloc'ed: kxFree or free releases it.
 *
 * The field readers (kxConfigStr, kxBoxInfoStr/Num, kxInviteStr/Num) return
 * the value and put the result code into the optional `status`: the handle's
 * code with NULL or -1 for a bad handle, 77 with NULL or -1 for a field the
 * record has not, else 0. Texts they return are borrowed from the instance
 * or the record and live as long as it. Empty text arguments count as
 * absent. Functions marked "clears the error JSON" start by discarding the
 * calling thread's error details, so that after a failure kxErrorJson shows
 * only what the call recorded.
 *
 * Everything runs on the caller's thread and its database connection. An
 * invitation record belongs to its caller and must not be used by two
 * threads at once.
 */
#ifndef KX_API_BOXES_H
#define KX_API_BOXES_H

#include <stdbool.h>
#include <stdint.h>

typedef struct settings *kxbCtx; /* as in kx_api_instance.h */
#include "kxb_fields.h"
#include "kxb_options.h"
#include "vu_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A box info record (the box credentials, type word 2380). */
typedef struct boxCreds *boxinfo;
/* An invitation record (the toolkit's message, type word 2351). */
typedef struct tkMessage *boxinvite;

/* --- Configuration -------------------------------------------------------------------------- */

/* The current value of option `param`, borrowed from the instance (valid
 * until the instance is freed or the option changes). 64 for a missing
 * instance or param 0; 77 for an unknown or internal option; 60 when the
 * option has no value; the fetch's code for the provider's texts (111, 113,
 * 114, 116) when the provider configuration cannot be fetched. */
const char *kxConfigStr(kxbCtx instance, kxbCtxOpt param, int32_t *status);
/* The numeric options 102, 110, 124, 125, 127, 130, 132, 133 and 134 read
 * as numbers (-1 for a value that is none), 101 as 1 while a provider-lookup
 * key is missing, else 0. -1 with 64 for a missing instance or param 0, the
 * handle's code for a bad instance, 77 for any other option. */
int64_t kxConfigNum(kxbCtx instance, kxbCtxOpt param, int32_t *status);
/* The provider's logo (option 112, the only one read this way): the bytes
 * borrowed from the instance's provider configuration (valid until it is
 * fetched again) and their count. 64 for a missing argument; 77 for another
 * option; the fetch's code; 60 when the provider has no logo. */
int32_t kxConfigData(kxbCtx instance, kxbCtxOpt param, const uint8_t **databuf, uint32_t *buflen);
/* Validates and applies `value` (trimmed) to option `param` and writes it
 * through to the settings file. *dirty (optional) tells whether it changed.
 * 64 for param 0; 77 for an unknown, internal or read-only option, for the
 * box root once it is set, and for a value of the wrong kind or range
 * (nothing changes). */
int32_t kxConfigSet(kxbCtx instance, kxbCtxOpt param, const char *value, bool *dirty);
/* kxConfigSet with the value written in decimal. */
int32_t kxConfigSetNum(kxbCtx instance, kxbCtxOpt param, int64_t value, bool *dirty);
/* Removes every box (keeping or deleting the local files as `keepLocal`
 * says, never deleting invitations) and resets the options: with
 * `keepLocal` only the provider account's, else all but the box root and the
 * settings file is deleted. The first failure's code. */
int32_t kxConfigReset(kxbCtx instance, bool keepLocal);
/* Logs in to the provider with the configured login and `password`
 * (trimmed) on a session of its own, and out again: the login's code (0 for
 * a password that works). The stored password and the shared session stay
 * as they are; no other thread's login sees the candidate. 64 for a missing
 * password. */
int32_t kxValidatePassword(kxbCtx instance, const char *password);
/* Sends a test mail from `smtpSender` to itself through the given SMTP
 * settings (port 0: 25; empty user and password: none). An HTML body is
 * sanitised and sent with its text extraction as the plain part. The send's
 * code; 64 for a missing sender, server, subject or body; the MIME builder's
 * code (77 for an address with control characters). With `msg` given a
 * failure puts the server's error text there (for the caller, or NULL). */
int32_t kxValidateSmtp(kxbCtx instance, const char *smtpSender, const char *smtpServer, int32_t smtpPort,
                       const char *smtpUser, const char *smtpPass, const char *msgSubject, const char *msgBody,
                       kxbTlsUse tlsUse, bool ignoreSslError, char **msg);
/* The provider's box quota: the current use and the maximum (0 when the
 * provider does not say). 64 for a missing output; the session's or the
 * request's code (both outputs 0). */
int32_t kxGetMetrics(kxbCtx instance, float *ofBoxCurrent, int32_t *ofBoxMax);

/* --- Box infos ------------------------------------------------------------------------------ */

/* The box info of the box `uid`, else of the box named `name`, in *bi (the
 * caller's, released with kxFree). 64 for a missing bi or neither key; 48
 * for no such box (*bi NULL on every failure). */
int32_t kxGetBoxInfo(kxbCtx instance, const char *uid, const char *name, boxinfo *bi);
/* Every box as box info records in a new list (*outList, possibly empty;
 * vuListFree frees the records). 64 for a missing outList. */
int32_t kxBoxInfoList(kxbCtx instance, vuList *outList);
/* Text fields 401, 402, 403, 404, 405, 406, 409, 410, 412 and 414. */
const char *kxBoxInfoStr(boxinfo bi, kxbBoxInfoField field, int32_t *status);
/* Number fields 400, 407, 408, 411 (0 or 1), 413 and 415 (0 or 1). */
int64_t kxBoxInfoNum(boxinfo bi, kxbBoxInfoField field, int32_t *status);
/* Changes box `uid`: 411 local-on from the value read as a boolean (absent:
 * off); 404 the description (absent: cleared); 403 the name, by renaming the
 * box folder under the box root (the box record follows when the folder
 * monitor sees the rename; the current name changes nothing). Clears the
 * error JSON. 64 for a missing uid, 48 for no such box, 77 for any other
 * field or an unreadable boolean; the new-name check's code (with its error
 * JSON) or the rename's. */
int32_t kxBoxInfoSet(kxbCtx instance, const char *uid, kxbBoxInfoField field, const char *value);

/* --- Invitations ---------------------------------------------------------------------------- */

/* The provider's reply to the invitation request (those of box `uid`, else
 * those matching `query`, else all) as JSON text in *jsonRes (the caller's).
 * 64 for a missing jsonRes; the request's code (*jsonRes NULL), with the
 * toolkit's last error "Failed getting box invites ec: %d". */
int32_t kxGetInvites(kxbCtx instance, const char *uid, const char *query, char **jsonRes);
/* The pending invitations as invitation records in a new list (*outList;
 * vuListFree frees them), containers that cannot be read left out;
 * *hasMore (optional) whether the provider holds more. 64 for a missing
 * outList; the request's code as kxGetInvites (*outList NULL). */
int32_t kxInviteList(kxbCtx instance, const char *uid, const char *query, vuList *outList, bool *hasMore);
/* Parses an invitation container from the file `inviteFile` when given,
 * else from the text `kxbContent`, into *oBoxInvite (the caller's, only on success). 64
 * for a missing output or neither input; the read's or the parser's code. */
int32_t kxInviteRead(kxbCtx instance, const char *kxbContent, const char *inviteFile, boxinvite *oBoxInvite);
/* Text fields 500, 501, 502, 504, 505, 506, 507, 510, 511 and 512. */
const char *kxInviteStr(boxinvite iBoxInvite, kxbInviteField field, int32_t *status);
/* Number fields 503 (the permission bits) and 508 (0 or 1). */
int64_t kxInviteNum(boxinvite iBoxInvite, kxbInviteField field, int32_t *status);
/* 505 the description (absent: removed); 504 the box name (absent: 64).
 * 77 for any other field. */
int32_t kxInviteSet(boxinvite invite, kxbInviteField field, const char *value);
/* 509 installs with local on (value not 0) or off; 508 whether the
 * container is an invitation. 77 for any other field. */
int32_t kxInviteSetNum(boxinvite invite, kxbInviteField field, int64_t value);

#ifdef __cplusplus
}

struct settings;
struct configField;

namespace kx {

/* Whether option `option` may be set through the public interface: 0 and
 * its descriptor in *fld; 64 for option 0; 77 for an unknown option, one
 * not exported, a read-only one, or the box root once it is set. */
int32_t checkParam(settings *ctx, int32_t option, const configField **fld);

}  // namespace kx
#endif

#endif
