/*
 * The toolkit context: creation and release, the account setters and the
 * settings kept in the context's key-value store.
 */
#include "tk_context.h"

#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>

#include <memory>
#include <string>

#include "lnuvacor.h"
#include "tk_config.h"
#include "tk_identity.h"
#include "tk_install.h"
#include "tk_misc.h"
#include "tk_notice.h"
#include "tk_pool.h"
#include "tk_proxy.h"
#include "tk_rate.h"
#include "tk_session.h"
#include "vu_file.h"
#include "vu_handle.h"
#include "vu_kvstore.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_type.h"

// Builds and tears down the toolkit record that the rest of the toolkit works on, and keeps its
// fields in step with persisted settings. Creation picks keys from the environment, attaches a
// store and then loads numbers from it, so the store has to be in place before any setting is
// read. Account texts change under `amux` and are read through tkAccountCopy, while store writes
// happen after the lock is released. Numbers and encrypted texts pass through the same two store
// helpers, and a NULL value asks for an entry to be deleted. freeContext releases memory but
// leaves stored settings alone; the zap functions are what erase them.
const int32_t lastPlsKey = 4;

namespace {

// freeContext compares the address of this array, and of kAppVersion, with the context's fields to
// tell built-in names from heap copies, so the context has to point at these very arrays.
constexpr const char kAppName[] = "boxtk";
constexpr const char kAppVersion[] = TK_VERSION;
constexpr const char kAppOs[] = "osx";
constexpr const char kMachineAlg[] = "ecb-aes-256";
constexpr int64_t kDefaultTimeout = 8;
constexpr int64_t kDefaultDays = 3;

using Text = vu::UniqueText;

// Only the exact text "1" counts: an unset variable, "01" or "true" all give false.
bool envIsOne(const char *name) {
  const char *value = vuGetenv(name);
  return value != nullptr && strcmp(value, "1") == 0;
}

// The store and its `set` hook are checked on each call, so a store without write support yields a
// code, not a jump through NULL.
int32_t storeSet(tkctx *ctx, const char *key, const char *value) {
  KvStore *store = ctx->store;
  if (vuValidStore(store) != VXEC_OK || store->set == nullptr) return VXEC_INVALID_PARAMETER;
  return store->set(store, key, value, static_cast<vusize>(-1));
}

/* The stored value as new text, or nothing; *code the store's answer. */
Text storeGet(tkctx *ctx, const char *key, int32_t *code = nullptr) {
  KvStore *store = ctx->store;
  char *value = nullptr;
  vusize len = 0;
  const int32_t rc = (vuValidStore(store) != VXEC_OK || store->get == nullptr)
                         ? VXEC_INVALID_PARAMETER
                         : store->get(store, key, &value, &len);
  if (code != nullptr) *code = rc;
  if (rc != VXEC_OK) {
    // A failing store may still have set the pointer, so it is released here; free accepts NULL.
    free(value);
    return nullptr;
  }
  // Text takes ownership of the store's buffer. A store that answers VXEC_OK with no value gives
  // an empty Text while *code stays VXEC_OK.
  return Text(value);
}

void removeConfiguration(tkctx *ctx) {
  if (storeSet(ctx, "configuration.json", nullptr) != VXEC_OK) {
    VU_LOG(VU_LOG_CRIT, "Failed to delete %s", "configuration.json");
  }
  // The parsed copy goes even when the stored entry could not be deleted, so this context stops
  // using the old configuration either way.
  if (ctx->provider != nullptr) freeProviderConfig(ctx->provider);
  ctx->provider = nullptr;
}

void freeText(char **field) {
  free(*field);
  *field = nullptr;
}

/* The installation's own certificate authorities as new text, or NULL: a
 * PEM file or a hashed folder (c_rehash) trusted beside the system's store.
 * libcurl here is built with both a default bundle and a default folder, and
 * verification loads both: initCurlCon hands a file over in the bundle's
 * place and a folder in the folder's, so the other default stays in use. */
char *trustedCertificates() {
  const char *path = tkInstallSetting(TK_INSTALL_TRUSTED_CERTIFICATES);
  if (vuStrEmpty(path)) return nullptr;
  if (!vuIsFile(path) && !vuIsDir(path)) {
    VU_LOG(VU_LOG_WARN, "trusted certificates '%s' of the installation are neither a file nor a folder; not used",
           path);
    return nullptr;
  }
  VU_LOG(VU_LOG_VERB, "trusting the certificate authorities in '%s' beside the system's", path);
  return vuStrDup(path);
}

int32_t newContextOfSize(tkctx **out, vusize size, KvStore *store) {
  if (out == nullptr) return VXEC_PARAMETER_NOT_SET;
  *out = nullptr;
  const tkClearingChoice clearing = tkChooseClearing();
  const bool dev = clearing.development;
  VU_LOG(VU_LOG_VERB, dev ? "Using development clearing key #%d %s" : "Using production clearing key #%d %s",
         clearing.id, clearing.key);
  const int32_t plsKey = tkChooseFirstPlsKey();
  VU_LOG(VU_LOG_VERB, plsKey == 1 ? "Using development pls key #%d" : "Using production pls key #%d", plsKey);
  // Runs before the record is allocated, so a failure here has nothing to release and *out is
  // already NULL.
  const CURLcode curlRc = curl_global_init(CURL_GLOBAL_ALL);
  if (curlRc != CURLE_OK) {
    VU_LOG(VU_LOG_CRIT, "Failed initializing curl. Ec: %d", static_cast<int>(curlRc));
    return VXEC_GENERAL;
  }

  auto *ctx = static_cast<tkctx *>(vuMallocSize(1, size));
  ctx->type = TK_TYPE_CONTEXT;
  // Settles the store before anything else is built: a refused store then needs only the bare
  // record freed, and the loadNumber calls below need a store to read.
  if (store != nullptr) {
    const int32_t rc = vuValidStore(store);
    if (rc != VXEC_OK) {
      TK_SET_ERROR("got bogus storage parameter ec: %d", rc);
      free(ctx);
      return rc;
    }
    ctx->store = store;
  } else {
    ctx->store = vuNewNullStore();
    ctx->ownStore = true;
  }
  // The record is raw memory whose members are never constructed, so the mutex lives in its own
  // heap object; freeContext takes it back into a unique_ptr.
  ctx->amux = std::make_unique<std::mutex>().release();
  ctx->secrets = vuSetNew(vuTypeStrDup());
  ctx->smux = vuMutexInit();
  ctx->prx = newProxy(ctx);
  ctx->appName = kAppName;
  ctx->appVersion = kAppVersion;
  ctx->appOs = kAppOs;
  ctx->deviceName = vuGetHostname();
  ctx->deviceHash = tkSha1(getMaschineCode(), CC_ENC_HEX);
  // Preset because loadNumber leaves its output alone when it refuses a value: with "0" stored it
  // returns an error and the time-out stays 8.
  int64_t timeout = kDefaultTimeout;
  loadNumber(ctx, "connectTimeout", kDefaultTimeout, &timeout);
  ctx->curlTimeout = static_cast<uint32_t>(timeout);
  ctx->reminderDefault = kDefaultDays;
  loadNumber(ctx, "defaultDays", kDefaultDays, &ctx->reminderDefault);
  ctx->certPath = trustedCertificates();
  ctx->devMode = dev;
  ctx->clearingId = clearing.id;
  ctx->clearingKey = clearing.key;
  ctx->firstPlsKey = plsKey;
  ctx->notices = tkNoticesNew();
  ctx->rates = tkRatesNew();
  *out = ctx;
  return VXEC_OK;
}

}  // namespace

