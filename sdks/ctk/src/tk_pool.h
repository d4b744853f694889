/*
 * The process-wide pool of configured HTTP handles, so that consecutive
 * requests to one server through one proxy with the same limits reuse their
 * connection, and the connection description (cpItem) from which the HTTP
 * client configures a handle (initCurlCon, tk_http.h).
 *
 * A request takes a handle with cpGetHandle and gives it back with
 * cpReleaseHandle. The pooled handle itself never carries a transfer: each
 * transfer of the request runs on a fresh easy handle made from it
 * (cpTransferHandle) and is performed in the pooled item's multi handle
 * (cpPerform), which keeps the connections and name lookups for the next
 * transfer, as the item's share keeps the TLS sessions. An easy handle that
 * carried a transfer keeps state from it that a later transfer's answer can
 * trip over (libcurl 7.88 keeps a pointer to the last header of the
 * previous answer, freed when the next transfer starts, and follows it when
 * an answer's first header line begins with a space or a tab); a fresh
 * handle has none. Handles are matched by an identifier made of everything a
 * reused handle cannot change: scheme, host, port, proxy, proxy credentials,
 * speed limits and, for TLS, the trusted certificates and whether they are
 * checked at all; so a context never gets a connection that another context
 * trusted on other terms. A handle idle for 360 seconds is dropped by the
 * next cpReap; cpClear drops every idle handle at once and the lent ones when
 * they come back. At most TK_POOL_MAX_IDLE handles stay idle (each may hold
 * an open connection): beyond that the least recently used is closed when a
 * handle comes back.
 *
 * The pool and its mutex are process-wide by design (connections are shared
 * by every context) and live until the process ends; every walk or change of
 * the pool holds the mutex, and the proxy is resolved before the mutex is
 * taken (the resolver may itself make a request through the pool).
 */
#ifndef CTK_TK_POOL_H
#define CTK_TK_POOL_H

#include <stdbool.h>
#include <stdint.h>

#include <curl/curl.h>

#include "kxb_options.h"
#include "tk_context.h"
#include "vu_base.h"
#include "vu_thread.h"

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

/* The most idle handles the pool keeps. */
#define TK_POOL_MAX_IDLE 64


/* One connection's description. Callers fill a zeroed record with
 * cpPopulateRestItem (or the mail populate functions) and release what it
 * holds with cpClearItem; the pool's own records are freed by freeCurlPool.
 * Texts are owned by the record; proto, host and port are libcurl's. */
struct curlPoolItem {
  CURL *curlHandle;     /* the pooled handle, NULL until made */
  CURLM *multi;         /* performs its transfers; keeps their connections and name lookups */
  CURLSH *share;        /* its transfers' TLS sessions */
  int64_t curlTimeout;  /* connect time-out in seconds */
  sec_t expires;        /* an idle item may be dropped from this moment */
  bool inUse;           /* lent to a request */
  bool closeMe;         /* drop when given back */
  bool devMode;         /* the context's development mode (configures nothing) */
  bool isSsl;           /* the connection uses TLS (mail: or may use it) */
  bool ignoreSslErrors; /* no peer and host verification (mail only) */
  long downloadLimit;   /* bytes per second, 0 = none */
  long uploadLimit;     /* bytes per second, 0 = none */
  char *smtpUrl;        /* mail items only */
  char *smtpServer;
  char *smtpUser;
  char *smtpPass;
  kxbTlsUse tlsUse;
  CURLU *cu;          /* the parsed request URL */
  char *proto;        /* scheme of the URL */
  char *host;         /* host of the URL */
  char *port;         /* port written in the URL, NULL when none */
  char *proxy;        /* proxy URL, NULL for a direct connection */
  char *proxyUser;    /* requests through a proxy only */
  char *proxyPass;    /* requests through a proxy only; secret */
  char *certPath;     /* trusted certificates file or folder (TLS only) */
  char *identifier;   /* the reuse key */
  /* Mail items only (an HTTP request reads them from its own context): the
   * context's quit flag (not owned, may be NULL) and stall time-out. */
#ifdef __cplusplus
  std::atomic<bool> *quit;
#else
  void *quit;
#endif
  int64_t stallTimeout;
};
typedef struct curlPoolItem *cpItem;

/* Fills a zeroed item for an HTTP or HTTPS request to `url` from the
 * context's transfer settings, through `proxyUrl` (NULL: direct). Does
 * nothing when item, context or URL is missing.
 *
 * The identifier joins by "|", leaving out absent parts: scheme, host, the
 * port when the URL names one, the proxy URL, the proxy user and a digest of
 * the proxy password (never the password itself: the identifier is logged),
 * both limits when either is set, and for TLS the trust: "trust:" and the
 * certificates path, "trust:system" without one, or "trust:none" when the
 * server is not checked. */
void cpPopulateRestItem(cpItem item, tkctx *ctx, trans_chars url, trans_chars proxyUrl);

/* A handle configured for `url`, lent to the caller until cpReleaseHandle;
 * NULL when none could be made (the thread's last error says why). The proxy
 * comes from `prx` (NULL: direct). */
CURL *cpGetHandle(tkctx *ctx, proxy *prx, trans_chars url);
/* A fresh easy handle for one transfer of the lent handle `lent`: the
 * options of `model` (`lent` itself, or an earlier transfer handle of the
 * same request, whose per-request options come along) and the pooled
 * item's share. The caller performs it with cpPerform and cleans it up
 * (curl_easy_cleanup) before giving `lent` back. NULL when it cannot be
 * made (the thread's last error says why). */
CURL *cpTransferHandle(CURL *lent, CURL *model);
/* Performs `transfer` (made by cpTransferHandle for `lent`) in the pooled
 * item's multi handle, so that it reuses the connection the transfers
 * before it left open, as curl_easy_perform would on a handle of its own;
 * libcurl's code of the transfer. */
CURLcode cpPerform(CURL *lent, CURL *transfer);
/* Gives a lent handle back (a handle not in the pool is only logged); when
 * more than TK_POOL_MAX_IDLE handles are then idle, the least recently used
 * idle ones are closed. Returns NULL. */
CURL *cpReleaseHandle(CURL *handle);
/* Drops every idle handle whose expiry has been reached. */
void cpReap(void);
/* Drops every idle handle and marks every lent one to be dropped when it is
 * given back. */
void cpClear(void);
/* Frees what the item holds and resets its settings; curlHandle, expires,
 * inUse, closeMe and isSsl stay. NULL is ignored. */
void cpClearItem(cpItem item);
/* Destructor of a pool record: cleans up its handle, its multi handle
 * (which closes its connections) and its share, clears and frees it;
 * returns NULL. */
cpItem freeCurlPool(cpItem item);
/* The pool's mutex, made with the pool on first use ("Creating mutex" and
 * "Creating pool" at level 3 then). It guards every read and change of the
 * pool; a proxy resolver's mutex may be held while it is taken, never the
 * other way round. */
vuMutex getPoolMux(void);

/* The pool's clock: seconds since the epoch, or the fixed time set by
 * cpSetTestClock. The proxy resolver's cache uses it too. */
sec_t cpNow(void);
/* Testing: fixes cpNow at `now`; 0 returns to the real clock. */
void cpSetTestClock(sec_t now);
/* Testing: the number of pooled handles, lent ones included. */
uint32_t cpPoolSize(void);

#ifdef __cplusplus
}
#endif

#endif
