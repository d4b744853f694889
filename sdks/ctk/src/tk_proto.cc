/*
 * The provider protocol envelope: encoding requests under the session key,
 * reading status replies and checking and decrypting encoded replies.
 */
#include "tk_proto.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <atomic>
#include <string>

#include "lnuvacor.h"
#include "tk_misc.h"
#include "tk_session.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"

// Messages travel both ways under one session's key and cipher, which are borrowed from the
// session. A request is encrypted under a new random iv and then signed; an encoded reply has its
// signature checked first and is decrypted only when that matches. encodeRequest and parseEncoded
// read the context's session once and hand it to their "For" variants, so that one call works with
// one key throughout. Plain status replies go through parseStatus, which keeps the kind of outcome
// per thread in lastStatus, beside the code it returns.
thread_local int32_t lastStatus = 0;

namespace {

using Text = vu::UniqueText;

/* SHA-256 in upper-case hex of a:b:c:d. */
std::string signature(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  std::string joined;
  // The 3 are the colons. Reserving the full length up front keeps the appends from reallocating,
  // which would leave part of the text, possibly with the session key passed as d, in a released
  // buffer that the wipe below does not reach.
  joined.reserve(a.size() + b.size() + c.size() + d.size() + 3);
  joined.append(a).append(":").append(b).append(":").append(c).append(":").append(d);
  Text digest(tkSHA256(joined.c_str()));
  // A plain memset could be dropped as a dead store, since the buffer is not read again.
  explicit_bzero(joined.data(), joined.size());
  return digest == nullptr ? std::string() : std::string(digest.get());
}

}  // namespace

bool tkConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the whole length instead of stopping at the first one, so the
  // time does not tell how many leading characters match. 'A' against 'a' leaves 0x20 in diff, and
  // no later character can clear it.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

/* The context's current session; another thread may replace it. */
const tkSession *currentSession(tkctx *ctx) {
  // The acquire load makes the contents of a session visible once its pointer is, provided the
  // writer stores with release order. While threads share the field, every access to it must go
  // through an atomic_ref.
  return std::atomic_ref<tkSession *>(ctx->sess).load(std::memory_order_acquire);
}

int32_t encodeRequest(tkctx *ctx, trans_chars op, trans_chars json, alloc_chars *body) {
  if (getTkCtx(ctx) == nullptr) return VXEC_PARAMETER_NOT_SET;
  // A context without a session passes NULL on, which encodeRequestFor refuses with the same code
  // as a missing argument.
  return encodeRequestFor(currentSession(ctx), op, json, body);
}

int32_t encodeRequestFor(const tkSession *sess, trans_chars op, trans_chars json, alloc_chars *body) {
  if (op == nullptr || json == nullptr || body == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (sess == nullptr || sess->key == nullptr || sess->cipher == nullptr) return VXEC_PARAMETER_NOT_SET;
  // 16 random bytes give 32 hex digits, plus the terminator.
  char iv[33] = {};
  size_t ivLen = sizeof iv;
  int32_t rc = ccGenerateRandom(16, CC_ENC_HEX, iv, &ivLen);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed drawing an iv: %s", ccGetError());
    return rc;
  }
  VU_LOG(VU_LOG_VERB, "request data to encrypt: %zu bytes", strlen(json)); /* plain: may hold secrets */
  char *cipher = nullptr;
  rc = tkEncryptString(sess->cipher, json, sess->key, iv, &cipher);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed encrypting request %s ec: %d", op, rc);
    return rc;
  }
  // Takes ownership of the cipher text; `cipher` stays usable as a plain pointer until the
  // function returns.
  Text encData(cipher);
  const std::string sig = signature(op, iv, cipher, sess->key);
  *body = vuDupPrintf("{ \"op\": \"%s\", \"iv\": \"%s\", \"encData\": \"%s\", \"sig\": \"%s\"}", op, iv, cipher,
                      sig.c_str());
  return VXEC_OK;
}

