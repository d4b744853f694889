/*
 * The envelope of the provider protocol. Every request is a multipart form
 * with a field "data" holding a JSON object whose "op" names the operation.
 * Requests with parameters on the session are encoded: the operation's JSON
 * is encrypted under the session key and signed,
 *   { "op": "<op>", "iv": "<iv>", "encData": "<cipher>", "sig": "<sig>"}
 * where sig is SHA-256 (upper-case hex) of op:iv:encData:key. Replies are
 * status objects ("status" OK / INVALID / ERROR, "code", "desc"); an encoded
 * reply also carries "encData", "iv" and "sig" signed over
 * status:iv:encData:key.
 *
 * Also here: the two tables of a message type's protocol letter and product
 * word.
 */
#ifndef CTK_TK_PROTO_H
#define CTK_TK_PROTO_H

#include <stdbool.h>
#include <stdint.h>

#include "tk_context.h"
#include "vu_base.h"
#include "vu_json.h"

#ifdef __cplusplus
#include <string_view>
extern "C" {
#endif

typedef enum ytkMsgType {
  YTK_ORVINEL = 3,
  YTK_FELCAST = 4,
  YTK_DUNMARO = 5,
  YTK_KORAVEL = 6,
  YTK_KORAVEL_OWNER = 7,
} ytkMsgType;

/* The encoded body of `json` under the context's session: *body is new text
 * (the caller frees it). 64 for a missing argument or no session; the random
 * source's or the cipher's code when they fail. */
int32_t encodeRequest(tkctx *ctx, trans_chars op, trans_chars json, alloc_chars *body);

/* Posts `request` to the session URL (encoded first with `encode`), reads
 * the status and, with `decode`, checks and decrypts the payload; retries
 * once after a new login when the provider says the session is invalid.
 * *json (optional) receives the parsed reply or payload, *text (optional)
 * the raw reply (without `decode`) or the payload. `mime` is posted as a
 * second field "mime" with the op "sendEmail". Provided with the session
 * exchange. */
int32_t getEncodedResponse(tkctx *ctx, trans_chars request, trans_chars op, bool encode, bool decode, vuJson *json,
                           alloc_chars *text, trans_chars mime);

/* The reply's result code: 0 for status "OK" (whatever its "code"), else its
 * integer "code" or 59 without one; a "desc" becomes the thread's last error.
 * Sets lastStatus (0 OK, 1 INVALID, 2 unknown or missing; ERROR leaves it).
 * 64 for a missing tree. */
int32_t parseStatus(vuJson reply);

/* Checks the signature of an encoded reply and decrypts its payload into
 * *payload (new text). 64 for a missing argument or no session, 59 for a
 * missing member, 82 when the signature differs (compared exactly, case
 * included), the cipher's code when decryption fails. */
int32_t parseEncoded(tkctx *ctx, vuJson reply, alloc_chars *payload);

/* Static texts: the protocol letter ("", "P", "A", "X", "XO") and the
 * product word of a message type; "" for any other type. */
perm_chars getMsgTypeProtocol(int32_t type);
perm_chars getMsgTypeField(int32_t type);

#ifdef __cplusplus
}

/* The status of the last reply read on this thread: 0 "OK", 1 "INVALID",
 * 2 anything else or none; a reply with "ERROR" leaves it. */
extern thread_local int32_t lastStatus;

/* Equality of two texts in a time that depends on their lengths only. */
bool tkConstantTimeEquals(std::string_view a, std::string_view b);

/* encodeRequest and parseEncoded under a given session: an exchange uses the
 * session it took at its start, even when another thread replaces the
 * context's session meanwhile. */
int32_t encodeRequestFor(const tkSession *sess, trans_chars op, trans_chars json, alloc_chars *body);
int32_t parseEncodedFor(const tkSession *sess, vuJson reply, alloc_chars *payload);

/* The members of a signed reply, borrowed from its JSON document. */
struct tkSignedReply {
  const char *status;
  const char *data;
  const char *iv;
  const char *sig;
};
/* Reads "status", `dataKey`, "iv" and "sig" of a reply and checks "sig"
 * against SHA-256 of status:iv:data:session key (upper-case hex, compared
 * exactly in constant time). 59 with `dataMissing` (or the other members'
 * texts) as the error when one is missing, 82 when the signature differs. */
int32_t tkCheckSignedReply(const tkSession *sess, vuJson reply, const char *dataKey, const char *dataMissing,
                           tkSignedReply *out);
#endif

#endif
