/*
 * The provider configuration: fetch or read from the store, verification of
 * the provider key against the lookup service's keys, parsing, caching; the
 * three session payload requests; release of the configuration records.
 */
#include "tk_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lnuvacor.h"
#include "tk_http.h"
#include "tk_install.h"
#include "tk_misc.h"
#include "tk_pls.h"
#include "tk_proto.h"
#include "tk_session.h"
#include "vu_handle.h"
#include "vu_json.h"
#include "vu_kvstore.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_type.h"

namespace {

// The one store key for the cached reply: loadConfigurationJson reads it and
// getConfigurationUnsettled writes it, so both must use the same name or the cache is never found.
constexpr const char kConfigKey[] = "configuration.json";

using Text = vu::UniqueText;

using Json = vu::UniqueJson;

// Releases through freeProviderConfig, which refuses a record without the right type tag. A record
// held by Config must therefore have its type set before the first early return, or it would not
// be freed.
struct ConfigDeleter {
  void operator()(tkProviderConfig *c) const { freeProviderConfig(c); }
};
using Config = std::unique_ptr<tkProviderConfig, ConfigDeleter>;

using KvList = tk::UniqueKvList;

/* A required string member as new text; 59 (logged) when it is missing. */
int32_t copyMember(vuJson tree, const char *key, char **field) {
  int32_t rc = VXEC_OK;
  const char *value = vuJsonKeyStr(tree, key, &rc);
  if (rc != VXEC_OK || value == nullptr) {
    TK_SET_ERROR("no %s in provider configuration", key);
    return VXEC_PROTOCOL_ERROR;
  }
  *field = vuStrDup(value);
  return VXEC_OK;
}

/* The invitation templates, each read only when the one before was there. */
int32_t readTemplates(vuJson tree, tkProviderConfig *config) {
  static constexpr struct {
    const char *member;
    const char *lang;
  } kTemplates[] = {{"boxInviteEN", "en"}, {"boxInviteDE", "de"}, {"boxInviteFR", "fr"}, {"boxInviteCN", "cn"}};
  // The map is attached to the record before it is filled, so a failure halfway is cleaned up with
  // the record.
  config->boxInvites = vuMapNew(vuTypeStrDup(), vuTypeStrFree());
  for (const auto &t : kTemplates) {
    int32_t rc = VXEC_OK;
    const char *encoded = vuJsonKeyStr(tree, t.member, &rc);
    // A missing template ends the reading without an error. A reply with boxInviteEN and
    // boxInviteFR but no boxInviteDE yields only "en". Bad Base64, in contrast, fails the whole
    // configuration.
    if (rc != VXEC_OK || encoded == nullptr) break;
    uint8_t *decoded = nullptr;
    rc = b64Decode(encoded, &decoded, nullptr);
    if (rc != VXEC_OK) return rc;
    rc = vuMapPutData(config->boxInvites, t.lang, decoded, nullptr);
    if (rc != VXEC_OK) {
      // On success the map owns the decoded text and frees it; only when the entry was refused
      // does it still belong to this function.
      free(decoded);
      return rc;
    }
  }
  return VXEC_OK;
}

// Common path of the three session requests: get a session, send the request, open the envelope,
// hand out the payload. `logLine` is used as a format string and must hold exactly one %s, for the
// payload.
int32_t payloadRequest(tkctx *ctx, alloc_chars *out, const char *op, const char *body, const char *logLine) {
  TK_BOUNDARY(op);
  if (getTkCtx(ctx) == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  // Tells whether the call below took a registration on the session for this request. Only then is
  // it given back at the end, which happens after a failed request as well.
  bool registered = false;
  int32_t rc = tkGetSessionFn(ctx, &registered, __func__, __FILE__, __LINE__);
  if (rc != VXEC_OK) return tkBoundary.settle(rc);
  vuJson reply = nullptr;
  rc = getEncodedResponse(ctx, body, op, false, false, &reply, nullptr, nullptr);
  Json owned(reply);
  if (rc == VXEC_OK) {
    char *payload = nullptr;
    rc = parseEncoded(ctx, reply, &payload);
    if (rc == VXEC_OK) {
      VU_LOG(VU_LOG_VERB, logLine, payload);
      *out = payload;
    }
  }
  if (registered) tkReleaseSessionFn(ctx, __func__, __FILE__, __LINE__);
  return tkBoundary.settle(rc);
}

/* The lowest lookup-key index the context accepts; the environment's
 * choice for none (the context-free entry points have none to ask). */
int32_t firstPlsKeyOf(const tkctx *ctx) {
  const tkctx *valid = getTkCtx(ctx);
  return valid != nullptr ? valid->firstPlsKey : tkChooseFirstPlsKey();
}

}  // namespace

int32_t verifyProviderData(trans_chars providerData, alloc_chars *providerKey) {
  return tkVerifyProviderData(nullptr, providerData, providerKey);
}

int32_t tkVerifyProviderData(const tkctx *ctx, trans_chars providerData, alloc_chars *providerKey) {
  const int32_t firstPlsKey = firstPlsKeyOf(ctx);
  VU_LOG(VU_LOG_VERB, "checking providerData '%s'", providerData == nullptr ? "" : providerData);
  if (providerData == nullptr || providerKey == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::vector<std::string> pieces;
  std::string_view rest(providerData);
  // Splits at every bar and keeps empty pieces, so the count is exact: "1|sig|" has three pieces,
  // the last one empty, while "1|sig" has two and "1|sig|key|x" four, and both of those are
  // refused.
  for (;;) {
    const size_t bar = rest.find('|');
    pieces.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (pieces.size() != 3) {
    TK_SET_ERROR("got %d pieces instead of 3 from providerData", static_cast<int>(pieces.size()));
    return VXEC_PROTOCOL_ERROR;
  }
  int64_t index = 0;
  perm_chars end = nullptr;
  // The whole first piece must be a number: "2x" stops the parser at the x and is refused. The
  // range check runs before the index is used to form a setting name, so only names for accepted
  // keys are looked up.
  if (vuStrParseInt64(pieces[0].c_str(), &end, 10, &index) != VXEC_OK || end == nullptr || *end != '\0' ||
      index < firstPlsKey || index > lastPlsKey) {
    TK_SET_ERROR("pls key# %s is out of range from %d to %d", pieces[0].c_str(), firstPlsKey, lastPlsKey);
    return VXEC_PROTOCOL_ERROR;
  }
  char setting[16];
  // Index 3 gives "plsKey3"; the accepted indexes are small enough for the 16-byte buffer.
  snprintf(setting, sizeof setting, "plsKey%d", static_cast<int>(index));
  const char *plsKey = tkInstallSetting(setting);
  if (vuStrEmpty(plsKey)) {
    TK_SET_ERROR("no lookup service key %s in the installation settings", setting);
    return VXEC_GENERAL;
  }
  // The signed text is the third piece and the signature the second, so they are passed in the
  // reverse of their order in providerData. The provider key is copied out only after this check
  // has passed.
  const int32_t rc = ccRSAVerify(plsKey, pieces[2].c_str(), pieces[1].c_str());
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed to verify providerData ec: %d '%s'", rc, ccGetError());
    return rc;
  }
  *providerKey = vuStrDup(pieces[2].c_str());
  VU_LOG(VU_LOG_VERB, "successfully verified providerData");
  return VXEC_OK;
}

int32_t parseProviderConfig(tkProviderConfig **config, trans_chars jsonText) {
  return tkParseProviderConfig(nullptr, config, jsonText);
}

// Fills a new record step by step and hands it over only when complete; *config is untouched on
// failure. The provider key is never taken from the JSON directly but comes from the signature
// check on "providerData".
int32_t tkParseProviderConfig(const tkctx *ctx, tkProviderConfig **config, trans_chars jsonText) {
  if (config == nullptr || jsonText == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  Json tree(vuJsonParse(jsonText, &rc));
  if (tree == nullptr) {
    TK_SET_ERROR("provider configuration is no JSON: %s", vuLastError());
    return VXEC_PROTOCOL_ERROR;
  }
  // Each early return below frees a half-filled record through the deleter, so the fields not yet
  // set have to be null at that point.
  Config made(static_cast<tkProviderConfig *>(vuMallocSize(1, sizeof(tkProviderConfig))));
  made->type = TK_TYPE_PROVIDER_CONFIG;
  if ((rc = copyMember(tree.get(), "confChkSum", &made->chkSum)) != VXEC_OK) return rc;
  if ((rc = copyMember(tree.get(), "providerName", &made->name)) != VXEC_OK) return rc;
  if ((rc = copyMember(tree.get(), "providerHomepage", &made->homePage)) != VXEC_OK) return rc;
  if ((rc = copyMember(tree.get(), "providerData", &made->data)) != VXEC_OK) return rc;
  if ((rc = tkVerifyProviderData(ctx, made->data, &made->key)) != VXEC_OK) return rc;
  const char *logo = vuJsonKeyStr(tree.get(), "providerLogo", &rc);
  // The logo is optional: without one the function still succeeds, and the error code of the
  // lookup is dropped. The invitation templates are read only together with a logo, so boxInvites
  // stays null otherwise.
  if (rc == VXEC_OK && logo != nullptr) {
    if ((rc = b64Decode(logo, &made->logo, &made->logoLen)) != VXEC_OK) return rc;
    if ((rc = readTemplates(tree.get(), made.get())) != VXEC_OK) return rc;
  }
  *config = made.release();
  return VXEC_OK;
}

int32_t loadConfigurationJson(tkctx *ctx, alloc_chars *jsonOut, bool *local) {
  if (getTkCtx(ctx) == nullptr || jsonOut == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_VERB, "Starting");
  KvStore *store = ctx->store;
  if (vuValidStore(store) == VXEC_OK && store->get != nullptr) {
    char *value = nullptr;
    vusize len = 0;
    // A stored text goes to the caller as it is, and the caller frees it. It is not checked here;
    // getConfiguration parses and verifies it just like a fetched one.
    if (store->get(store, kConfigKey, &value, &len) == VXEC_OK && value != nullptr) {
      if (local != nullptr) *local = true;
      VU_LOG(VU_LOG_VERB, "Returning: %s", value);
      *jsonOut = value;
      return VXEC_OK;
    }
    // A get that failed may still have set the value; free accepts null for the usual case.
    free(value);
  }
  if (local != nullptr) *local = false;
  tkAccount account = tkAccountCopy(ctx);
  int32_t rc = VXEC_OK;
  if (account.protoUrl.empty()) {
    rc = providerLookup(ctx);
    if (rc != VXEC_OK) {
      return rc;
    }
    // The account is a copy, so the first one does not show the address that providerLookup has
    // just found and has to be taken again.
    account = tkAccountCopy(ctx);
  }
  static constexpr const char kBody[] = "{\"op\": \"getConfiguration\"}";
  tkKvList *params = nullptr;
  rc = newKvList(&params, "data", kBody);
  KvList ownedParams(params);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed to create parameter list. Ec: %d", rc);
    return rc;
  }
  VU_LOG(VU_LOG_VERB, "Doing request: %s", kBody);
  char *result = nullptr;
  rc = doRequest(ctx, account.protoUrl.c_str(), params, &result, nullptr);
  // Owns whatever the request returned, even on failure. An error body is dropped in the branch
  // below, and *jsonOut is set only for VXEC_OK.
  Text owned(result);
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_CRIT, "failed to get config from %s. Ec: %d", account.protoUrl.c_str(), rc);
    owned.reset();
  }
  VU_LOG(VU_LOG_VERB, "Returning: %s", owned == nullptr ? "(none)" : owned.get());
  if (rc == VXEC_OK) *jsonOut = owned.release();
  return rc;
}

