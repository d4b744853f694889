/*
 * The toolkit context: one record per engine instance holding the user's
 * provider account, the parsed identity, the provider configuration, the
 * shared provider session, the proxy resolver, the HTTP transfer settings,
 * what the connect request says about the application and device, and the
 * key-value store in which the toolkit keeps its settings.
 *
 * The box engine creates the context with newContext and extends the record
 * after `devMode` with its own fields, so an engine instance handle points at
 * a tkctx (type word 2350).
 *
 * The account texts (provider URL, user, password) are read by HTTP and
 * engine threads while another thread may replace them: readers copy them
 * under `amux` with tkAccountCopy; writers replace them under the same lock.
 */
#ifndef CTK_TK_CONTEXT_H
#define CTK_TK_CONTEXT_H

#include <stdbool.h>
#include <stdint.h>

#include "vu_base.h"
#include "vu_list.h"
#include "vu_map.h"
#include "vu_thread.h"

#ifdef __cplusplus
#include <atomic>
#include <mutex>
#include <string>
#include <vector>
extern "C" {
#endif

struct KvStore;
typedef struct tkIdentity tkIdentity;
typedef struct tkProviderConfig tkProviderConfig;
typedef struct tkSession tkSession;
typedef struct tkAdConfig tkAdConfig;
typedef struct proxy proxy;
typedef struct tkEngineServices tkEngineServices;

/* Type words of the toolkit's records. */
enum tkTypeWord : vu_uint {
  TK_TYPE_CONTEXT = 2350,
  TK_TYPE_MESSAGE = 2351,
  TK_TYPE_KV_LIST = 2353,
};

/* The toolkit version, also the application version sent on connect unless
 * the engine replaces it. */
#define TK_VERSION "3.0.1-10081"

typedef struct tkctx {
  vu_uint type; /* TK_TYPE_CONTEXT */
  struct KvStore *store;
  bool ownStore;
  char *providerUrl;   /* without a trailing "/" */
  char *providerUrlSl; /* providerUrl + "/" */
  char *protoUrl;      /* providerUrl + "/vexano2.php" */
  char *username;
  char *userRealname;
  bool useDefault;
  char *password; /* secret */
  int64_t reminderDefault;
  tkIdentity *identity;
  vuList emails;
  char *mainEmail;
  char *emailstr;
  sec_t emailExp;
  tkProviderConfig *provider;
  tkSession *sess;
  vuMutex smux;
  int32_t susers;
  tkAdConfig *ads;
  vuSet secrets;
  proxy *prx;
  char *proxyUser;
  char *proxyPass; /* secret */
  char *certPath; /* the installation's trustedCertificates; NULL: the system's store alone */
  long downloadLimit;
  long uploadLimit;
  const char *appOs;
  const char *appName;
  const char *appVersion;
  char *deviceName;
  char *deviceHash;
  int64_t curlTimeout;
  bool devMode;
#ifdef __cplusplus
  /* Guards providerUrl, providerUrlSl, protoUrl, username and password. */
  std::mutex *amux;
#else
  void *amux;
#endif
  /* Engine fields that the session registration writes: hasAuth becomes 1
   * after a login made for a session user, doesKoravel 1 or 0 from the
   * member flags of each login (the engine starts it at 2, not known). */
  uint8_t hasAuth;
  uint8_t doesKoravel;
  /* Sessions voided and replaced while other users were registered: they
   * stay valid for those users' requests until the count returns to 0
   * (under smux; freed with the context). */
#ifdef __cplusplus
  std::vector<tkSession *> *retired;
#else
  void *retired;
#endif
  /* The engine's quit flag, read by every HTTP and mail transfer of this
   * context: once it is raised, transfers in progress end with 98
   * (VXEC_USER_ABORT).
   * NULL: transfers are never aborted. Not owned. */
#ifdef __cplusplus
  std::atomic<bool> *quit;
#else
  void *quit;
#endif
  /* Seconds an HTTP or mail transfer may go without moving a byte before it
   * fails with 58; 0 or less: 120. */
  int64_t stallTimeout;
  /* The box engine's services (engine_services.h); NULL: the toolkit alone.
   * Not owned. */
  const tkEngineServices *services;
  /* Chosen by newContext from the environment and the installation settings
   * and fixed for the context's life: the clearing service's identifier (7
   * production, 6 development) and X25519 public key ("" when the
   * installation has none), and the lowest lookup-key index accepted (2, or
   * 1 for development keys; the highest is lastPlsKey). */
  int32_t clearingId;
  const char *clearingKey; /* borrowed from the installation settings */
  int32_t firstPlsKey;
  /* The lasting failures this instance has told the user of, so that each
   * is told once (tk_notice.h); made with the context, freed with it. */
#ifdef __cplusplus
  struct tkNotices *notices;
#else
  void *notices;
#endif
  /* The budgets that the download and upload limits bound all transfers of
   * this context by together (tk_rate.h); made with the context, freed with
   * it. */
#ifdef __cplusplus
  struct tkRates *rates;
#else
  void *rates;
#endif
} tkctx;

/* The highest lookup-key index accepted (the same for every context). */
extern const int32_t lastPlsKey;

/* Creates a context on `store` (NULL: a null store that the context owns).
 * The account arguments are accepted and not used. 64 for a missing out
 * argument, 99 when libcurl cannot be initialised, the store check's code
 * for an invalid store. */
int32_t newContext(tkctx **out, struct KvStore *store, trans_chars providerUrl, trans_chars user, trans_chars pass);
/* The same for a caller that extends the record in place (the engine): the
 * record is `size` bytes, zeroed after the toolkit part, and freeContext
 * releases it. 77 for a size below sizeof(tkctx). */
int32_t newContextOfSize(tkctx **out, struct KvStore *store, vusize size);
/* Releases the context and everything it owns; 77 for a missing one. */
int32_t freeContext(tkctx *ctx);
/* The context behind a handle, or NULL when it is none. */
tkctx *getTkCtx(const void *handle);
perm_chars ytkVersion(void);

/* Sets the provider URL (one trailing "/" cut) and the URLs derived from it;
 * with `store`, also the "providerUrl" setting. A blank URL clears them. */
void setProvider(tkctx *ctx, trans_chars url, bool store);
/* Sets the user name; with `store`, lower-cased, stored as "vexanoUser", and
 * the stored identity of the previous user removed. A blank name clears it. */
void setUsername(tkctx *ctx, trans_chars name, bool store);
/* Replaces the text at `field`; a secret is registered with the cleaner
 * under `label` before the change is logged. True when it changed. */
bool stringChanged(tkctx *ctx, char **field, trans_chars value, bool secret, trans_chars label);
/* Reads a positive number from the store: the default when absent, 77 (the
 * number unchanged) for a value below 1 or no number. */
int32_t loadNumber(tkctx *ctx, trans_chars key, int64_t def, int64_t *out);
/* Sets a number field and its setting together; without a value, the default
 * and the setting removed. */
int32_t setIntOrDefault(tkctx *ctx, int64_t *field, trans_chars key, trans_chars value, int64_t def);
/* Machine-bound values: ecb-aes-256 under the machine code. */
int32_t storeEncrypted(tkctx *ctx, trans_chars key, trans_chars text);
int32_t loadEncrypted(tkctx *ctx, trans_chars key, alloc_chars *out);
int32_t machineEncrypt(tkctx *ctx, trans_chars text, alloc_chars *out);
int32_t machineDecrypt(tkctx *ctx, trans_chars cipher, alloc_chars *out);
/* Forgets the account (and with `resetAll` the connect time-out). */
int32_t zapTkSettings(tkctx *ctx, bool resetAll);
/* Forgets the provider configuration; it is fetched again when needed. */
int32_t zapConfiguration(tkctx *ctx);

#ifdef __cplusplus
}