tkClearingChoice tkChooseClearing() {
  const bool dev = envIsOne("VX_CLKEYID");
  // The same flag picks both the setting name and the identifier, so key and number cannot
  // diverge: VX_CLKEYID "1" gives the development setting with 6, anything else the production
  // setting with 7.
  const char *key = tkInstallSetting(dev ? "clearingKeyDevelopment" : "clearingKeyProduction");
  return {dev ? 6 : 7, key == nullptr ? "" : key, dev};
}

int32_t tkChooseFirstPlsKey() { return envIsOne("VX_PLSKEYID") ? 1 : 2; }

namespace {
/* The candidate of this thread's tkThreadPassword, or NULL. */
thread_local const std::string *threadPassword = nullptr;
}  // namespace

tkThreadPassword::tkThreadPassword(std::string password)
    : password_(std::move(password)), previous_(threadPassword) {
  // Points into this object, which therefore must stay where it is and end on the thread that made
  // it. Nested objects have to end in reverse order, as scopes do, for `previous_` to be right.
  threadPassword = &password_;
}

tkThreadPassword::~tkThreadPassword() {
  // Restored before the wipe, so the thread's pointer never refers to cleared text.
  threadPassword = previous_;
  explicit_bzero(password_.data(), password_.size());
}

tkAccount tkAccountCopy(const tkctx *ctx) {
  // Held for the whole copy, so URL, user and password belong together and a later setter cannot
  // free a text being read.
  std::lock_guard lock(*ctx->amux);
  auto text = [](const char *p) { return p == nullptr ? std::string() : std::string(p); };
  return {text(ctx->providerUrl), text(ctx->providerUrlSl), text(ctx->protoUrl), text(ctx->username),
          threadPassword != nullptr ? *threadPassword : text(ctx->password)};
}

