/*
 * The provider lookup: which provider hosts an account, asked of the lookup
 * service with digests of the user name and the password only. The service
 * runs on three hosts whose URLs come from the installation setting
 * plsHostPattern (one "%d" for the host number 1 to 3). The lookup starts at
 * a semi-random host and moves on to the next (3 wraps to 1) when a host
 * answers with a failure other than "INVALID"; at most three attempts.
 */
#ifndef CTK_TK_PLS_H
#define CTK_TK_PLS_H

#include <stdbool.h>
#include <stdint.h>

#include "tk_context.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Looks the context's user up and sets (and stores) the provider URL.
 * 64 for a missing context, user name or password, 99 without the host
 * pattern setting; a transport failure ends the lookup with its code; the
 * last reply's failure otherwise (10 for every status but "OK"). */
int32_t providerLookup(tkctx *ctx);

/* Reads a lookup reply: *url (new text) on status "OK". 64 for a missing
 * argument, 59 for text that is not JSON or an "OK" without "providerUrl",
 * 10 for any other status; *retry is set unless this reply's status was
 * "INVALID". */
int32_t parsePlsLookup(trans_chars reply, alloc_chars *url, bool *retry);

#ifdef __cplusplus
}

/* providerLookup starting at host `firstHost` (1 to 3), for tests. */
int32_t tkProviderLookupFrom(tkctx *ctx, int firstHost);
#endif

#endif
