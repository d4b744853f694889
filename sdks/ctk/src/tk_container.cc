/*
 * The invitation container: messages, the crypto object, the writer, the
 * header scanner and reader, and the decryption with the key from the
 * clearing service.
 */
#include "tk_container.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "cc_conventions.h"
#include "cc_encoding.h"
#include "engine_services.h"
#include "tk_clearing.h"
#include "tk_http.h"
#include "tk_identity.h"
#include "tk_misc.h"
#include "tk_session.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

namespace {

using Text = vu::UniqueText;

// Used only in the text of the unsupported-cipher error. checkHeaders compares against its own
// list of the same three names, so a change of ciphers has to be made in both places.
constexpr const char *kAllowedCiphers = "ecb-aes-256 cbc-aes-256 cbc-tf-256";

/* Frees a text that may hold a secret, wiping it first. */
void freeSecret(char *&text) {
  if (text != nullptr) {
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is freed
    // right afterwards. The wipe covers the text up to its terminator.
    explicit_bzero(text, strlen(text));
    free(text);
    // The parameter is a reference, so the caller's field itself becomes null and a second call on
    // it does nothing.
    text = nullptr;
  }
}

// Takes ownership of value, which has to be heap memory that free accepts, or null to clear the
// field. The old text is released, so value must not point into it.
void replaceText(char *&field, char *value) {
  free(field);
  field = value;
}

// Points currentRecip at the first element of the recipient list. It has to run again whenever the
// list is replaced or gets its first entry, because the pointer refers to an element of that list.
void firstRecipient(tkMessage *msg) {
  msg->currentRecip = vuListNextElmt(vuListHead(msg->recipients, nullptr), nullptr);
}

/* Text of an owned vuString line by line; values are written as they are. */
void headerLine(vuString out, const char *key, const char *value) {
  vuStringAppendf(out, "%s=%s\n", key, value == nullptr ? "" : value);
}

// Joins the list for the Recipient line, so entries a and b give "a;b", which readRecipients
// splits again at the semicolon. A message without a list gives an empty text.
std::string joinedRecipients(const tkMessage *msg) {
  std::string out;
  if (msg->recipients == nullptr) return out;
  vuListElmt e = vuListHead(msg->recipients, nullptr);
  // The end is recognised by the cursor e turning null, not by the item, so a null item in the
  // middle does not cut the list short.
  for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
    if (!out.empty()) out += ";";
    if (item != nullptr) out += static_cast<const char *>(item);
  }
  return out;
}

// Gives the writer's local time without a zone, for the CreationDate line. The result has 19
// characters, such as "2001/02/03 04:05:06", and fits the 32-byte buffer with its terminator.
std::string localTimeText() {
  const time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  char buf[32] = {};
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

/* Adds the recipients of a text (lower case, ";"-separated) to a message
 * being read. */
void readRecipients(tkMessage *msg, const char *value) {
  Text lower(vuUtf8ToLower(value));
  vuList pieces = vuStrSplit(lower.get(), ";", 0);
  if (pieces != nullptr) {
    // The split list replaces the one made by newMsg, and the set below then refers to the strings
    // of the new list. This suits a message that is just being read, whose set is still empty.
    vuListFree(msg->recipients);
    msg->recipients = pieces;
    vuListElmt e = vuListHead(pieces, nullptr);
    for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
      if (item != nullptr) vuSetPutItem(msg->recipSet, item);
    }
  }
  firstRecipient(msg);
}

}  // namespace

/* --- Messages ------------------------------------------------------------------------ */

int32_t newMsg(tkctx *ctx, tkMessage **out, int32_t msgType) {
  // The list owns the recipient strings, while the set only refers to the same strings for quick
  // lookup. Whatever goes into the set must therefore be a pointer the list holds too. The days
  // fall back to 0 when the context is not a valid one.
  if (out == nullptr) return VXEC_PARAMETER_NOT_SET;
  auto *msg = static_cast<tkMessage *>(vuMallocSize(sizeof(tkMessage), 1));
  msg->type = TK_TYPE_MESSAGE;
  msg->ctx = ctx;
  msg->msgType = msgType;
  msg->days = getTkCtx(ctx) != nullptr ? static_cast<int32_t>(ctx->reminderDefault) : 0;
  msg->recipients = vuListNew(vuTypeStrFree());
  msg->recipSet = vuSetNew(vuTypeStrRef());
  *out = msg;
  return VXEC_OK;
}