int32_t newContext(tkctx **out, KvStore *store, trans_chars, trans_chars, trans_chars) {
  return newContextOfSize(out, sizeof(tkctx), store);
}

int32_t newContextOfSize(tkctx **out, KvStore *store, vusize size) {
  // Creation writes every toolkit field, so a smaller record would be overrun.
  if (size < sizeof(tkctx)) return VXEC_INVALID_PARAMETER;
  return newContextOfSize(out, size, store);
}

int32_t freeContext(tkctx *ctx) {
  if (getTkCtx(ctx) == nullptr) return VXEC_INVALID_PARAMETER;
  cpClear();
  cleanerClear(ctx);
  ctx->secrets = vuSetFree(ctx->secrets);
  ctx->prx = freeProxy(ctx->prx);
  if (ctx->identity != nullptr) freeIdentity(ctx, ctx->identity);
  ctx->sess = freeSession(ctx->sess);
  // The unique_ptr frees only the vector; the sessions it points to are released one by one in the
  // loop.
  std::unique_ptr<std::vector<tkSession *>> retired(ctx->retired);
  if (retired != nullptr) {
    for (tkSession *sess : *retired) freeSession(sess);
  }
  ctx->smux = vuMutexFree(ctx->smux);
  // Frees the parsed copy directly instead of through removeConfiguration, which would also delete
  // the stored one that a later context can load.
  if (ctx->provider != nullptr) freeProviderConfig(ctx->provider);
  if (ctx->ads != nullptr) freeAdConfig(ctx->ads);
  // A store passed in by the caller stays the caller's.
  if (ctx->ownStore) vuFreeStore(ctx->store);
  ctx->emails = vuListFree(ctx->emails);
  for (char **text : {&ctx->providerUrl, &ctx->providerUrlSl, &ctx->protoUrl, &ctx->username, &ctx->userRealname,
                      &ctx->password, &ctx->mainEmail, &ctx->emailstr, &ctx->deviceName, &ctx->deviceHash,
                      &ctx->proxyUser, &ctx->proxyPass, &ctx->certPath}) {
    freeText(text);
  }
  if (ctx->appName != kAppName) free(const_cast<char *>(ctx->appName));
  if (ctx->appVersion != kAppVersion) free(const_cast<char *>(ctx->appVersion));
  tkNoticesFree(ctx->notices);
  tkRatesFree(ctx->rates);
  std::unique_ptr<std::mutex> amux(ctx->amux);
  *ctx = tkctx{};
  free(ctx);
  return VXEC_OK;
}

