/*
 * The user's e-mail list: fetched from the provider's user data when stale,
 * the addresses lower-cased (an entry that is no text is skipped), and the
 * joined text made once per list.
 */
#include "kx_emails.h"

#include <strings.h>

#include <mutex>
#include <string>

#include "kx_clock.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_provider.h"
#include "tk_config.h"
#include "tk_login.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

namespace kx {

namespace {

using Text = vu::UniqueText;

/* The longest user-data reply parsed whole into a tree (which takes up to
 * 60 times the text in memory, vu_json.h): it holds the addresses and a few
 * fields of the user, and is held to the length of a box-endpoint reply
 * (kx_proto.h kMaxBoxReplyBytes). */
constexpr vusize kMaxUserDataBytes = 1u << 20;

/* getUserEmails under emailMux. */
int32_t fetchUserEmails(settings *ctx) {
  EngineProvider &provider = providerOf(ctx);
  if (!provider.emails.empty() && engineNowSec(ctx) < provider.emailExp) return VXEC_OK;
  bool registered = false;
  int32_t rc = tkGetSession(&ctx->tk, &registered);
  if (rc != VXEC_OK) return rc;
  char *json = nullptr;
  rc = loadUserDataJson(&ctx->tk, &json);
  Text owned(json);
  if (rc == VXEC_OK) {
    provider.emails.clear();
    provider.emailstr.clear();
    provider.emailExp = 0;
    vu::UniqueJson tree(vuJsonParseLimited(json, kMaxUserDataBytes, &rc));
    vuJson list = tree == nullptr ? nullptr : vuJsonKeyArray(tree.get(), "emails", &rc);
    if (list != nullptr) {
      int32_t lenRc = VXEC_OK;
      const vusize count = vuJsonArrayLen(list, &lenRc);
      for (vusize i = 0; i < count; ++i) {
        int32_t itemRc = VXEC_OK;
        const char *address = vuJsonIdxStr(list, i, &itemRc);
        if (itemRc != VXEC_OK || address == nullptr) continue;
        Text lower(vuUtf8ToLower(address));
        if (lower != nullptr) provider.emails.emplace_back(lower.get());
      }
      rc = VXEC_OK;
    }
    if (!provider.emails.empty()) {
      provider.emailExp = engineNowSec(ctx) + kEmailListSeconds;
      VU_LOG(VU_LOG_VERB, "Users email list will expire at %ld", static_cast<long>(provider.emailExp));
    }
  }
  if (registered) tkReleaseSession(&ctx->tk);
  VU_LOG(VU_LOG_DBUG, "returning: %d", rc);
  return rc;
}

}  // namespace

int32_t getUserEmails(settings *ctx) {
  if (ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::lock_guard lock(providerOf(ctx).emailMux);
  return fetchUserEmails(ctx);
}

int32_t findUserEmail(settings *ctx, const char *email) {
  if (ctx == nullptr || email == nullptr) return VXEC_PARAMETER_NOT_SET;
  EngineProvider &provider = providerOf(ctx);
  std::lock_guard lock(provider.emailMux);
  const int32_t rc = fetchUserEmails(ctx);
  if (rc != VXEC_OK) return leaveReason(failureFromLastError(rc, "Failed getting users emails"));
  for (const std::string &address : provider.emails) {
    if (strcasecmp(address.c_str(), email) == 0) return VXEC_OK;
  }
  VU_LOG(VU_LOG_VERB, "Email '%s' is not held", email);
  return VXEC_DUBIOUS_RECIPIENT;
}

int32_t userEmailsText(settings *ctx, std::string *out) {
  if (ctx == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  EngineProvider &provider = providerOf(ctx);
  std::lock_guard lock(provider.emailMux);
  const int32_t rc = fetchUserEmails(ctx);
  if (rc != VXEC_OK) return rc;
  if (provider.emailstr.empty()) {
    for (const std::string &address : provider.emails) {
      if (!provider.emailstr.empty()) provider.emailstr += ",";
      provider.emailstr += address;
    }
  }
  *out = provider.emailstr;
  return VXEC_OK;
}

}  // namespace kx