/* tkMsgSet without its boundary; see below. */
static int32_t tkMsgSetUnsettled(tkMessage *msg, ytkMsgContent field, trans_chars text) {
  if (msg == nullptr || text == nullptr) return VXEC_PARAMETER_NOT_SET;
  // All fields work on this trimmed copy, so surrounding blanks never reach the message and a text
  // of blanks counts as empty.
  const std::string value(vu::trimmed(text));
  switch (field) {
    case YTK_SENDER:
      replaceText(msg->sender, vuUtf8ToLower(value.c_str()));
      return VXEC_OK;
    case YTK_RECIPIENT: {
      Text lower(vuUtf8ToLower(value.c_str()));
      const uint32_t count = vuListSize(msg->recipients, nullptr);
      const bool present = vuSetHasItem(msg->recipSet, lower.get(), nullptr);
      // Adding the same address again is not a second recipient. With "a@b" stored, "A@B" is
      // lowered, found in the set and passes this test, while a different address is refused. The
      // test comes before the address check, so a malformed second address reports the recipient
      // limit and not the invalid address.
      if ((msg->msgType == YTK_FELCAST || msg->msgType == YTK_DUNMARO) && count > 0 && !present) {
        TK_SET_ERROR("felcasts and dunmaros may only have 1 recipient");
        return VXEC_NO_MULTIPLE_RECIPIENTS;
      }
      if (!isValidEmail(value.c_str(), nullptr)) {
        TK_SET_ERROR("following email failed to validate: %s", value.c_str());
        return VXEC_INVALID_EMAIL;
      }
      if (present) return VXEC_OK;
      // From here the list owns the string and the set shares the pointer, so the unique holder
      // has to give it up. Storing a separate copy in the set would leak, since the set does not
      // free its items.
      char *stored = lower.release();
      vuListAppendPtr(msg->recipients, stored);
      vuSetPutItem(msg->recipSet, stored);
      firstRecipient(msg);
      return VXEC_OK;
    }
    case YTK_SUBJECT:
      replaceText(msg->subject, vuStrDup(value.c_str()));
      return VXEC_OK;
    case YTK_BODY:
      replaceText(msg->body, vuStrDup(value.c_str()));
      return VXEC_OK;
    case YTK_DAYS: {
      // A blank text restores the context's default validity and is handled before the conversion.
      // Otherwise "14" sets 14 days, while "0" and "-3" are refused and leave the old value in
      // place.
      if (value.empty()) {
        msg->days = getTkCtx(msg->ctx) != nullptr ? static_cast<int32_t>(msg->ctx->reminderDefault) : 0;
        return VXEC_OK;
      }
      const int32_t days = vuStrToInt(value.c_str());
      if (days <= 0) return VXEC_INVALID_PARAMETER;
      msg->days = days;
      return VXEC_OK;
    }
    default:
      return VXEC_INVALID_PARAMETER;
  }
}

// The work sits in a separate function so that each of its returns, early refusals included,
// passes through the boundary's settle call in one place. tkEncrypt, tkParse and tkDecrypt are
// built the same way.
int32_t tkMsgSet(tkMessage *msg, ytkMsgContent field, trans_chars text) {
  TK_BOUNDARY("setting a message field");
  return tkBoundary.settle(tkMsgSetUnsettled(msg, field, text));
}

tkMessage *freeMsg(tkMessage *msg) {
  // A pointer that does not pass as a message record is left alone and nothing is freed. The
  // result is null in either case, so a caller can write msg = freeMsg(msg).
  if (getYtkMessage(msg) == nullptr) return nullptr;
  free(msg->sender);
  free(msg->subject);
  free(msg->body);
  free(msg->cleanBody);
  free(msg->date);
  // The identity is released through the message's context, so the context has to outlive the
  // message.
  if (msg->identity != nullptr) freeIdentity(msg->ctx, msg->identity);
  // The set goes before the list because its items are the list's strings; freeing the list first
  // would leave the set with dangling pointers.
  vuSetFree(msg->recipSet);
  vuListFree(msg->recipients);
  free(msg->senderName);
  free(msg->owner);
  free(msg->boxName);
  free(msg->boxDesc);
  free(msg->hexUid);
  free(msg->uid);
  // The provider URL, access code and box key are wiped before they are freed, unlike the plain
  // fields around them.
  freeSecret(msg->boxUrl);
  freeSecret(msg->accessCode);
  freeSecret(msg->boxKey);
  free(msg->kxbContent);
  vuCleanFree(msg->tokRepl);
  if (msg->cr != nullptr) freeCryptoObj(msg->cr);
  msg->type = 0;
  free(msg);
  return nullptr;
}

// A range test on the enumeration's numeric order: a value inserted between the two bounds is
// accepted without a change here, and one added after YTK_KORAVEL is not.
bool validateMsgType(int32_t msgType) { return msgType >= YTK_ORVINEL && msgType <= YTK_KORAVEL; }

/* Not the duration table's ED_PERM: this is the narrower set of refusals
 * after which a failed registration is no fault of ours and is logged
 * quietly. The table classes more provider codes permanent (1, 18, 19, 26)
 * and an abort temporary, which would log those differently. */
