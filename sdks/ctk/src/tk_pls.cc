/*
 * The provider lookup over the lookup service's three hosts, and the reading
 * of its reply.
 *
 * The request carries the salted digest of the password's SHA-1, which can
 * be attacked offline: the request is never written to the log, and the
 * digest is masked by the cleaner while the request is on its way (the HTTP
 * trace writes bodies at its most detailed level).
 */
#include "tk_pls.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "lnuvacor.h"
#include "tk_http.h"
#include "tk_install.h"
#include "tk_misc.h"
#include "tk_proto.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"

namespace {

constexpr int kHosts = 3;

using Text = vu::UniqueText;

using Json = vu::UniqueJson;

using KvList = tk::UniqueKvList;

std::string text(char *owned) {
  Text t(owned);
  return t == nullptr ? std::string() : std::string(t.get());
}

/* The host's URL: the pattern with its "%d" replaced by the number (the
 * pattern is never used as a format). */
std::string hostUrl(std::string_view pattern, int host) {
  const size_t at = pattern.find("%d");
  if (at == std::string_view::npos) return std::string(pattern);
  std::string url(pattern.substr(0, at));
  url.append(std::to_string(host)).append(pattern.substr(at + 2));
  return url;
}

}  // namespace

int32_t parsePlsLookup(trans_chars reply, alloc_chars *url, bool *retry) {
  if (reply == nullptr || url == nullptr || retry == nullptr) return VXEC_PARAMETER_NOT_SET;
  *url = nullptr;
  *retry = false;
  int32_t rc = VXEC_OK;
  Json tree(vuJsonParse(reply, &rc));
  if (tree == nullptr) {
    TK_SET_ERROR("lookup reply is no JSON: %s", vuLastError());
    return VXEC_PROTOCOL_ERROR;
  }
  if (parseStatus(tree.get()) != VXEC_OK) {
    /* Decided by this reply's own status: lastStatus is left unchanged by
     * "ERROR" and would still show an earlier reply of this thread. */
    const char *status = vuJsonKeyStr(tree.get(), "status", &rc);
    *retry = !(rc == VXEC_OK && status != nullptr && strcmp(status, "INVALID") == 0);
    return VXEC_INVALID_CREDENTIALS;
  }
  const char *found = vuJsonKeyStr(tree.get(), "providerUrl", &rc);
  if (rc != VXEC_OK || found == nullptr) {
    TK_SET_ERROR("no providerUrl specified");
    return VXEC_PROTOCOL_ERROR;
  }
  *url = vuStrDup(found);
  VU_LOG(VU_LOG_VERB, "providerUrl is %s", found);
  return VXEC_OK;
}

int32_t tkProviderLookupFrom(tkctx *ctx, int firstHost) {
  VU_LOG(VU_LOG_VERB, "Starting");
  if (getTkCtx(ctx) == nullptr) return VXEC_PARAMETER_NOT_SET;
  const tkAccount account = tkAccountCopy(ctx);
  if (account.password.empty() || account.username.empty()) return VXEC_PARAMETER_NOT_SET;
  const char *pattern = tkInstallSetting("plsHostPattern");
  if (vuStrEmpty(pattern)) {
    TK_SET_ERROR("no lookup host pattern in the installation settings");
    return VXEC_GENERAL;
  }
  const std::string emailHash = text(tkSHA256(account.username.c_str()));
  std::string passSha1 = text(tkSha1(account.password.c_str(), CC_ENC_HEX));
  int host = firstHost < 1 || firstHost > kHosts ? 1 : firstHost;
  int32_t rc = VXEC_OK;
  for (int attempt = 1; attempt <= kHosts; ++attempt, host = host % kHosts + 1) {
    char salt[33] = {};
    size_t saltLen = sizeof salt;
    rc = ccGenerateRandom(16, CC_ENC_HEX, salt, &saltLen);
    if (rc != VXEC_OK) {
      TK_SET_ERROR("failed drawing a salt: %s", ccGetError());
      break;
    }
    std::string salted = std::string(salt) + ":" + passSha1;
    const std::string passHashHash = text(tkSHA256(salted.c_str()));
    explicit_bzero(salted.data(), salted.size());
    Text request(vuDupPrintf("{ \"op\" : \"lookupProvider\",         \"emailHash\" : \"%s\",         "
                             "\"passHashSalt\" : \"%s\",         \"passHashHash\":\"%s\"}",
                             emailHash.c_str(), salt, passHashHash.c_str()));
    const std::string url = hostUrl(pattern, host);
    VU_LOG(VU_LOG_VERB, "Initiating a PLS call to %s for %s", url.c_str(), account.username.c_str());
    tkKvList *params = nullptr;
    rc = newKvList(&params, "data", request.get());
    KvList ownedParams(params);
    if (rc != VXEC_OK) {
      VU_LOG(VU_LOG_CRIT, "failed to create parameter list. Ec: %d", rc);
      break;
    }
    cleanerAdd(ctx, passHashHash.c_str(), "passHashHash");
    char *reply = nullptr;
    rc = doRequest(ctx, url.c_str(), params, &reply, nullptr);
    cleanerDel(ctx, passHashHash.c_str());
    Text ownedReply(reply);
    if (rc != VXEC_OK) {
      VU_LOG(VU_LOG_CRIT, "failed to get lookup data from %s. Ec: %d", url.c_str(), rc);
      break;
    }
    char *providerUrl = nullptr;
    bool retry = false;
    rc = parsePlsLookup(reply, &providerUrl, &retry);
    Text ownedUrl(providerUrl);
    if (rc == VXEC_OK) {
      setProvider(ctx, providerUrl, true);
      break;
    }
    if (!retry) break;
  }
  explicit_bzero(passSha1.data(), passSha1.size());
  return rc;
}

int32_t providerLookup(tkctx *ctx) {
  const long first = vuSemiRandomNumber(kHosts - 1, 1);
  return tkProviderLookupFrom(ctx, static_cast<int>(first));
}