/* Copies of the account texts taken under the context's lock. */
struct tkAccount {
  std::string providerUrl;
  std::string providerUrlSl;
  std::string protoUrl;
  std::string username;
  std::string password;
};
tkAccount tkAccountCopy(const tkctx *ctx);

/* While it lives, tkAccountCopy on the constructing thread gives `password`
 * in place of the context's: a login on that thread (tkLogin) tries the
 * candidate, no other thread sees it, and the context keeps its own. */
class tkThreadPassword {
 public:
  explicit tkThreadPassword(std::string password);
  ~tkThreadPassword();
  tkThreadPassword(const tkThreadPassword &) = delete;
  tkThreadPassword &operator=(const tkThreadPassword &) = delete;

 private:
  std::string password_;
  const std::string *previous_;
};

/* The clearing service that the environment selects: with VX_CLKEYID "1"
 * the development key (identifier 6), otherwise the production key
 * (identifier 7); the key is borrowed from the installation settings, ""
 * when they have none. newContext keeps the choice in the context. */
struct tkClearingChoice {
  int32_t id;
  const char *key;
  bool development;
};
tkClearingChoice tkChooseClearing();
/* The lowest lookup-key index that the environment selects: 1 with
 * VX_PLSKEYID "1", otherwise 2. newContext keeps it in the context. */
int32_t tkChooseFirstPlsKey();
#endif

#endif
