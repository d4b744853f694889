/*
 * Transactions and key requests with the clearing service: the request
 * bodies, the boxes for the clearing service and the reading of the replies.
 */
#include "tk_clearing.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cc_box.h"
#include "cc_conventions.h"
#include "tk_misc.h"
#include "tk_proto.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

namespace {

using Text = vu::UniqueText;

using Json = vu::UniqueJson;

/* The recipient addresses of a message, in order. */
std::vector<std::string> recipientsOf(const tkMessage *msg) {
  // A message without a recipient list gives an empty vector, so the request builders below still
  // produce a well-formed body, with an empty address text or an empty hash array.
  std::vector<std::string> out;
  if (msg->recipients == nullptr) return out;
  vuListElmt e = vuListHead(msg->recipients, nullptr);
  // The loop ends on the element, not on the item: a null item in the middle of the list is
  // skipped by the check below and the walk goes on to the next element.
  for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
    if (item != nullptr) out.emplace_back(static_cast<const char *>(item));
  }
  return out;
}

/* The clearing service chosen for the context; the environment's choice
 * for none (encryptClearingData has no context to ask). */
tkClearingChoice clearingOf(const tkctx *ctx) {
  const tkctx *valid = getTkCtx(ctx);
  if (valid == nullptr) return tkChooseClearing();
  return {valid->clearingId, valid->clearingKey, valid->clearingId == 6};
}

// Overwrites the characters in place and leaves the length as it is. explicit_bzero is used
// because a plain memset on a text that is not read again may be optimised away.
void wipe(std::string &s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

}  // namespace

int32_t encryptClearingData(trans_chars payload, alloc_chars *boxed, alloc_chars *keyPair) {
  return tkEncryptClearingData(nullptr, payload, boxed, keyPair);
}

int32_t tkEncryptClearingData(const tkctx *ctx, trans_chars payload, alloc_chars *boxed, alloc_chars *keyPair) {
  if (payload == nullptr || boxed == nullptr) return VXEC_PARAMETER_NOT_SET;
  const tkClearingChoice clearing = clearingOf(ctx);
  // Both conditions are checked before a key pair is made, so a context without a usable clearing
  // service costs no key generation and leaves the outputs untouched.
  if (clearing.id < 6 || clearing.key == nullptr || clearing.key[0] == '\0') {
    TK_SET_ERROR("no clearing service key in use");
    return VXEC_INVALID_STATE;
  }
  VU_LOG(VU_LOG_VERB, "Starting");
  // Room for the pair as text: a 32-byte key takes 52 z-base-32 characters (256 bits at 5 per
  // character, rounded up), so public key, "-" and private key need 52 + 1 + 52 = 105, plus the
  // terminator. Once the pair exists, each way out of the function wipes this buffer.
  char pair[106] = {};
  size_t pairLen = sizeof pair;
  int32_t rc = cc25519NewKey(pair, &pairLen, CC_ENC_ZBASE32);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed to generate 25519 key ec: %d '%s'", rc, ccGetError());
    return rc;
  }
  size_t size = 0;
  // The first call has no output buffer and only asks for the size. VXEC_OUT_OF_MEMORY together
  // with a size above zero is therefore the expected answer here, and anything else is the
  // failure.
  rc = cc25519Encrypt(payload, pair, clearing.key, nullptr, &size, CC_ENC_ZBASE32);
  if (rc != VXEC_OUT_OF_MEMORY || size == 0) {
    // An unexpected VXEC_OK from the sizing call is turned into an error, since returning it would
    // tell the caller that *boxed had been set.
    if (rc == VXEC_OK) rc = VXEC_GENERAL;
    TK_SET_ERROR("failed to get encryption size estimate. Ec: %d '%s'", rc, ccGetError());
    explicit_bzero(pair, sizeof pair);
    return rc;
  }
  Text out(static_cast<char *>(vuMallocSize(size + 1, 1)));
  // Goes in as the capacity of the buffer, which is one byte more than the size asked for above.
  size_t outLen = size + 1;
  rc = cc25519Encrypt(payload, pair, clearing.key, out.get(), &outLen, CC_ENC_ZBASE32);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed encrypt key and hash. Ec: %d '%s'", rc, ccGetError());
    explicit_bzero(pair, sizeof pair);
    return rc;
  }
  *boxed = out.release();
  // The caller gets its own copy of the pair, needed later to open an answer boxed to it. It is
  // handed out only after the boxing succeeded, so a failure leaves both outputs alone. Callers
  // that expect no such answer, like registerTransaction, pass null.
  if (keyPair != nullptr) *keyPair = vuStrDup(pair);
  explicit_bzero(pair, sizeof pair);
  return VXEC_OK;
}