// Works for an engine's extended record too, since the toolkit part with its type word comes
// first.
tkctx *getTkCtx(const void *handle) { return vu::handleGet<tkctx>(handle, TK_TYPE_CONTEXT); }

perm_chars ytkVersion(void) { return kAppVersion; }

void setProvider(tkctx *ctx, trans_chars url, bool store) {
  if (getTkCtx(ctx) == nullptr) return;
  std::unique_lock lock(*ctx->amux);
  if (vuStrEquals(ctx->providerUrl, url)) return;
  /* A configuration belongs to its provider: kept for another URL, the next
   * connect would fail its signature check for good. */
  std::string cut = vuStrEmpty(url) ? std::string() : std::string(url);
  if (cut.ends_with('/')) cut.pop_back();
  // Worked out before the old URL is freed below. With "p" set, "p/" is cut to "p" and the
  // configuration stays; "q" or a blank URL drops it. With no URL set before, nothing is dropped.
  const bool dropConfiguration = !vuStrEmpty(ctx->providerUrl) && cut != ctx->providerUrl;
  freeText(&ctx->providerUrlSl);
  freeText(&ctx->providerUrl);
  freeText(&ctx->protoUrl);
  if (vuStrEmpty(url)) {
    lock.unlock();
    if (dropConfiguration) removeConfiguration(ctx);
    if (store) storeSet(ctx, "providerUrl", nullptr);
    return;
  }
  ctx->providerUrl = vuStrDup(cut.c_str());
  ctx->providerUrlSl = vuStrDup((cut + "/").c_str());
  ctx->protoUrl = vuStrDup((cut + "/vexano2.php").c_str());
  // Released before the store calls, so threads copying the account do not wait for them.
  lock.unlock();
  if (dropConfiguration) removeConfiguration(ctx);
  if (store) storeSet(ctx, "providerUrl", cut.c_str());
}

void setUsername(tkctx *ctx, trans_chars name, bool store) {
  if (getTkCtx(ctx) == nullptr) return;
  {
    std::lock_guard lock(*ctx->amux);
    if (vuStrEquals(ctx->username, name)) return;
  }
  // The old user's identity is deleted before the new name is set, outside the lock; the lock is
  // then taken again for the change.
  if (store) storeSet(ctx, "identity.wdq", nullptr);
  std::unique_lock lock(*ctx->amux);
  freeText(&ctx->username);
  if (vuStrEmpty(name)) {
    lock.unlock();
    if (store) storeSet(ctx, "vexanoUser", nullptr);
    return;
  }
  ctx->username = store ? vuUtf8ToLower(name) : vuStrDup(name);
  // Copied while locked, because another thread may free the field once the lock is released.
  const std::string stored = ctx->username == nullptr ? "" : ctx->username;
  lock.unlock();
  if (store) storeSet(ctx, "vexanoUser", stored.c_str());
}

// Takes no lock itself: for a field guarded by `amux` the caller must hold it.
bool stringChanged(tkctx *ctx, char **field, trans_chars value, bool secret, trans_chars label) {
  // Equal texts have to stop here: registering and then unregistering the same secret could leave
  // the current one unmasked.
  if (field == nullptr || vuStrEquals(*field, value)) return false;
  /* The new value is masked before the change is logged, the old one only
   * unmasked afterwards: neither shows in the line. */
  if (secret && value != nullptr) cleanerAdd(ctx, value, label);
  VU_LOG(VU_LOG_VERB, "updating %s from '%s' to '%s'", label == nullptr ? "" : label,
         *field == nullptr ? "" : *field, value == nullptr ? "" : value);
  if (secret && *field != nullptr) cleanerDel(ctx, *field);
  free(*field);
  *field = vuStrDup(value);
  return true;
}

