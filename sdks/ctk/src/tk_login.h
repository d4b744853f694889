/*
 * Opening a session with the provider, and sharing it.
 *
 * "connect" sends a salt and the description of application and device to
 * the protocol endpoint and receives the provider's half of a Diffie-Hellman
 * agreement in the 2048-bit MODP group of RFC 5114 (2.3), the chosen cipher,
 * the provider's RSA signature over chosenCipher:cipherList:salt:remainder
 * (checked with the key of the provider configuration), its version and the
 * session identifier. "login" sends the client's half, the login data
 * encrypted under the agreed key and a signature made with the identity's
 * private key, and receives the user's details under that key.
 *
 * All threads of a context share one session: tkGetSessionFn registers a
 * user (the first one, or the first after a reply voided the session, logs
 * in), tkReleaseSessionFn (tk_session.h) drops the registration and the last
 * user logs out. A session voided and replaced while others are registered
 * stays valid for their requests until the count returns to 0.
 *
 * Also here: one exchange on the session (doEncodedResponse); the exchange
 * with one renewed login after an invalid session is getEncodedResponse
 * (tk_proto.h).
 */
#ifndef CTK_TK_LOGIN_H
#define CTK_TK_LOGIN_H

#include <stdbool.h>
#include <stdint.h>

#include "tk_context.h"
#include "tk_session.h"
#include "vu_base.h"
#include "vu_json.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registration with the caller's location in the log lines. */
#define tkGetSession(ctx, registered) tkGetSessionFn((ctx), (registered), __func__, __FILE__, __LINE__)
#define tkReleaseSession(ctx) tkReleaseSessionFn((ctx), __func__, __FILE__, __LINE__)

/* Logs in on a new session: provider lookup when there is no provider URL,
 * configuration when there is none, connect, login. *session (the caller
 * frees it with tkLogout or freeSession) is set whenever the connect step
 * succeeded, also when the login then failed (not connected). 77 for a
 * missing argument, 325 without user name or password; the codes of the
 * steps. Does not touch the context's session or its use count. */
int32_t tkLogin(tkctx *ctx, tkSession **session);

/* Sends "disconnect" on a connected session (with a context; the reply is
 * ignored) and frees the session. Returns NULL. */
tkSession *tkLogout(tkctx *ctx, tkSession *session);

/* The connect exchange: a new session (not connected) in *session. 64 for a
 * missing argument or no provider configuration; the random source's and
 * the transport's codes, parseConnect's, 99 when the provider's signature
 * does not verify. A new provider version is noted in the configuration and
 * told to the engine. */
int32_t postConnect(tkctx *ctx, tkSession **session);

/* Reads a connect reply into new texts (remainder, signature, version,
 * session identifier) and the cipher index. 59 for text that is no JSON, an
 * unsupported cipher (only 1) or a remainder that is no hexadecimal number
 * strictly between 1 and p - 1; the provider's code for a failing status;
 * 60 for a missing member. Nothing is handed out on failure. */
int32_t parseConnect(trans_chars reply, alloc_chars *remainder, int32_t *chosenCipher, alloc_chars *providerSig,
                     alloc_chars *providerVersion, alloc_chars *sessionId);

/* The login exchange on a connected session: key agreement, login data
 * (never logged) encrypted under the session key and signed with the
 * identity's key. 64 for a missing argument; the codes of the steps and of
 * parseLogin. */
int32_t postLogin(tkctx *ctx, tkSession *session);

/* Reads a login reply into the session and the context and marks the session
 * connected: member flags, doesKoravel, the engine's name and e-mail
 * options, the configuration checksum (a changed one fetches the
 * configuration again). 59 for no JSON, 60 for a missing member, the
 * provider's code for a failing status, the decryption's code. */
int32_t parseLogin(tkctx *ctx, tkSession *session, trans_chars reply);

/* The member flags (TK_MI_*) of a "+"-separated member info text; unknown
 * words are ignored. */
uint16_t tkMemberFlags(trans_chars memberInfo);

/* One exchange on the context's session, as getEncodedResponse (tk_proto.h)
 * without the renewed login. 64 for a missing context or no session, 59 for
 * a reply or payload that is no JSON, the provider's code (1, 6, 10 and 18
 * also void the session), the transport's and the envelope's codes. */
int32_t doEncodedResponse(tkctx *ctx, trans_chars request, trans_chars op, bool encode, bool decode, vuJson *json,
                          alloc_chars *text, trans_chars mime);

#ifdef __cplusplus
}
#endif

#endif
