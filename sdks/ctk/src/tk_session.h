/*
 * The shared provider session: one login for all threads of a context. The
 * record holds what the connect and login exchanges agreed (session URL,
 * cipher, key) and what the provider said about the user; `connected` stays
 * true until a reply voids the session, and any thread holding a
 * registration may clear it (read and written atomically, see
 * tkSessionConnected / tkSessionVoid).
 *
 * The envelope (tk_proto.h) reads `url`, `cipher` and `key` while the caller
 * holds a registration of the session.
 */
#ifndef CTK_TK_SESSION_H
#define CTK_TK_SESSION_H

#include <stdbool.h>
#include <stdint.h>

#include "tk_context.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tkAttachment tkAttachment;

enum { TK_TYPE_SESSION = 2356 };

struct tkSession {
  vu_uint type;          /* TK_TYPE_SESSION */
  const char *cipher;    /* algorithm string, static ("cbc-aes-256") */
  char *url;             /* protoUrl + "?" + session identifier */
  char *key;             /* secret: 64 upper-case hex digits */
  char *providerName;
  char *userLogin;
  char *mainEmail;
  char *confChkSum;      /* checksum of the configuration the provider serves */
  char *serverRemainder; /* the provider's public value of the key agreement */
  int32_t providerId;
  uint16_t miFlags;      /* TK_MI_* */
  bool connected;
  tkAttachment *files;   /* not used */
  int32_t attachCnt;     /* not used */
};

/* Member flags of the login reply's "memberInfo". */
enum {
  TK_MI_PRIVATE = 1,
  TK_MI_MASS = 2,
  TK_MI_DUNMARO = 4,
  TK_MI_FELCAST = 8,
  TK_MI_UPLOAD = 16,
  TK_MI_KORAVEL = 32,
  TK_MI_SHARE = 64,
  TK_MI_SDKSUPERUSER = 128,
};

/* Frees a session record and its texts (anything that is not a session is
 * ignored; the key is wiped before it is freed). Returns NULL. */
tkSession *freeSession(tkSession *sess);

/* Registers the caller as a user of the context's session, logging in when it
 * is the first user or the session was voided; sets *registered on success.
 * Releasing drops the registration (the last user logs out). The location
 * arguments only name the caller in log lines. */
int32_t tkGetSessionFn(tkctx *ctx, bool *registered, trans_chars function, trans_chars file, int32_t line);
int32_t tkReleaseSessionFn(tkctx *ctx, trans_chars function, trans_chars file, int32_t line);

#ifdef __cplusplus
}

/* The connected flag, read and cleared atomically: replies on any thread
 * void the session while others read it. */
bool tkSessionConnected(const tkSession *sess);
void tkSessionVoid(tkSession *sess);
#endif

#endif