bool isPermanentError(int32_t code) {
  switch (code) {
    case VXEC_AT_MONTH_LIMIT:
    case VXEC_AT_PRIVATE_LIMIT:
    case VXEC_INVALID_COMM_ADDRESS:
    case VXEC_TID_NOT_FOUND:
    case VXEC_RECIP_NEEDS_AUTH:
    case VXEC_SENDER_NEEDS_AUTH:
    case VXEC_INVALID_SENDER_IDENTITY:
    case VXEC_ROAMING_DENIED:
    case VXEC_DUBIOUS_RECIPIENT:
    case VXEC_PREMIUM_EXPIRED:
    case VXEC_USER_ABORT:
      return true;
    default:
      return false;
  }
}

/* --- Crypto object ----------------------------------------------------------------------- */

int32_t newCryptoObj(tkctx *ctx, cryptObj **out, bool forWriting, trans_chars body, trans_chars boxKey) {
  if (out == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_VERB, "Starting");
  auto *cr = static_cast<cryptObj *>(vuMallocSize(sizeof(cryptObj), 1));
  cr->type = TK_TYPE_CRYPT_OBJ;
  cr->ctx = ctx;
  // An object for reading starts with only an empty map that owns its keys and values. The
  // algorithm and IV come later from checkHeaders, and the container key only during decryption.
  if (!forWriting) {
    cr->headerMap = vuMapNew(vuTypeStrFree(), vuTypeStrFree());
    *out = cr;
    return VXEC_OK;
  }
  // The writer already has the plain values, so the object counts as decrypted and tkDecrypt
  // refuses a message that carries it.
  cr->decrypted = true;
  cr->headers = vuStringNew("");
  if (boxKey != nullptr) {
    cr->containerKey = vuStrDup(boxKey);
  } else {
    cr->containerKey = tkRandom(32, CC_ENC_HEX);
    if (cr->containerKey == nullptr) {
      TK_SET_ERROR("failed to make a container key");
      freeCryptoObj(cr);
      return VXEC_GENERAL;
    }
    // The body's hash is mixed only into a random key, never into a given box key. Both sides are
    // 32 bytes in hexadecimal, 64 digits each. writeContainer passes no body, so an invitation
    // skips this step.
    if (body != nullptr) {
      Text bodyHash(tkSHA256(body));
      const int32_t rc = XorHexStrings(bodyHash.get(), cr->containerKey);
      if (rc != VXEC_OK) {
        TK_SET_ERROR("failed to combine the container key with the body: %d", rc);
        freeCryptoObj(cr);
        return rc;
      }
    }
  }
  // This name is written into the Cipher line and has to stay among those checkHeaders accepts, or
  // the reader would refuse our own containers.
  cr->cryptoAlgorithm = vuStrDup("cbc-aes-256");
  // 16 bytes is the AES block size, which CBC needs for its IV. A new one for each container
  // matters because several invitations can share one box key, and with the same IV equal values
  // would encrypt to equal text.
  cr->cryptoIV = tkRandom(16, CC_ENC_HEX);
  if (cr->cryptoIV == nullptr) {
    TK_SET_ERROR("failed to generate IV key: %d %s", VXEC_GENERAL, ccGetError());
    freeCryptoObj(cr);
    return VXEC_GENERAL;
  }
  *out = cr;
  return VXEC_OK;
}

// Also used by newCryptoObj for half-built objects, so fields not filled yet are null here. A
// record with another type tag is refused and not freed.
int32_t freeCryptoObj(cryptObj *cr) {
  if (cr == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (cr->type != TK_TYPE_CRYPT_OBJ) return VXEC_INVALID_PARAMETER;
  vuListFree(cr->transActionIds);
  vuListFree(cr->recipients);
  freeSecret(cr->containerKey);
  free(cr->containerHash);
  free(cr->cryptoAlgorithm);
  free(cr->cryptoIV);
  if (cr->parts != nullptr) freeAttachment(cr->parts);
  vuStringFree(cr->headers, false);
  vuMapFree(cr->headerMap);
  free(cr->vxnContent);
  cr->type = 0;
  free(cr);
  return VXEC_OK;
}

/* --- Writing ------------------------------------------------------------------------------ */

int32_t getVxn(tkMessage *msg, cryptObj *cr, tkAttachment **out) {
  if (msg == nullptr || cr == nullptr || out == nullptr || cr->headers == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_VERB, "Starting");
  const vusize length = vuStringLen(cr->headers, nullptr);
  // The same copy is hashed and later handed to the attachment, so the registered hash belongs to
  // exactly the bytes of the file. The reader hashes the whole file again, so any change to the
  // text after this point would make the key request use a different hash.
  Text text(vuStrNDup(vuStringGetCString(cr->headers), length));
  free(cr->containerHash);
  cr->containerHash = tkShaMem("sha-256", CC_ENC_HEX, text.get(), length);
  // Has to come after the hash, which identifies the container, and before the file name, which is
  // built from the transaction ids.
  int32_t rc = registerTransaction(msg, cr);
  if (rc != VXEC_OK) {
    // Only the log level depends on the kind of refusal; the code goes back to the caller
    // unchanged.
    VU_LOG(rc == VXEC_USER_ABORT || isPermanentError(rc) ? VU_LOG_VERB : VU_LOG_CRIT,
           "Failed to register transaction. Ec: %d", rc);
    return rc;
  }
  std::string name = "koravel";
  vuListElmt e = vuListHead(cr->transActionIds, nullptr);
  // Ids 12 and 15 give "koravel_12_15.kxbx". A null id still adds its underscore.
  for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
    name += "_";
    if (item != nullptr) name += static_cast<const char *>(item);
  }
  name += ".kxbx";
  char *fileName = vuStrDup(name.c_str());
  // On success the attachment takes over the name and the text, which is why the text is released
  // from its holder below. On failure both still belong to this function: the name is freed by
  // hand and the text by its holder.
  rc = newAttachment(out, fileName, reinterpret_cast<uint8_t *>(text.get()), length, nullptr, true);
  if (rc != VXEC_OK) {
    free(fileName);
    return rc;
  }
  text.release();
  return VXEC_OK;
}