int32_t parseStatus(vuJson reply) {
  if (reply == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  const char *status = vuJsonKeyStr(reply, "status", &rc);
  // A status that cannot be read is handled below like an unknown one.
  if (rc != VXEC_OK) status = nullptr;
  if (status != nullptr && strcmp(status, "OK") == 0) {
    lastStatus = 0;
    return VXEC_OK;
  }
  const int64_t code = vuJsonKeyInt(reply, "code", &rc);
  const int32_t result = rc == VXEC_OK ? static_cast<int32_t>(code) : VXEC_PROTOCOL_ERROR;
  const char *desc = vuJsonKeyStr(reply, "desc", &rc);
  if (rc == VXEC_OK && desc != nullptr) TK_SET_ERROR("%s", desc);
  // The returned code does not depend on this choice. With "code" 7, "INVALID" returns 7 and sets
  // 1, while "ERROR" returns 7 and keeps the value of an earlier reply. A status "ok" without a
  // code returns VXEC_PROTOCOL_ERROR and sets 2, because the comparison minds case.
  if (status != nullptr && strcmp(status, "INVALID") == 0) {
    lastStatus = 1;
  } else if (status == nullptr || strcmp(status, "ERROR") != 0) {
    VU_LOG(VU_LOG_CRIT, "status was of unknown type: '%s'", status == nullptr ? "" : status);
    lastStatus = 2;
  }
  return result;
}

int32_t parseEncoded(tkctx *ctx, vuJson reply, alloc_chars *payload) {
  if (getTkCtx(ctx) == nullptr) return VXEC_PARAMETER_NOT_SET;
  return parseEncodedFor(currentSession(ctx), reply, payload);
}

int32_t tkCheckSignedReply(const tkSession *sess, vuJson reply, const char *dataKey, const char *dataMissing,
                           tkSignedReply *out) {
  if (sess == nullptr || sess->key == nullptr || reply == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  // The table's order decides which missing member is reported. Members found before it are
  // already stored in `out`, so `out` counts only after VXEC_OK, and only while `reply` lives.
  struct Member {
    const char *key;
    const char *missing;
    const char **value;
  } members[] = {{"status", "no status specified", &out->status},
                 {dataKey, dataMissing, &out->data},
                 {"iv", "no iv", &out->iv},
                 {"sig", "no signature", &out->sig}};
  for (Member &m : members) {
    int32_t rc = VXEC_OK;
    *m.value = vuJsonKeyStr(reply, m.key, &rc);
    if (rc != VXEC_OK || *m.value == nullptr) {
      TK_SET_ERROR("%s", m.missing);
      return VXEC_PROTOCOL_ERROR;
    }
  }
  const std::string mine = signature(out->status, out->iv, out->data, sess->key);
  if (!tkConstantTimeEquals(out->sig, mine)) {
    TK_SET_ERROR("Signature mismatch between given '%s' and mine '%s'", out->sig, mine.c_str());
    return VXEC_INVALID_HMAC;
  }
  return VXEC_OK;
}

int32_t parseEncodedFor(const tkSession *sess, vuJson reply, alloc_chars *payload) {
  if (reply == nullptr || payload == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (sess == nullptr || sess->key == nullptr || sess->cipher == nullptr) return VXEC_PARAMETER_NOT_SET;
  tkSignedReply signedReply{};
  if (const int32_t rc = tkCheckSignedReply(sess, reply, "encData", "no encoded data specified", &signedReply);
      rc != VXEC_OK) {
    return rc;
  }
  const char *encData = signedReply.data;
  const char *iv = signedReply.iv;
  // Starts as NULL because the failure path frees it whether or not the decryption set it;
  // *payload is written on success only.
  char *plain = nullptr;
  const int32_t rc = tkDecryptString(sess->cipher, encData, sess->key, iv, &plain);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("Failed decrypting encdata ec: %d", rc);
    free(plain);
    return rc;
  }
  *payload = plain;
  return VXEC_OK;
}

// YTK_ORVINEL has no letter and falls to the default, so "" does not prove that a type is unknown.
perm_chars getMsgTypeProtocol(int32_t type) {
  switch (type) {
    case YTK_FELCAST: return "P";
    case YTK_DUNMARO: return "A";
    case YTK_KORAVEL: return "X";
    case YTK_KORAVEL_OWNER: return "XO";
    default: return "";
  }
}

perm_chars getMsgTypeField(int32_t type) {
  switch (type) {
    case YTK_ORVINEL: return "orvinel";
    case YTK_FELCAST: return "felcast";
    case YTK_DUNMARO: return "dunmaro";
    case YTK_KORAVEL:
    // Both types share one word; only getMsgTypeProtocol tells them apart, as "X" and "XO".
    case YTK_KORAVEL_OWNER: return "koravel";
    default: return "";
  }
}
