/*
 * The user's identity: certificate and key pair issued by the provider.
 */
#ifndef CTK_TK_IDENTITY_H
#define CTK_TK_IDENTITY_H

#include "tk_context.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frees an identity, unmasking its private key in the log of `ctx`: 64 when
 * absent, 77 for another record, else 0. */
int32_t freeIdentity(tkctx *ctx, tkIdentity *identity);

#ifdef __cplusplus
}
#endif

#endif
