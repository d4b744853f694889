/*
 * The provider configuration: the provider's name, home page, logo,
 * invitation templates and RSA public key, the last vouched for by a
 * signature of the lookup service. Fetched once without a session, verified
 * against the lookup service's public keys (installation settings plsKey1
 * ... plsKey4, indexes firstPlsKey to lastPlsKey accepted), parsed into the
 * context and cached as received in the settings store ("configuration.json")
 * so that later starts need no request. The cache belongs to the provider
 * URL: setProvider drops it when the URL changes.
 *
 * Also here: the three session requests whose decrypted payloads go to the
 * box engine as JSON text (user data, metrics, list of secure messages).
 */
#ifndef CTK_TK_CONFIG_H
#define CTK_TK_CONFIG_H

#include <stdbool.h>
#include <stdint.h>

#include "tk_context.h"
#include "vu_map.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TK_TYPE_PROVIDER_CONFIG = 2354,
  TK_TYPE_AD_CONFIG = 2355,
};

struct tkProviderConfig {
  vu_uint type;     /* TK_TYPE_PROVIDER_CONFIG */
  char *data;       /* the verified "providerData" as received */
  char *name;       /* "providerName" */
  char *homePage;   /* "providerHomepage" */
  uint8_t *logo;    /* decoded "providerLogo", or NULL */
  vusize logoLen;
  char *key;        /* the provider's RSA public key text */
  char *version;    /* set by the connect step */
  char *htmlMsg;    /* not filled; released with the record */
  char *textMsg;
  vuMap boxInvites; /* "en", "de", "fr", "cn" -> template text; NULL without a logo */
  char *chkSum;     /* "confChkSum" */
};

struct tkAdTime {
  int64_t sec;
  int64_t usec;
};

struct tkAdConfig {
  vu_uint type; /* TK_TYPE_AD_CONFIG */
  char *url;
  char *hash;
  char *imageName;
  char *links;
  struct tkAdTime age;
};

/* Loads the configuration (from the store, else from the provider, running
 * the provider lookup first when there is no provider URL), verifies and
 * parses it, caches a fetched reply in the store and replaces the context's
 * `provider`. 64 / 77 for a missing / invalid context; the codes of the
 * steps below; a reply that cannot be cached is not taken into use (the
 * store's code). The context keeps its previous configuration on failure. */
int32_t getConfiguration(tkctx *ctx);

/* The configuration reply text: the stored one (*local true) or a fetched one
 * (*local false). *json is new text. 64 for a missing argument; the lookup's
 * or the transport's code. */
int32_t loadConfigurationJson(tkctx *ctx, alloc_chars *json, bool *local);

/* Parses and verifies a configuration reply into a new record (*config,
 * released with freeProviderConfig). 64 for a missing argument, 59 for text
 * that is not JSON or a missing required member, the codes of
 * verifyProviderData and of Base64 decoding. */
int32_t parseProviderConfig(tkProviderConfig **config, trans_chars json);
/* The same, accepting the lookup-key range that `ctx` chose when it was
 * made; the context-free form above accepts the range the environment
 * selects now (tkChooseFirstPlsKey). */
int32_t tkParseProviderConfig(const tkctx *ctx, tkProviderConfig **config, trans_chars json);

/* Checks "providerData" (key index | signature | provider key) against the
 * indexed lookup service key and hands out a copy of the provider key.
 * 64 for a missing argument; 59 for other than three pieces or an index
 * outside the context's firstPlsKey..lastPlsKey; the verification's code (99 for a
 * signature that does not verify, 77 for a key text that does not read). */
int32_t verifyProviderData(trans_chars providerData, alloc_chars *providerKey);
int32_t tkVerifyProviderData(const tkctx *ctx, trans_chars providerData, alloc_chars *providerKey);

/* Session requests: the decrypted payload of "getuserdata", "getMetrics"
 * and "getVxnList" as new text. 64 for a missing argument; the session's,
 * the transport's and the envelope's codes. */
int32_t loadUserDataJson(tkctx *ctx, alloc_chars *json);
int32_t loadMetricsJson(tkctx *ctx, alloc_chars *json);
int32_t loadVxnListJson(tkctx *ctx, alloc_chars *json);

/* 64 when absent, 77 for another record, else 0. */
int32_t freeProviderConfig(tkProviderConfig *config);
int32_t freeAdConfig(tkAdConfig *ads);

#ifdef __cplusplus
}
#endif

#endif
