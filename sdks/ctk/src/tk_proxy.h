/*
 * The proxy resolver of a context: decides for every outgoing connection
 * whether it goes directly or through a proxy, and which one. It holds either
 * a static proxy URL or the location of a proxy auto-configuration (PAC)
 * script (a local file, or an http(s) URL fetched directly). A script is run
 * by pacparser, loaded at run time (tk_pacparser.h) when a location is first
 * set; without the library a location is refused and connections go direct.
 *
 * The script is fetched again at most every 60 seconds while fetching and
 * loading succeed, and on every request while they fail. The process has one
 * PAC evaluator, held by one resolver at a time and used only under that
 * resolver's mutex. Lock order: a resolver's mutex may be held while the
 * pool's is taken (a fetch goes through the pool), never the reverse.
 *
 * Setting a static proxy drops the PAC location and the reverse, in the
 * resolver and in the context's settings ("proxyServer", "proxyPacFile").
 */
#ifndef CTK_TK_PROXY_H
#define CTK_TK_PROXY_H

#include <stdint.h>

#include "tk_context.h"
#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new resolver of `ctx` holding nothing. */
proxy *newProxy(tkctx *ctx);
/* Ends the resolver (waiting for an operation in progress), releases the PAC
 * evaluator when it holds it, and frees it. NULL is allowed; returns NULL. */
proxy *freeProxy(proxy *prx);
/* Releases the PAC evaluator when this resolver holds it and forgets the PAC
 * location (the stored "proxyPacFile" setting stays). NULL is allowed. */
void cleanup(proxy *prx);

/* Sets the static proxy; a blank one clears it (the PAC location stays).
 * A new proxy drops the PAC location. 0; 324 when it is the current one;
 * 64 for a missing resolver, 77 for one that is being freed. */
int32_t setProxy(proxy *prx, trans_chars proxyUrl);
/* Sets the PAC location ("file://" + path, a bare path, or an http(s) URL);
 * a blank one clears it (the static proxy stays). A new location drops the
 * static proxy. 0; 324 when it is the current one; 97 without the PAC
 * library (nothing changes); 99 when the evaluator cannot start; 325 when
 * another resolver holds the process's one evaluator; 64 for a missing
 * resolver, 77 for one that is being freed. */
int32_t setPacUrl(proxy *prx, trans_chars pacUrl);
/* The proxy URL to use for `url` as new text (the caller frees it), or NULL
 * for a direct connection. `host` defaults to the URL's host; `ctx` is
 * needed only to fetch a script over HTTP(S). A script that cannot be
 * fetched or answered gives NULL. PAC answers map to: "PROXY h:p" and
 * "HTTP h:p" to "h:p", "HTTPS h:p" to "https://h:p", "SOCKS h:p" and
 * "SOCKS4 h:p" to "socks4a://h:p", "SOCKS5 h:p" to "socks5h://h:p",
 * "DIRECT" or an empty piece to NULL; the first piece that maps decides. */
alloc_chars getProxy(tkctx *ctx, proxy *prx, trans_chars url, trans_chars host);

#ifdef __cplusplus
}
#endif

#endif