int32_t tkWriteContainer(tkMessage *msg, cryptObj *cr) {
  if (msg == nullptr || cr == nullptr || cr->headers == nullptr) return VXEC_PARAMETER_NOT_SET;
  tkctx *ctx = msg->ctx;
  tkSession *sess = getTkCtx(ctx) == nullptr ? nullptr
                                             : std::atomic_ref<tkSession *>(ctx->sess).load(std::memory_order_acquire);
  VU_LOG(VU_LOG_VERB, "Write container");
  vuString h = cr->headers;
  // Emptying the buffer first lets the same crypto object be written again without leftover lines.
  vuStringReset(h);
  // The algorithm and IV are joined as "cbc-aes-256|" followed by the IV in hexadecimal;
  // checkHeaders splits them again at the bar.
  const std::string cipher = std::string(cr->cryptoAlgorithm) + "|" + (cr->cryptoIV == nullptr ? "" : cr->cryptoIV);
  const bool isPrivate = sess != nullptr && (sess->miFlags & TK_MI_PRIVATE) != 0;
  const char *cert = getTkCtx(ctx) != nullptr && ctx->identity != nullptr ? ctx->identity->publicCert : nullptr;
  Text desc;
  // A missing or blank description is written as an empty value. Any other is written in escaped
  // form, which readMessage undoes with unescape.
  if (msg->boxDesc != nullptr && !vu::trimmed(msg->boxDesc).empty()) desc.reset(escape(msg->boxDesc));
  headerLine(h, "Type", getMsgTypeField(msg->msgType));
  headerLine(h, "Recipient", joinedRecipients(msg).c_str());
  headerLine(h, "Sender", msg->senderName);
  headerLine(h, "SenderAddress", msg->sender);
  headerLine(h, "SenderInfo", isPrivate ? "non-commercial" : "");
  headerLine(h, "Cipher", cipher.c_str());
  headerLine(h, "CreationDate", localTimeText().c_str());
  headerLine(h, "Certificate", cert);
  headerLine(h, "OwnerAddress", msg->owner);
  vuStringAppendf(h, "BoxId=%lld\n", static_cast<long long>(msg->boxId));
  vuStringAppendf(h, "BoxPermissions=%d\n", msg->perms);
  headerLine(h, "BoxName", msg->boxName);
  headerLine(h, "BoxDescription", desc.get());
  headerLine(h, "BoxZUid", msg->uid);
  headerLine(h, "BoxUid", msg->hexUid);
  // The first entry is a fixed text that fills the ObjectName line; decryptFields reads only the
  // other two. The order here has to match the three header lines written after the loop.
  const char *plains[3] = {"deprecated", msg->boxUrl, msg->accessCode};
  Text encrypted[3];
  for (int i = 0; i < 3; ++i) {
    char *made = nullptr;
    const int32_t rc = tkEncryptString(cr->cryptoAlgorithm, plains[i], cr->containerKey, cr->cryptoIV, &made);
    encrypted[i].reset(made);
    if (rc != VXEC_OK) {
      TK_SET_ERROR("failed to encrypt a container field. Ec: %d", rc);
      // The clear lines are already in the buffer, so it is emptied to keep half a container from
      // being hashed and registered.
      vuStringReset(h);
      return rc;
    }
  }
  headerLine(h, "ObjectName", encrypted[0].get());
  headerLine(h, "ProviderUrl", encrypted[1].get());
  headerLine(h, "AccessCode", encrypted[2].get());
  return VXEC_OK;
}