/* getConfiguration without its boundary; see below. */
static int32_t getConfigurationUnsettled(tkctx *ctx) {
  VU_LOG(VU_LOG_VERB, "Starting");
  int32_t rc = VXEC_OK;
  if (vu::handleGet<tkctx>(ctx, TK_TYPE_CONTEXT, &rc) == nullptr) return rc;
  char *text = nullptr;
  bool local = false;
  rc = loadConfigurationJson(ctx, &text, &local);
  // Keeps the text alive through parsing and storing, since `text` itself is still used for both.
  Text owned(text);
  if (rc != VXEC_OK) return rc;
  const std::string providerUrl = tkAccountCopy(ctx).providerUrl;
  tkProviderConfig *parsed = nullptr;
  rc = tkParseProviderConfig(ctx, &parsed, text);
  Config config(parsed);
  if (rc != VXEC_OK) {
    return rc;
  }
  // Only a fetched reply is written back, and only after it has been parsed and verified, so a
  // reply that fails verification never reaches the store. The text is stored as received, without
  // its terminator.
  if (!local) {
    KvStore *store = ctx->store;
    // Without a usable store a fetched configuration counts as failed: the function returns before
    // the context is changed, and the new record is freed.
    rc = (vuValidStore(store) != VXEC_OK || store->set == nullptr)
             ? VXEC_INVALID_PARAMETER
             : store->set(store, kConfigKey, text, strlen(text));
    if (rc != VXEC_OK) {
      TK_SET_ERROR("failed to store config from %s in %s. Error: %d - %s", providerUrl.c_str(), kConfigKey,
                   rc, vuLastError());
      return rc;
    }
  }
  // The old record is released only now that the new one is complete and, if fetched, cached.
  // Pointers taken from the previous ctx->provider are invalid from here on.
  if (ctx->provider != nullptr) freeProviderConfig(ctx->provider);
  ctx->provider = config.release();
  return VXEC_OK;
}