int32_t loadNumber(tkctx *ctx, trans_chars key, int64_t def, int64_t *out) {
  if (getTkCtx(ctx) == nullptr || key == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  // The store's code is not asked for, so a missing key and a failed read both lead to the
  // default.
  Text value = storeGet(ctx, key);
  if (value != nullptr) {
    int64_t number = 0;
    vuStrParseInt64(value.get(), nullptr, 10, &number);
    if (number < 1) return VXEC_INVALID_PARAMETER;
    *out = number;
  } else {
    *out = def;
  }
  VU_LOG(VU_LOG_VERB, "returning %s: %lld", key, static_cast<long long>(*out));
  return VXEC_OK;
}

int32_t setIntOrDefault(tkctx *ctx, int64_t *field, trans_chars key, trans_chars value, int64_t def) {
  if (getTkCtx(ctx) == nullptr || field == nullptr || key == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (value == nullptr) {
    *field = def;
    storeSet(ctx, key, nullptr);
    return VXEC_OK;
  }
  int64_t number = 0;
  vuStrParseInt64(value, nullptr, 10, &number);
  // Refused before anything is written, so "0" or "-5" leaves both the field and its setting as
  // they were.
  if (number < 1) return VXEC_INVALID_PARAMETER;
  *field = number;
  storeSet(ctx, key, value);
  return VXEC_OK;
}

int32_t machineEncrypt(tkctx *ctx, trans_chars text, alloc_chars *out) {
  if (ctx == nullptr || text == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  // The key is the machine code, so the result can be read back only where getMaschineCode gives
  // the same text; `ctx` is merely checked for NULL.
  return tkEncryptString(kMachineAlg, text, getMaschineCode(), nullptr, out);
}

int32_t machineDecrypt(tkctx *ctx, trans_chars cipher, alloc_chars *out) {
  if (ctx == nullptr || cipher == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  return tkDecryptString(kMachineAlg, cipher, getMaschineCode(), nullptr, out);
}

int32_t storeEncrypted(tkctx *ctx, trans_chars key, trans_chars text) {
  if (getTkCtx(ctx) == nullptr || key == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (text == nullptr) return storeSet(ctx, key, nullptr);
  char *cipher = nullptr;
  const int32_t rc = machineEncrypt(ctx, text, &cipher);
  if (rc != VXEC_OK) {
    return rc;
  }
  // Owns the cipher text so that it is freed after the store call, whatever that returns.
  Text owned(cipher);
  return storeSet(ctx, key, cipher);
}

int32_t loadEncrypted(tkctx *ctx, trans_chars key, alloc_chars *out) {
  if (getTkCtx(ctx) == nullptr || key == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  Text cipher = storeGet(ctx, key, &rc);
  // Without a stored value the store's own code is returned and *out is not written, so callers
  // should preset it.
  if (cipher == nullptr) return rc;
  rc = machineDecrypt(ctx, cipher.get(), out);
  return rc;
}

int32_t zapTkSettings(tkctx *ctx, bool resetAll) {
  if (getTkCtx(ctx) == nullptr) return VXEC_INVALID_PARAMETER;
  if (resetAll) {
    ctx->curlTimeout = kDefaultTimeout;
    storeSet(ctx, "connectTimeout", nullptr);
  }
  // Needed besides setProvider, which drops the configuration only when a URL was set.
  removeConfiguration(ctx);
  setProvider(ctx, nullptr, true);
  setUsername(ctx, nullptr, true);
  {
    std::lock_guard lock(*ctx->amux);
    // The cleaner needs the text to find its entry, so this comes before the free.
    if (!vuStrEmpty(ctx->password)) cleanerDel(ctx, ctx->password);
    freeText(&ctx->password);
  }
  storeSet(ctx, "vexanoPass", nullptr);
  // setUsername returns early when the name does not change and then leaves this entry, so it is
  // deleted here in any case.
  storeSet(ctx, "identity.wdq", nullptr);
  return VXEC_OK;
}

int32_t zapConfiguration(tkctx *ctx) {
  int32_t rc = VXEC_OK;
  // Passes on the handle check's own code for a bad handle, where zapTkSettings answers with a
  // fixed one.
  if (vu::handleGet<tkctx>(ctx, TK_TYPE_CONTEXT, &rc) == nullptr) return rc;
  removeConfiguration(ctx);
  return VXEC_OK;
}
