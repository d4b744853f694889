/*
 * The identity file issued by the provider: requested over the session,
 * decrypted with the user's unlock code, stored machine-encrypted and taken
 * into use.
 */
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "tk_identity.h"
#include "tk_login.h"
#include "tk_misc.h"
#include "tk_proto.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"

namespace {

using Text = vu::UniqueText;

using Json = vu::UniqueJson;

/* The unlock code as typed, without the characters people put in to group
 * it. */
std::string cleanUnlockCode(std::string_view code) {
  std::string clean;
  for (char c : code) {
    if (c != ' ' && c != '-' && c != '/' && c != '\\' && c != '\r' && c != '\n' && c != '\t') clean.push_back(c);
  }
  return clean;
}

int32_t fetchIdentity(tkctx *ctx, trans_chars unlockCode) {
  vuJson reply = nullptr;
  int32_t rc = getEncodedResponse(ctx, "{\"op\": \"requestIdentity\"}", "requestIdentity", false, false, &reply,
                                  nullptr, nullptr);
  Json owned(reply);
  if (rc != VXEC_OK) {
    return rc;
  }
  const tkSession *sess = std::atomic_ref<tkSession *>(ctx->sess).load(std::memory_order_acquire);
  tkSignedReply signedReply{};
  rc = tkCheckSignedReply(sess, reply, "identityFile", "no identity file data specified", &signedReply);
  if (rc != VXEC_OK) return rc;
  const char *identityFile = signedReply.data;
  const char *iv = signedReply.iv;
  VU_LOG(VU_LOG_VERB, "Encrypted identity file data: '%s'", identityFile);
  std::string code = cleanUnlockCode(unlockCode);
  Text fileKey(tkSHA256(code.c_str()));
  explicit_bzero(code.data(), code.size());
  char *plain = nullptr;
  rc = tkDecryptString("cbc-aes-256", identityFile, fileKey.get(), iv, &plain);
  Text text(plain);
  explicit_bzero(fileKey.get(), strlen(fileKey.get()));
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed decrypting the identity file ec: %d", rc);
    return rc;
  }
  const std::string_view head(text.get(), strnlen(text.get(), 256));
  if (head.find("UserID=") == std::string_view::npos) {
    explicit_bzero(text.get(), strlen(text.get()));
    TK_SET_ERROR("the unlock code does not open the identity file");
    return VXEC_WRONG_UNLOCK_CODE;
  }
  rc = storeIdentityFile(ctx, text.get());
  explicit_bzero(text.get(), strlen(text.get()));
  if (rc != VXEC_OK) return rc;
  return parseIdentity(ctx);
}

}  // namespace

/* requestIdentityFile without its boundary; see below. */
static int32_t requestIdentityFileUnsettled(tkctx *ctx, trans_chars unlockCode) {
  if (getTkCtx(ctx) == nullptr || unlockCode == nullptr) return VXEC_PARAMETER_NOT_SET;
  bool registered = false;
  /* A login made now signs with the default identity: the stored one may be
   * the very identity being replaced. */
  const bool useDefault = ctx->useDefault;
  ctx->useDefault = true;
  int32_t rc = tkGetSessionFn(ctx, &registered, __func__, __FILE__, __LINE__);
  ctx->useDefault = useDefault;
  if (rc != VXEC_OK) return rc;
  rc = fetchIdentity(ctx, unlockCode);
  if (registered) tkReleaseSessionFn(ctx, __func__, __FILE__, __LINE__);
  return rc;
}

int32_t requestIdentityFile(tkctx *ctx, trans_chars unlockCode) {
  TK_BOUNDARY("identity file");
  return tkBoundary.settle(requestIdentityFileUnsettled(ctx, unlockCode));
}