// Builds the body through the JSON writer because it carries free text such as the subject. The
// recipients go in as one comma-joined string, e.g. "a,b" for two, not as an array. A missing
// subject or sender becomes an empty text.
std::string tkTransactionJson(const tkMessage *msg, const char *boxedKeyAndHash) {
  std::string recipients;
  for (const std::string &r : recipientsOf(msg)) {
    if (!recipients.empty()) recipients += ",";
    recipients += r;
  }
  vuJson w = vuJsonStart(true);
  vuJsonSetKeyStr(w, "protocol", getMsgTypeProtocol(msg->msgType));
  vuJsonSetKeyStr(w, "recipientAddress", recipients.c_str());
  vuJsonSetKeyStr(w, "subject", msg->subject == nullptr ? "" : msg->subject);
  vuJsonSetKeyStr(w, "keyAndHash", boxedKeyAndHash);
  vuJsonSetKeyInt(w, "clearingKeyId", clearingOf(msg->ctx).id);
  vuJsonSetKeyStr(w, "commAddress", msg->sender == nullptr ? "" : msg->sender);
  vuJsonSetKeyInt(w, "days", msg->days);
  perm_chars text = nullptr;
  std::string out;
  // The written text is copied into `out` before the document is freed below. If writing fails,
  // the result is an empty string.
  if (vuJsonWrite(w, &text) == VXEC_OK && text != nullptr) out = text;
  vuJsonFree(w);
  return out;
}

// The body is pieced together by hand, without escaping. That holds as long as the inserted values
// are a number, z-base-32 text and hex digits; a value that can contain quotes or backslashes
// would need the JSON writer, as in tkTransactionJson.
std::string tkKeyRequestJson(const tkMessage *msg, const char *boxedKeyAndHash) {
  std::string hashes;
  for (const std::string &r : recipientsOf(msg)) {
    Text digest(tkSHA256(r.c_str()));
    if (!hashes.empty()) hashes += ",";
    // Keeps at most four characters of each digest: digests starting 9f86d0 and 2c26b4 become
    // "9f86","2c26" in the array.
    hashes.append("\"").append(digest.get(), strnlen(digest.get(), 4)).append("\"");
  }
  return "{\"clearingKeyId\": " + std::to_string(clearingOf(msg->ctx).id) + ", \"cKeyAndHash\": \"" + boxedKeyAndHash +
         "\", \"recipientsHash\": [" + hashes + "], \"protocol\": \"\"}";
}

int32_t parseNewTransaction(vuJson reply, vuList *tids) {
  if (reply == nullptr || tids == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_VERB, "Starting");
  vuList list = vuListNew(vuTypeStrDup());
  int32_t rc = VXEC_OK;
  vuJson array = vuJsonKeyArray(reply, "tids", &rc);
  // A reply without "tids" is not an error. The caller still receives a list, an empty one, and
  // has to free it like any other.
  if (array == nullptr || rc != VXEC_OK) {
    VU_LOG(VU_LOG_VERB, "no enforced attachments specified");
    *tids = list;
    return VXEC_OK;
  }
  const vusize count = vuJsonArrayLen(array, &rc);
  VU_LOG(VU_LOG_VERB, "number of transaction ids: %ld", static_cast<long>(count));
  for (vusize i = 0; i < count; ++i) {
    perm_chars tid = vuJsonIdxStr(array, i, &rc);
    // Stops at the first member that is not a text but still reports success: for ["a", 5, "b"]
    // the list holds just "a".
    if (tid == nullptr || rc != VXEC_OK) {
      VU_LOG(VU_LOG_CRIT, "no tid specified");
      break;
    }
    VU_LOG(VU_LOG_VERB, "tid is %s", tid);
    vuListAppendPtr(list, tid);
  }
  *tids = list;
  return VXEC_OK;
}