int32_t getConfiguration(tkctx *ctx) {
  // The work sits in a function of its own so that each of its many returns passes through this
  // single settle call.
  TK_BOUNDARY("provider configuration");
  return tkBoundary.settle(getConfigurationUnsettled(ctx));
}

int32_t loadUserDataJson(tkctx *ctx, alloc_chars *json) {
  // The operation is named twice, as the argument for the envelope and inside the body, and the
  // two have to agree. The same goes for the two requests below.
  return payloadRequest(ctx, json, "getuserdata", "{\"op\": \"getuserdata\"}", "Decrypted payload: %s");
}

int32_t loadMetricsJson(tkctx *ctx, alloc_chars *json) {
  return payloadRequest(ctx, json, "getMetrics", "{\"op\": \"getMetrics\"}", "Decrypted payload: '%s'");
}

int32_t loadVxnListJson(tkctx *ctx, alloc_chars *json) {
  return payloadRequest(ctx, json, "getVxnList", "{\"op\": \"getVxnList\"}", "Decrypted payload: '%s'");
}

int32_t freeProviderConfig(tkProviderConfig *config) {
  int32_t rc = VXEC_OK;
  if (vu::handleGet<tkProviderConfig>(config, TK_TYPE_PROVIDER_CONFIG, &rc) == nullptr) return rc;
  // Clears the tag before the memory is released, so the record no longer passes as a valid
  // configuration while it is being taken apart.
  config->type = 0;
  // Fields that were never filled, such as version or htmlMsg, are null, and free ignores them. A
  // new text field in the struct has to be added to this list or it leaks.
  for (char *text : {config->data, config->name, config->homePage, config->key, config->version, config->htmlMsg,
                     config->textMsg, config->chkSum}) {
    free(text);
  }
  free(config->logo);
  vuMapFree(config->boxInvites);
  free(config);
  return VXEC_OK;
}

int32_t freeAdConfig(tkAdConfig *ads) {
  int32_t rc = VXEC_OK;
  if (vu::handleGet<tkAdConfig>(ads, TK_TYPE_AD_CONFIG, &rc) == nullptr) return rc;
  ads->type = 0;
  // Only the four texts are separate allocations; the age is stored inside the record and goes
  // with it.
  for (char *text : {ads->url, ads->imageName, ads->hash, ads->links}) free(text);
  free(ads);
  return VXEC_OK;
}
