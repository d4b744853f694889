/*
 * The user's identity: an RSA key pair with a description of its owner,
 * issued by the provider as an identity file of "Key=Value" lines. The
 * toolkit keeps the file in the settings store under "identity.wdq",
 * machine-encrypted; without one it uses the default identity (user id 1),
 * which the installation supplies as the setting defaultIdentity: the
 * identity file text on one line, a line feed written as backslash and "n",
 * a backslash as two (it holds a private key, so it is never part of the
 * code).
 *
 * The public certificate is the identity's twelve public fields joined by
 * "|": user id, public key, key length, key type, key date, provider id,
 * provider name, owner type, owner name, owner organisation, authentication
 * level, VAT number (absent fields empty). Secure messages carry it.
 */
#ifndef CTK_TK_IDENTITY_H
#define CTK_TK_IDENTITY_H

#include <stdbool.h>
#include <stdint.h>

#include "tk_context.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { TK_TYPE_IDENTITY = 2359 };

struct tkIdentity {
  vu_uint type; /* TK_TYPE_IDENTITY */
  int32_t userId;
  char *privKey; /* secret, masked in the log while the identity lives */
  char *pubKey;
  char *keyLengthStr;
  char *keyType;
  char *keyDate;
  char *providerIdStr;
  char *providerName;
  char *ownerType;
  char *ownerName;
  char *ownerOrg;
  char *authLevelStr;
  int32_t authLevel;
  char *vatNumber;
  char *publicCert;   /* the twelve public fields joined by "|" */
  char *identityHash; /* SHA-256 (upper-case hex) of the owner's fields */
};

/* Loads and parses the context's identity (stored or default) into a new
 * record that replaces ctx->identity. 64 for a missing context; the load's
 * code. */
int32_t parseIdentity(tkctx *ctx);

/* The identity file text: the stored one (decrypted under the machine code
 * when needed) unless ctx->useDefault is set or none is stored, else the
 * default identity. *mustFree says whether the caller frees *text (the
 * default identity is borrowed). 64 for a missing argument, the decryption's
 * code, 59 for a stored text that decrypts to no identity, 99 when the
 * installation supplies no default identity. */
int32_t loadIdentityFile(tkctx *ctx, char **text, bool *mustFree);

/* Writes the identity file text machine-encrypted under "identity.wdq" (the
 * code of storeEncrypted). */
int32_t storeIdentityFile(tkctx *ctx, trans_chars text);

/* Fetches the user's identity file from the provider over the session
 * (logging in with the default identity when a login is needed), decrypts it
 * with the SHA-256 of the unlock code (blanks, "-", "/", "\", tabs and line
 * ends left out), stores it and parses it into the context. 64 for a
 * missing argument; the session's, the transport's and the provider's
 * codes; 59 for a missing reply member, 82 for a reply signature that
 * differs, 42 for a wrong unlock code; the store's and the parse's codes. */
int32_t requestIdentityFile(tkctx *ctx, trans_chars unlockCode);

/* Frees an identity, unmasking its private key in the log of `ctx`: 64 when
 * absent, 77 for another record, else 0. */
int32_t freeIdentity(tkctx *ctx, tkIdentity *identity);

/* The default identity file text (borrowed, process lifetime), or NULL when
 * the installation supplies none or it is no identity. */
perm_chars tkDefaultIdentity(void);

/* Reads a public certificate (NULL: the default identity's) into a new
 * identity without private key, certificate or hash; pieces after the
 * twelfth are ignored. 59 for fewer than twelve pieces or no default
 * identity. The secure message's certificate reader builds on it. */
int32_t tkIdentityFromCert(trans_chars cert, tkIdentity **out);

#ifdef __cplusplus
}
#endif

#endif
