/*
 * The proxy resolver of a context: a static proxy, or a proxy
 * auto-configuration script fetched and answered for each request.
 */
#ifndef CTK_TK_PROXY_H
#define CTK_TK_PROXY_H

#include "tk_context.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new resolver of `ctx` holding nothing. */
proxy *newProxy(tkctx *ctx);
/* Ends and frees the resolver (NULL allowed); returns NULL. */
proxy *freeProxy(proxy *prx);

#ifdef __cplusplus
}
#endif

#endif