// Boxes key and hash, sends the request and stores the ids from the reply. The record in `cr` and
// the registered flag change only after every step has succeeded, so a failed attempt leaves
// earlier transaction ids in place.
int32_t registerTransaction(tkMessage *msg, cryptObj *cr) {
  VU_LOG(VU_LOG_VERB, "Starting");
  if (msg == nullptr || cr == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (getYtkMessage(msg) == nullptr || cr->type != TK_TYPE_CRYPT_OBJ) return VXEC_INVALID_PARAMETER;
  if (cr->containerKey == nullptr || cr->containerHash == nullptr) return VXEC_PARAMETER_NOT_SET;
  updateProgress(msg->ctx, YTKE_PREPARE_TRANSACTION);
  // The key comes first and the hash follows without a separator. This text holds the container
  // key in the clear, so it is wiped right after boxing, before the return code is looked at,
  // which covers the failure path too.
  std::string keyAndHash = std::string(cr->containerKey) + cr->containerHash;
  VU_LOG(VU_LOG_VERB, "containerHash: '%s'", cr->containerHash);
  char *boxedRaw = nullptr;
  int32_t rc = tkEncryptClearingData(msg->ctx, keyAndHash.c_str(), &boxedRaw, nullptr);
  wipe(keyAndHash);
  Text boxed(boxedRaw);
  if (rc != VXEC_OK) return rc;
  const std::string request = tkTransactionJson(msg, boxed.get());
  updateProgress(msg->ctx, YTKE_START_TRANSACTION);
  vuJson replyRaw = nullptr;
  rc = getEncodedResponse(msg->ctx, request.c_str(), "newTransaction", true, false, &replyRaw, nullptr, nullptr);
  // Takes over the reply before the return code is checked, so each return below frees it. The ids
  // put into the list have to outlive it.
  Json reply(replyRaw);
  if (rc != VXEC_OK) {
    updateProgress(msg->ctx, YTKE_TRANSACTION_FAILED);
    return rc;
  }
  vuList tids = nullptr;
  rc = parseNewTransaction(reply.get(), &tids);
  if (rc != VXEC_OK) return rc;
  // The new ids replace the old list instead of being added to it, so registering again leaves
  // only the ids of the latest transaction.
  vuListFree(cr->transActionIds);
  cr->transActionIds = tids;
  msg->registered = true;
  VU_LOG(VU_LOG_VERB, "successfully registered transaction");
  updateProgress(msg->ctx, YTKE_TRANSACTION_DONE);
  return VXEC_OK;
}

int32_t tkRecipientKeyAndHash(const tkMessage *msg, std::string *out) {
  if (msg == nullptr || msg->cr == nullptr || msg->cr->containerHash == nullptr || out == nullptr) {
    return VXEC_PARAMETER_NOT_SET;
  }
  perm_chars cert = nullptr;
  // Stays -1 when the header has no certificate, which leads to the default identity below, the
  // same as user id 1. Only an explicit 0 is refused.
  int32_t userId = -1;
  std::vector<std::string> pieces;
  if (getStrHeaderRef(msg->cr->headerMap, "certificate", &cert) == VXEC_OK && cert != nullptr) {
    std::string_view rest(cert);
    // Splits off at most eleven fields; anything behind the eleventh is dropped. When no bar is
    // left, substr with npos takes the whole remainder and the loop ends.
    while (pieces.size() < 11) {
      const size_t bar = rest.find('|');
      pieces.emplace_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    // Pads a short certificate with empty texts so that the fixed indexes used below exist.
    // "7|PK|x" gives "7", "PK", "x" and nine empty pieces.
    pieces.resize(12);
    userId = vuStrToInt(pieces[0].c_str());
    if (userId == 0) {
      TK_SET_ERROR("certificate userid is invalid cert was [%s]", cert);
      return VXEC_HEADER_NOT_FOUND;
    }
  }
  std::string keyAndHash = msg->cr->containerHash;
  // The identity fields are joined without separators in the order 1, 4, 8, 9, 7, 10, which is not
  // their order in the certificate. Another order gives another hash, and so another request text.
  if (userId > 1) {
    /* public key, key date, owner name, organisation, owner type, level */
    const std::string identity = pieces[1] + pieces[4] + pieces[8] + pieces[9] + pieces[7] + pieces[10];
    VU_LOG(VU_LOG_VERB, "identityString: [%s]", identity.c_str());
    Text hash(tkSHA256(identity.c_str()));
    if (hash == nullptr || hash.get()[0] == '\0') {
      TK_SET_ERROR("Failed to hash identityString. Ec: %d [%s]", VXEC_GENERAL, ccGetError());
      return VXEC_GENERAL;
    }
    VU_LOG(VU_LOG_VERB, "identityHash: [%s]", hash.get());
    keyAndHash += hash.get();
  } else {
    VU_LOG(VU_LOG_VERB, "no identityHash used default identity");
  }
  *out = std::move(keyAndHash);
  return VXEC_OK;
}

// Keeps the one-time pair and the boxed request until the reply is read, because parseRequestKey
// needs both: the pair to open the message key, the request to tie the answer to it.
int32_t requestKey(tkMessage *msg) {
  if (msg == nullptr || msg->cr == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (getYtkMessage(msg) == nullptr || msg->cr->type != TK_TYPE_CRYPT_OBJ) return VXEC_INVALID_PARAMETER;
  cryptObj *cr = msg->cr;
  std::string keyAndHash;
  int32_t rc = tkRecipientKeyAndHash(msg, &keyAndHash);
  if (rc != VXEC_OK) return rc;
  VU_LOG(VU_LOG_VERB, "containerHash: '%s'", cr->containerHash);
  VU_LOG(VU_LOG_VERB, "keyAndHash: [%s]", keyAndHash.c_str());
  char *boxedRaw = nullptr;
  char *pairRaw = nullptr;
  rc = tkEncryptClearingData(msg->ctx, keyAndHash.c_str(), &boxedRaw, &pairRaw);
  Text boxed(boxedRaw);
  Text pair(pairRaw);
  if (rc != VXEC_OK) return rc;
  VU_LOG(VU_LOG_VERB, "keyAndHashEnc: [%s]", boxed.get());
  const std::string request = tkKeyRequestJson(msg, boxed.get());
  vuJson replyRaw = nullptr;
  rc = getEncodedResponse(msg->ctx, request.c_str(), "requestKey", true, true, &replyRaw, nullptr, nullptr);
  if (rc == VXEC_OK) {
    rc = parseRequestKey(msg, replyRaw, pair.get(), boxed.get());
    // parseRequestKey has freed the reply whatever it returned, so the pointer is cleared to keep
    // the vuJsonFree below from freeing it a second time.
    replyRaw = nullptr;
    if (rc == VXEC_OK) {
      perm_chars tid = static_cast<perm_chars>(vuListIdxData(cr->transActionIds, 0, nullptr));
      VU_LOG(VU_LOG_VERB, "successfully retrieved transaction id [%s] and messagekey [%s]", tid == nullptr ? "" : tid,
             cr->containerKey);
    }
  }
  vuJsonFree(replyRaw);
  // The private half is in this text, so it is overwritten before its owner frees it. The pointer
  // is set here, since a successful boxing fills both outputs.
  explicit_bzero(pair.get(), strlen(pair.get()));
  return rc;
}

int32_t parseRequestKey(tkMessage *msg, vuJson reply, trans_chars keyPair, trans_chars request) {
  // Ownership is taken before the arguments are checked, so even the early return for a missing
  // argument frees the reply. messageKey and tid are read from it and used while it is still
  // alive.
  Json owned(reply);
  if (msg == nullptr || msg->cr == nullptr || reply == nullptr || keyPair == nullptr) return VXEC_PARAMETER_NOT_SET;
  cryptObj *cr = msg->cr;
  int32_t rc = VXEC_OK;
  perm_chars messageKey = vuJsonKeyStr(reply, "messageKey", &rc);
  if (messageKey == nullptr || rc != VXEC_OK || messageKey[0] == '\0') {
    TK_SET_ERROR("the key reply holds no message key");
    return VXEC_PROTOCOL_ERROR;
  }
  // There is no sizing call as in tkEncryptClearingData; the opened text gets a buffer as long as
  // the boxed text plus a terminator.
  const size_t size = strlen(messageKey) + 1;
  Text opened(static_cast<char *>(vuMallocSize(size, 1)));
  size_t openedLen = size;
  rc = cc25519Decrypt(messageKey, keyPair, request, opened.get(), &openedLen, CC_ENC_ZBASE32);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("Failed to decrypt message key. Ec: [%d] Error: [%s]", rc, ccGetError());
    return rc;
  }
  const char *plain = nullptr;
  size_t plainLen = 0;
  rc = cc25519Get(opened.get(), CC_PIECE_PAYLOAD, &plain, &plainLen, CC_ENC_ZBASE32);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("Failed to extract payload from decrypt key. Ec: [%d] Error: [%s]", rc, ccGetError());
    explicit_bzero(opened.get(), size);
    return rc;
  }
  // The copy has to be made before `opened` is wiped, as it is the source of the payload. strnlen
  // bounds it by the reported length and ends it at an earlier zero byte.
  char *key = vuStrNDup(plain, strnlen(plain, plainLen));
  explicit_bzero(opened.get(), size);
  // The key is registered with the context for masking before anything can log it; requestKey
  // writes it to the log right after this function succeeds.
  cleanerAdd(msg->ctx, key, "containerKey");
  if (cr->containerKey != nullptr) {
    explicit_bzero(cr->containerKey, strlen(cr->containerKey));
    free(cr->containerKey);
  }
  cr->containerKey = key;
  perm_chars tid = vuJsonKeyStr(reply, "tid", &rc);
  if (tid == nullptr || rc != VXEC_OK) {
    TK_SET_ERROR("no tid specified");
    return VXEC_PROTOCOL_ERROR;
  }
  // Unlike registerTransaction, this adds the id to a list that is already there and makes one
  // only when there is none.
  if (cr->transActionIds == nullptr) cr->transActionIds = vuListNew(vuTypeStrDup());
  vuListAppendPtr(cr->transActionIds, tid);
  return VXEC_OK;
}