namespace {

int32_t writeContainer(tkMessage *msg, tkAttachment **out) {
  tkctx *ctx = msg->ctx;
  tkSession *sess = std::atomic_ref<tkSession *>(ctx->sess).load(std::memory_order_acquire);
  // A message without a sender gets the session's main address. This has to happen before the
  // lines are written, because SenderAddress is taken from this field, and the message keeps the
  // address afterwards.
  if (msg->sender == nullptr && sess != nullptr && sess->mainEmail != nullptr) {
    msg->sender = vuUtf8ToLower(sess->mainEmail);
  }
  cryptObj *cr = nullptr;
  int32_t rc = newCryptoObj(ctx, &cr, true, nullptr, msg->boxKey);
  if (rc != VXEC_OK) {
    return rc;
  }
  // The crypto object lives only for this call and is freed on each return below. The attachment
  // is unaffected, since getVxn gives it a separate copy of the text.
  std::unique_ptr<cryptObj, decltype(&freeCryptoObj)> owned(cr, freeCryptoObj);
  rc = tkWriteContainer(msg, cr);
  if (rc != VXEC_OK) return rc;
  rc = getVxn(msg, cr, out);
  if (rc == VXEC_OK) VU_LOG(VU_LOG_VERB, "Successfully encrypted message");
  return rc;
}

}  // namespace

