/*
 * Requests on the shared session: one exchange (post, status, optional
 * checked and decrypted payload) and the exchange that logs in once more when
 * the provider says the session is no longer valid.
 */
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>

#include "tk_http.h"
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

using KvList = tk::UniqueKvList;

bool voidsSession(int32_t code) {
  return code == VXEC_INVALID_SESSION || code == VXEC_USER_LOCKED || code == VXEC_INVALID_CREDENTIALS ||
         code == VXEC_OLD_PASSWORD;
}

/* One exchange, as doEncodedResponse; a failure leaves its text and is not
 * logged here. */
int32_t exchangeOnce(tkctx *ctx, trans_chars request, trans_chars op, bool encode, bool decode, vuJson *json,
                     alloc_chars *text, trans_chars mime) {
  if (getTkCtx(ctx) == nullptr || request == nullptr) return VXEC_PARAMETER_NOT_SET;
  tkSession *sess = std::atomic_ref<tkSession *>(ctx->sess).load(std::memory_order_acquire);
  if (sess == nullptr || sess->url == nullptr) {
    TK_SET_ERROR("no provider session");
    return VXEC_PARAMETER_NOT_SET;
  }
  Text encoded;
  const char *body = request;
  if (encode) {
    char *made = nullptr;
    const int32_t rc = encodeRequestFor(sess, op, request, &made);
    if (rc != VXEC_OK) return rc;
    encoded.reset(made);
    body = made;
  }
  /* Plain bodies, plain replies and decrypted payloads can carry keys and
   * passwords not yet registered with the cleaner: the log gets their sizes
   * only; encoded ones are ciphertext and logged whole. */
  if (encode) {
    VU_LOG(VU_LOG_VERB, "Doing request: %s", body);
  } else {
    VU_LOG(VU_LOG_VERB, "Doing request of %zu bytes", strlen(body));
  }
  tkKvList *params = nullptr;
  int32_t rc = newKvList(&params, "data", body);
  KvList ownedParams(params);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed to create parameter list. Ec: %d", rc);
    return rc;
  }
  if (mime != nullptr && op != nullptr && strcmp(op, "sendEmail") == 0) {
    rc = addKv(params, "mime", mime);
    if (rc != VXEC_OK) {
      TK_SET_ERROR("failed to create parameter list. Ec: %d", rc);
      return rc;
    }
  }
  char *result = nullptr;
  rc = doRequest(ctx, sess->url, params, &result, nullptr);
  Text reply(result);
  if (rc != VXEC_OK) return rc;
  const char *replyText = reply == nullptr ? "" : reply.get();
  if (decode) {
    VU_LOG(VU_LOG_VERB, "The result was: %s", replyText);
  } else {
    VU_LOG(VU_LOG_VERB, "The result was %zu bytes", strlen(replyText));
  }
  if (!decode && text != nullptr) *text = vuStrDup(replyText);
  Json tree(vuJsonParse(replyText, &rc));
  if (tree == nullptr) {
    TK_SET_ERROR("reply is no JSON: %s", vuLastError());
    return VXEC_PROTOCOL_ERROR;
  }
  rc = parseStatus(tree.get());
  if (rc != VXEC_OK) {
    if (voidsSession(rc)) {
      tkSessionVoid(sess);
      VU_LOG(VU_LOG_VERB, "voided current session");
    }
    return rc;
  }
  if (decode) {
    char *plain = nullptr;
    rc = parseEncodedFor(sess, tree.get(), &plain);
    Text payload(plain);
    if (rc != VXEC_OK) return rc;
    VU_LOG(VU_LOG_VERB, "Decrypted payload of %zu bytes", strlen(payload.get()));
    Json parsed(vuJsonParse(payload.get(), &rc));
    if (parsed == nullptr) {
      TK_SET_ERROR("payload is no JSON");
      return VXEC_PROTOCOL_ERROR;
    }
    if (text != nullptr) *text = payload.release();
    tree = std::move(parsed);
  }
  if (json != nullptr) *json = tree.release();
  return VXEC_OK;
}

/* The operation a boundary names for the provider's `op`. */
const char *operationOf(trans_chars op) { return op == nullptr ? "provider request" : op; }

}  // namespace

int32_t doEncodedResponse(tkctx *ctx, trans_chars request, trans_chars op, bool encode, bool decode, vuJson *json,
                          alloc_chars *text, trans_chars mime) {
  TK_BOUNDARY(operationOf(op));
  return tkBoundary.settle(exchangeOnce(ctx, request, op, encode, decode, json, text, mime));
}

int32_t getEncodedResponse(tkctx *ctx, trans_chars request, trans_chars op, bool encode, bool decode, vuJson *json,
                           alloc_chars *text, trans_chars mime) {
  TK_BOUNDARY(operationOf(op));
  char *const textBefore = text == nullptr ? nullptr : *text;
  int32_t rc = exchangeOnce(ctx, request, op, encode, decode, json, text, mime);
  if (rc != VXEC_INVALID_SESSION) return tkBoundary.settle(rc);
  /* The raw reply of the refused attempt gives way to the next one's. */
  if (text != nullptr && *text != textBefore) {
    free(*text);
    *text = textBefore;
  }
  VU_LOG(VU_LOG_VERB, "attempt renewed tkLogin");
  /* The renewal takes a registration of its own instead of giving up the
   * caller's: when the new login fails, the caller's release still matches
   * its registration, and the count never drops below zero. */
  bool renewed = false;
  rc = tkGetSessionFn(ctx, &renewed, __func__, __FILE__, __LINE__);
  if (rc != VXEC_OK) return tkBoundary.settle(rc);
  VU_LOG(VU_LOG_VERB, "tkLogin succeeded");
  rc = exchangeOnce(ctx, request, op, encode, decode, json, text, mime);
  tkReleaseSessionFn(ctx, __func__, __FILE__, __LINE__);
  return tkBoundary.settle(rc);
}