/* tkEncrypt without its boundary; see below. */
static int32_t tkEncryptUnsettled(tkMessage *msg, tkAttachment **out) {
  // Clearing first makes sure that an error text found after this call was not left by an earlier
  // one.
  tkClearError();
  if (msg == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (getTkCtx(msg->ctx) == nullptr) return VXEC_GENERAL;
  if (msg->msgType != YTK_KORAVEL && msg->msgType != YTK_KORAVEL_OWNER) {
    TK_SET_ERROR("Only koravel invitations can be encrypted and not type: %d (%s)", msg->msgType,
                 getMsgTypeProtocol(msg->msgType));
    return VXEC_INVALID_PARAMETER;
  }
  // Tells whether this call took a registration on the session. Only then is it released below, so
  // one held elsewhere is not dropped by mistake, and the release follows failed writes as well.
  bool registered = false;
  int32_t rc = tkGetSessionFn(msg->ctx, &registered, __func__, __FILE__, __LINE__);
  if (rc != VXEC_OK) return rc;
  rc = writeContainer(msg, out);
  if (registered) tkReleaseSessionFn(msg->ctx, __func__, __FILE__, __LINE__);
  VU_LOG(VU_LOG_VERB, "Finished with ec: %d", rc);
  return rc;
}

int32_t tkEncrypt(tkMessage *msg, tkAttachment **out) {
  TK_BOUNDARY("encrypting the invitation");
  return tkBoundary.settle(tkEncryptUnsettled(msg, out));
}

/* --- Reading ------------------------------------------------------------------------------ */

int32_t parseHeaders(trans_bytes data, vusize length, cryptObj *cr) {
  // Walks the bytes once, switching between reading a key and reading a value. For "Type=koravel"
  // and a line feed, the "=" at index 4 gives the key "type" and a value start of 5; the line feed
  // at 12 stores the 7 bytes from 5 on, and the next line starts at 13. Inside a value only a line
  // feed or 0xFF matters, so further "=" characters belong to the value. A last value without a
  // line feed is not stored.
  if (data == nullptr || length == 0 || cr == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (cr->type != TK_TYPE_CRYPT_OBJ || cr->headerMap == nullptr) return VXEC_INVALID_PARAMETER;
  VU_LOG(VU_LOG_VERB, "Parsing the headers");
  const char *bytes = reinterpret_cast<const char *>(data);
  bool inValue = false;
  vusize lineStart = 0;
  vusize valueStart = 0;
  Text key;
  for (vusize i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The byte 0xFF does not occur in valid UTF-8, so it cannot cut a proper text value short.
    if (c == 0xFF) {
      if (inValue) VU_LOG(VU_LOG_CRIT, "vxnMessage headers abort before value of [%s] has been parsed", key.get());
      break;
    }
    if (!inValue) {
      if (c == '=') {
        std::string k(bytes + lineStart, i - lineStart);
        // Keys are stored in lower case, so lookups have to use names such as "boxid", whatever
        // the case in the file.
        for (char &ch : k) ch = vuAsciiCharToLower(ch);
        key.reset(vuStrNDup(k.data(), k.size()));
        // The first value of a repeated key stays, and everything from the repetition on is
        // ignored. The function still returns success, so lost required lines only show up in
        // readMessage.
        if (vuMapHasKey(cr->headerMap, key.get(), nullptr)) {
          VU_LOG(VU_LOG_CRIT, "vxnMessage has duplicate header [%s]", key.get());
          break;
        }
        inValue = true;
        valueStart = i + 1;
      } else if (c == '\n') {
        VU_LOG(VU_LOG_CRIT, "vxnMessage header has line feed before value");
        break;
      }
    } else if (c == '\n') {
      char *value = vuStrNDup(bytes + valueStart, i - valueStart);
      // The map frees its keys and values itself, so the key is released from its holder and the
      // value is not freed here.
      vuMapPutData(cr->headerMap, key.release(), value, nullptr);
      inValue = false;
      lineStart = i + 1;
    }
  }
  cr->encData = nullptr;
  return VXEC_OK;
}

int32_t checkHeaders(cryptObj *cr) {
  if (cr == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (cr->type != TK_TYPE_CRYPT_OBJ) return VXEC_INVALID_PARAMETER;
  VU_LOG(VU_LOG_VERB, "Check headers");
  perm_chars cipher = nullptr;
  std::string alg = "ecb-aes-256";
  char *iv = nullptr;
  // Without a Cipher line, or with the exact value "AESECB", the defaults above stay: ecb-aes-256
  // and no IV.
  if (getStrHeaderRef(cr->headerMap, "cipher", &cipher) == VXEC_OK && strcmp(cipher, "AESECB") != 0) {
    const std::string_view value(cipher);
    const size_t bar = value.find('|');
    // "cbc-aes-256|0a1b" gives the algorithm "cbc-aes-256" and the IV "0a1b". Without a bar the
    // whole value is the algorithm and the IV stays null.
    alg = std::string(value.substr(0, bar));
    if (bar != std::string_view::npos) iv = vuStrDup(std::string(value.substr(bar + 1)).c_str());
    bool allowed = false;
    for (const char *name : {"ecb-aes-256", "cbc-aes-256", "cbc-tf-256"}) {
      if (strcasecmp(alg.c_str(), name) == 0) allowed = true;
    }
    if (!allowed) {
      TK_SET_ERROR("found unsupported cipher [%s] Allowed is: [%s]", alg.c_str(), kAllowedCiphers);
      free(iv);
      return VXEC_UNSUPPORTED_ENC_COMP_METHOD;
    }
  }
  replaceText(cr->cryptoAlgorithm, vuStrDup(alg.c_str()));
  // The crypto object takes over the IV here; until then it is a loose allocation, which the
  // refusal above has to free itself.
  replaceText(cr->cryptoIV, iv);
  cr->fileCnt = 0;
  VU_LOG(VU_LOG_VERB, "Headers are fine");
  return VXEC_OK;
}

int32_t parsePublicCert(tkMessage *msg) {
  if (msg == nullptr) return VXEC_PARAMETER_NOT_SET;
  perm_chars cert = nullptr;
  if (msg->cr != nullptr) getStrHeaderRef(msg->cr->headerMap, "certificate", &cert);
  tkIdentity *identity = nullptr;
  // The new identity is made before the old one is freed, so a certificate that cannot be read
  // leaves the message as it was. Without a Certificate line the call gets a null text.
  const int32_t rc = tkIdentityFromCert(cert, &identity);
  if (rc != VXEC_OK) return rc; /* logged by the certificate reader */
  if (msg->identity != nullptr) freeIdentity(msg->ctx, msg->identity);
  msg->identity = identity;
  return VXEC_OK;
}

namespace {

int32_t readMessage(tkMessage *msg, trans_bytes data, vusize length) {
  cryptObj *cr = msg->cr;
  VU_LOG(VU_LOG_VERB, "Getting the file hash");
  // The hash covers all bytes given, including any behind the point where the header scan stops,
  // because the key is later requested under the hash of the whole file.
  cr->containerHash = tkShaMem("sha-256", CC_ENC_HEX, data, length);
  if (cr->containerHash == nullptr || cr->containerHash[0] == '\0') {
    TK_SET_ERROR("Failed to hash vxn file. Ec: %d %s", VXEC_GENERAL, ccGetError());
    return VXEC_GENERAL;
  }
  int32_t rc = parseHeaders(data, length, cr);
  if (rc == VXEC_OK) rc = checkHeaders(cr);
  // Returns from here on may leave the message partly filled; tkParseUnsettled then frees it as a
  // whole, so nothing is undone here.
  if (rc != VXEC_OK) return rc;
  vuMap map = cr->headerMap;
  perm_chars type = nullptr;
  if ((rc = getStrHeaderRef(map, "type", &type)) != VXEC_OK) return rc;
  if (strcmp(type, "koravel") != 0) {
    TK_SET_ERROR("Invalid orvinel type '%s'. We only do '%s'", type, "koravel");
    return VXEC_PROTOCOL_ERROR;
  }
  int64_t number = 0;
  if (getIntHeader(map, "boxid", 0, &number) != VXEC_OK || number == 0) {
    TK_SET_ERROR("BoxId header is invalid");
    return VXEC_INVALID_INVITATION;
  }
  msg->boxId = number;
  // A container without this line is still accepted, with the permissions set to 0xFFFF. A value
  // of 0 is treated the same way as a missing one.
  if (getIntHeader(map, "boxpermissions", 0, &number) != VXEC_OK || number == 0) {
    VU_LOG(VU_LOG_WARN, "BoxPermissions are missing sender should upgrade");
    number = 0xFFFF;
  }
  msg->perms = static_cast<int32_t>(number);
  if ((rc = getStrHeaderCp(map, "boxname", &msg->boxName)) != VXEC_OK) return rc;
  if ((rc = getStrHeaderCp(map, "boxdescription", &msg->boxDesc)) != VXEC_OK) return rc;
  unescape(msg->boxDesc);
  // These four lines are optional and their result codes are ignored: an absent one leaves its
  // field null, and the code below copes with a missing owner or uid.
  getStrHeaderCp(map, "sender", &msg->senderName);
  getStrHeaderCp(map, "owneraddress", &msg->owner);
  getStrHeaderCp(map, "boxuid", &msg->hexUid);
  getStrHeaderCp(map, "boxzuid", &msg->uid);
  if (msg->uid == nullptr) {
    if (msg->hexUid == nullptr) {
      TK_SET_ERROR("the invitation carries no box uid");
      return VXEC_PARAMETER_NOT_SET;
    }
    rc = VXEC_OK;
    // BoxZUid holds the same uid as BoxUid in z-base-32 instead of hexadecimal, so either line is
    // enough to fill the field.
    msg->uid = recodeString(msg->ctx, msg->hexUid, CC_ENC_HEX, CC_ENC_ZBASE32, &rc);
    if (rc != VXEC_OK || msg->uid == nullptr) {
      TK_SET_ERROR("failed to derive the box uid from '%s'. Ec: %d", msg->hexUid, rc);
      return rc != VXEC_OK ? rc : VXEC_GENERAL;
    }
  }
  perm_chars recipient = nullptr;
  if ((rc = getStrHeaderRef(map, "recipient", &recipient)) != VXEC_OK) return rc;
  readRecipients(msg, recipient);
  if ((rc = parsePublicCert(msg)) != VXEC_OK) return rc;
  perm_chars senderAddress = nullptr;
  if ((rc = getStrHeaderRef(map, "senderaddress", &senderAddress)) != VXEC_OK) return rc;
  msg->sender = vuUtf8ToLower(senderAddress);
  // An invitation without an owner line counts as owned by its sender, so this has to follow the
  // sender's assignment.
  if (msg->owner == nullptr) msg->owner = vuStrDup(msg->sender);
  if ((rc = getStrHeaderCp(map, "creationdate", &msg->date)) != VXEC_OK) return rc;
  firstRecipient(msg);
  VU_LOG(VU_LOG_VERB, "Successfully parsed message");
  return VXEC_OK;
}

}  // namespace

/* tkParse without its boundary; see below. */
static int32_t tkParseUnsettled(tkctx *ctx, trans_bytes data, vusize length, tkMessage **out) {
  if (data == nullptr || length == 0 || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  tkMessage *msg = nullptr;
  // The type stays 0, as nothing in the reader sets it. The message owns the crypto object made
  // next, so freeMsg alone cleans up after each failure below.
  newMsg(ctx, &msg, 0);
  int32_t rc = newCryptoObj(ctx, &msg->cr, false, nullptr, nullptr);
  if (rc == VXEC_OK) rc = readMessage(msg, data, length);
  if (rc != VXEC_OK) {
    freeMsg(msg);
    return rc;
  }
  *out = msg;
  return VXEC_OK;
}

int32_t tkParse(tkctx *ctx, trans_bytes data, vusize length, tkMessage **out) {
  TK_BOUNDARY("reading the invitation");
  return tkBoundary.settle(tkParseUnsettled(ctx, data, length, out));
}

/* --- Decrypting ----------------------------------------------------------------------------- */

namespace {

int32_t decryptFields(tkMessage *msg) {
  cryptObj *cr = msg->cr;
  VU_LOG(VU_LOG_VERB, "Requesting key");
  // On success the container key is in the crypto object, and both decryptions below rely on it.
  int32_t rc = requestKey(msg);
  if (rc != VXEC_OK) return rc;
  const std::string boxName = msg->boxName == nullptr ? "" : msg->boxName;
  freeSecret(msg->boxKey);
  msg->boxKey = vuStrDup(cr->containerKey);
  // The key is registered with the log cleaner before anything else is done with it, so that later
  // log lines have it masked under the box's name.
  cleanerAdd(msg->ctx, msg->boxKey, (boxName + "-KEY").c_str());
  perm_chars value = nullptr;
  getStrHeaderRef(cr->headerMap, "providerurl", &value);
  rc = VXEC_OK;
  // The false here and the true for the access code mark the difference between them: the URL may
  // appear in the log, as it does below, while the access code is to be masked under its own
  // label.
  char *url = decryptString(msg->ctx, value, cr->containerKey, cr->cryptoAlgorithm, cr->cryptoIV, false,
                            "providerUrl", &rc);
  if (rc != VXEC_OK || url == nullptr) {
    free(url);
    return rc != VXEC_OK ? rc : VXEC_GENERAL;
  }
  freeSecret(msg->boxUrl);
  msg->boxUrl = url;
  value = nullptr;
  getStrHeaderRef(cr->headerMap, "accesscode", &value);
  char *code = decryptString(msg->ctx, value, cr->containerKey, cr->cryptoAlgorithm, cr->cryptoIV, true,
                             (boxName + "-CODE").c_str(), &rc);
  if (rc != VXEC_OK || code == nullptr) {
    free(code);
    return rc != VXEC_OK ? rc : VXEC_GENERAL;
  }
  freeSecret(msg->accessCode);
  msg->accessCode = code;
  firstRecipient(msg);
  // Set only after both values are in place. A failure before this leaves the flag unset, so
  // tkDecrypt can be called again; the fields already filled are then wiped and replaced.
  cr->decrypted = true;
  VU_LOG(VU_LOG_VERB, "Successfully decrypted box invitation from %s for box id:%lld name:%s providerUrl:%s",
         msg->sender == nullptr ? "" : msg->sender, static_cast<long long>(msg->boxId), boxName.c_str(),
         msg->boxUrl);
  VU_LOG(VU_LOG_VERB, "Successfully decrypted message");
  return VXEC_OK;
}

}  // namespace

/* tkDecrypt without its boundary; see below. */
static int32_t tkDecryptUnsettled(tkMessage *msg) {
  if (msg == nullptr || msg->cr == nullptr || msg->cr->type != TK_TYPE_CRYPT_OBJ) {
    TK_SET_ERROR("invalid crypto object. This should only be called on messages from ytkParse...");
    return VXEC_INVALID_PARAMETER;
  }
  if (msg->cr->decrypted) {
    TK_SET_ERROR("Message is already decrypted.");
    return VXEC_INVALID_STATE;
  }
  bool registered = false;
  int32_t rc = tkGetSessionFn(msg->ctx, &registered, __func__, __FILE__, __LINE__);
  if (rc != VXEC_OK) return rc;
  rc = decryptFields(msg);
  if (registered) tkReleaseSessionFn(msg->ctx, __func__, __FILE__, __LINE__);
  return rc;
}

int32_t tkDecrypt(tkMessage *msg) {
  TK_BOUNDARY("decrypting the invitation");
  return tkBoundary.settle(tkDecryptUnsettled(msg));
}

/* --- Fetching -------------------------------------------------------------------------------- */

int32_t loadVxn(tkctx *ctx, trans_chars id, tkMessage **out) {
  if (getTkCtx(ctx) == nullptr || id == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  tkSession *sess = std::atomic_ref<tkSession *>(ctx->sess).load(std::memory_order_acquire);
  if (sess == nullptr || sess->url == nullptr) {
    TK_SET_ERROR("no provider session");
    return VXEC_PARAMETER_NOT_SET;
  }
  vuJson w = vuJsonStart(true);
  vuJsonSetKeyStr(w, "id", id);
  perm_chars json = nullptr;
  vuJsonWrite(w, &json);
  char *body = nullptr;
  int32_t rc = encodeRequest(ctx, "getVxn", json == nullptr ? "{}" : json, &body);
  // The writer is freed only after encodeRequest has used the JSON text obtained from it.
  vuJsonFree(w);
  // Takes hold of the body before the result is checked, so it is freed on each return. The reply
  // is handled the same way further down.
  Text ownedBody(body);
  if (rc != VXEC_OK) return rc;
  VU_LOG(VU_LOG_VERB, "Doing request: %s", body);
  tkKvList *params = nullptr;
  rc = newKvList(&params, "data", body);
  if (rc != VXEC_OK) return rc;
  char *reply = nullptr;
  vusize replyLen = 0;
  rc = doRequest(ctx, sess->url, params, &reply, &replyLen);
  freeKvList(params);
  Text ownedReply(reply);
  if (rc != VXEC_OK) {
    return rc;
  }
  if (reply == nullptr || replyLen == 0) return VXEC_PROTOCOL_ERROR;
  // The first byte tells the two kinds of reply apart: a JSON object is a status, anything else is
  // read as a container, whose text begins with a key such as "Type".
  if (reply[0] == '{') {
    int32_t status = VXEC_OK;
    vuJson tree = vuJsonParse(reply, &status);
    rc = tree == nullptr ? VXEC_PROTOCOL_ERROR : parseStatus(tree);
    vuJsonFree(tree);
    // These status codes make the current session void; the code itself still goes back to the
    // caller. A reply that cannot be parsed gives VXEC_PROTOCOL_ERROR and leaves the session
    // alone.
    if (rc == 1 || rc == 6 || rc == 10 || rc == 18) {
      tkSessionVoid(sess);
      VU_LOG(VU_LOG_VERB, "voided current session");
    }
    /* A status without a container is no container: success would leave the
     * caller without a message. */
    if (rc == VXEC_OK) {
      TK_SET_ERROR("the provider answered without a container");
      rc = VXEC_PROTOCOL_ERROR;
    }
    return rc;
  }
  tkMessage *msg = nullptr;
  rc = tkParse(ctx, reinterpret_cast<trans_bytes>(reply), replyLen, &msg);
  if (rc != VXEC_OK) return rc;
  // The crypto object becomes the owner of the raw reply, and freeCryptoObj frees it with the
  // message. If reading failed, the holder has already freed it.
  msg->cr->vxnContent = ownedReply.release();
  *out = msg;
  return VXEC_OK;
}
