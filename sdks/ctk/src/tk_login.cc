/*
 * Connect, key agreement, login and logout, and the use count of the shared
 * session. The whole login of a registration runs under the context's
 * session mutex, so threads that want the session meanwhile wait for it.
 */
#include "tk_login.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine_services.h"
#include "kxb_options.h"
#include "lnuvacor.h"
#include "tk_config.h"
#include "tk_http.h"
#include "tk_identity.h"
#include "tk_misc.h"
#include "tk_pls.h"
#include "tk_proto.h"
#include "vu_handle.h"
#include "vu_json.h"
#include "vu_kvstore.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_time.h"

namespace {

using Text = vu::UniqueText;

using Json = vu::UniqueJson;

using KvList = tk::UniqueKvList;

// A session comes from vuMallocSize and owns further texts, so a smart pointer has to end it
// through freeSession and not through delete.
struct SessionDeleter {
  void operator()(tkSession *s) const { freeSession(s); }
};
using Session = std::unique_ptr<tkSession, SessionDeleter>;

/* RFC 5114, 2.3: 2048-bit MODP group with a 256-bit prime order subgroup. */
constexpr const char kGroupP[] =
    "87A8E61DB4B6663CFFBBD19C651959998CEEF608660DD0F25D2CEED4435E3B00E00DF8F1D61957D4FAF7DF4561B2AA3016C3D91134096FAA"
    "3BF4296D830E9A7C209E0C6497517ABD5A8A9D306BCF67ED91F9E6725B4758C022E0B1EF4275BF7B6C5BFC11D45F9088B941F54EB1E59BB8"
    "BC39A0BF12307F5C4FDB70C581B23F76B63ACAE1CAA6B7902D52526735488A0EF13C6D9A51BFA4AB3AD8347796524D8EF6A167B5A41825D9"
    "67E144E5140564251CCACB83E6B486F6B3CA3F7971506026C0B857F689962856DED4010ABD0BE621C3A3960A54E710C375F26375D7014103"
    "A4B54330C198AF126116D2276E11715F693877FAD7EF09CADB094AE91E1A1597";
// The base g that belongs to the p above. postLogin raises it to the private exponent to get the
// client's public value. The three group constants form one set: changing one alone breaks the
// agreement with the provider or the range check.
constexpr const char kGroupG[] =
    "3FB32C9B73134D0B2E77506660EDBD484CA7B18F21EF205407F4793A1A0BA12510DBC15077BE463FFF4FED4AAC0BB555BE3A6C1B0C6B47B1"
    "BC3773BF7E8C6F62901228F8C28CBB18A55AE31341000A650196F931C77A57F2DDF463E5E9EC144B777DE62AAAB8A8628AC376D282D6ED38"
    "64E67982428EBC831D14348F6F2F9193B5045AF2767164E1DFC967C1FB3F2E55A4BD1BFFE83B9C80D052B985D182EA0ADB2A3B7313D3FE14"
    "C8484B1E052588B9B7D2BBD2DF016199ECD06E1557CD0915B3353BBB64E0EC377FD028370DF92B52C7891428CDC67EB6184B523D1DB246C3"
    "2F63078490F00EF8D647D148D47954515E2327CFEF98C582664B4C0F6CC41659";
/* p - 1: a public value must lie strictly between 1 and this. */
constexpr const char kGroupPMinus1[] =
    "87A8E61DB4B6663CFFBBD19C651959998CEEF608660DD0F25D2CEED4435E3B00E00DF8F1D61957D4FAF7DF4561B2AA3016C3D91134096FAA"
    "3BF4296D830E9A7C209E0C6497517ABD5A8A9D306BCF67ED91F9E6725B4758C022E0B1EF4275BF7B6C5BFC11D45F9088B941F54EB1E59BB8"
    "BC39A0BF12307F5C4FDB70C581B23F76B63ACAE1CAA6B7902D52526735488A0EF13C6D9A51BFA4AB3AD8347796524D8EF6A167B5A41825D9"
    "67E144E5140564251CCACB83E6B486F6B3CA3F7971506026C0B857F689962856DED4010ABD0BE621C3A3960A54E710C375F26375D7014103"
    "A4B54330C198AF126116D2276E11715F693877FAD7EF09CADB094AE91E1A1596";

/* The cipher table: the client offers index 1 only. */
constexpr const char kCipherList[] = "1";
// The index is the cipher number used in the connect exchange. Entry 0 only fills the place, as
// parseConnect refuses numbers below 1. A session's cipher field borrows its pointer from this
// table.
constexpr const char *kCiphers[] = {"", "cbc-aes-256"};
// Must equal the number of entries in kCiphers: parseConnect uses it as the upper bound before
// postConnect indexes the table.
constexpr int32_t kCipherCount = 2;

constexpr int32_t kEventInternalFailure = 245;

/* The digits of a hexadecimal number without leading zeros (upper case), or
 * nothing when the text is not one. */
bool hexDigits(std::string_view text, std::string *digits) {
  // An empty text is no number, but a text of zeros only is one: "000" returns true with no digits
  // left. "00af" gives "AF".
  if (text.empty()) return false;
  digits->clear();
  for (char c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    // Leading zeros are dropped so that the length of the digits can stand for the size of the
    // number in validRemainder.
    if (digits->empty() && c == '0') continue;
    digits->push_back(c);
  }
  return true;
}

/* A public value of the agreement: hexadecimal, 1 < value < p - 1. Outside
 * that range the agreed key would be 1 or ±1 and known to anyone. */
bool validRemainder(std::string_view text) {
  std::string digits;
  if (!hexDigits(text, &digits)) return false;
  // Refuses 0, whose digits are all stripped, and 1, also when written "0001". The value 2 is the
  // smallest that passes.
  if (digits.size() < 2 && (digits.empty() || digits == "1")) return false;
  const std::string_view limit(kGroupPMinus1);
  // With no leading zeros, the shorter number is the smaller one, so the digits are compared only
  // at equal length. There a plain text comparison gives the numeric order, because "0" to "9"
  // sort before "A" to "F" and hexDigits has made the letters upper case. The value p - 1 itself
  // is refused.
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits < limit;
}

/* The text as a JSON string's contents (without the quotes); nothing when the
 * writer refuses it (not UTF-8). */
bool jsonEscaped(const char *text, std::string *out) {
  // Lets the JSON writer do the escaping: the text is written as the only element of an array,
  // then the leading [" and the trailing "] are cut off. A text a"b is written as ["a\"b"] and
  // comes out as a\"b. NULL is treated as an empty text.
  Json writer(vuJsonStart(false));
  perm_chars written = nullptr;
  if (writer == nullptr || vuJsonSetStr(writer.get(), text == nullptr ? "" : text) != VXEC_OK ||
      vuJsonWrite(writer.get(), &written) != VXEC_OK || written == nullptr) {
    return false;
  }
  const std::string_view array(written);  // ["..."]
  // The shortest valid result is [""], four characters, which gives an empty text. Anything
  // shorter would make the length below wrap around.
  if (array.size() < 4) return false;
  out->assign(array.substr(2, array.size() - 4));
  return true;
}

/* Posts a plain "data" body. The reply is handed out also after a transport
 * failure has been logged. */
int32_t post(tkctx *ctx, const std::string &url, const char *body, Text *reply) {
  tkKvList *params = nullptr;
  int32_t rc = newKvList(&params, "data", body);
  // Takes the list before the code is checked, so it is freed on every return, and only after
  // doRequest has finished with it.
  KvList owned(params);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed to create parameter list. Ec: %d", rc);
    return rc;
  }
  char *result = nullptr;
  rc = doRequest(ctx, url.c_str(), params, &result, nullptr);
  // The reply changes owner before the code is looked at, so a body received along with an error
  // neither leaks nor gets lost.
  reply->reset(result);
  if (rc != VXEC_OK) {
  }
  return rc;
}

/* A count below zero means a release without registration somewhere: the
 * sessions of this context can no longer be trusted, so the process ends. */
[[noreturn]] void countBroken(tkctx *ctx, const char *function, const char *file, int32_t line, int32_t count) {
  // The message goes to the log, the event queue and stderr before the process ends. Both callers
  // hold the session mutex, so threads waiting for a session stay blocked during the delay.
  char text[1024];
  snprintf(text, sizeof text, "%s(%s:%d) RSN reference count %d is below 0!", function == nullptr ? "" : function,
           file == nullptr ? "" : file, line, count);
  VU_LOG(VU_LOG_CRIT, "%s", text);
  aevPush(ctx, kEventInternalFailure, VXEC_DB_ERROR, "%s", text);
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  vuSleepMs(tkDeathDelay(ctx));
  // _exit runs no exit handlers or static destructors and flushes no stdio buffers, hence the
  // explicit fflush above.
  _exit(EXIT_FAILURE);
}

// The release store pairs with the acquire load in fetchIdentity: a reader that sees the new
// pointer without the mutex also sees the fields written before it was published.
void setSession(tkctx *ctx, tkSession *sess) {
  std::atomic_ref<tkSession *>(ctx->sess).store(sess, std::memory_order_release);
}

// Takes back the list that tkGetSessionFnUnsettled released into ctx->retired, and frees the
// sessions in it. Call it with the session mutex held and only when no registered user is left,
// since users may still read a retired session.
void freeRetired(tkctx *ctx) {
  std::unique_ptr<std::vector<tkSession *>> retired(ctx->retired);
  ctx->retired = nullptr;
  if (retired != nullptr) {
    for (tkSession *sess : *retired) freeSession(sess);
  }
}

// The value is borrowed from the tree and must be copied if it is to outlive it. An absent member
// and one that can't be read as text both give VXEC_FILE_NOT_FOUND, with the member's name in the
// error text.
int32_t readMember(vuJson tree, const char *key, const char **value) {
  int32_t rc = VXEC_OK;
  *value = vuJsonKeyStr(tree, key, &rc);
  if (rc != VXEC_OK || *value == nullptr) {
    TK_SET_ERROR("no %s in reply", key);
    return VXEC_FILE_NOT_FOUND;
  }
  return VXEC_OK;
}

// The old text is freed before the new one is copied, so value must not point into the field being
// replaced.
void replaceText(char **field, const char *value) {
  free(*field);
  *field = vuStrDup(value);
}

}  // namespace

// Turns a list such as "private+share" into TK_MI_PRIVATE | TK_MI_SHARE. Words must match exactly,
// including case; unknown and empty words are skipped, so a new word from the provider does no
// harm. NULL or an empty text gives 0.
uint16_t tkMemberFlags(trans_chars memberInfo) {
  static constexpr struct {
    std::string_view word;
    uint16_t bit;
  } kWords[] = {{"private", TK_MI_PRIVATE}, {"mass", TK_MI_MASS},
                {"dunmaro", TK_MI_DUNMARO}, {"felcast", TK_MI_FELCAST},
                {"upload", TK_MI_UPLOAD},   {"koravel", TK_MI_KORAVEL},
                {"share", TK_MI_SHARE},     {"sdksuperuser", TK_MI_SDKSUPERUSER}};
  uint16_t flags = 0;
  std::string_view rest(memberInfo == nullptr ? "" : memberInfo);
  while (!rest.empty()) {
    const size_t plus = rest.find('+');
    const std::string_view word = rest.substr(0, plus);
    for (const auto &w : kWords) {
      if (w.word == word) flags |= w.bit;
    }
    // No further plus sign means this was the last word. Without the break, plus + 1 would wrap to
    // 0 and the loop would never end.
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  return flags;
}

// Checks the whole reply before writing any output, so after a failure the caller's variables are
// as they were. On success the caller owns the four texts and frees them.
int32_t parseConnect(trans_chars reply, alloc_chars *remainder, int32_t *chosenCipher, alloc_chars *providerSig,
                     alloc_chars *providerVersion, alloc_chars *sessionId) {
  VU_LOG(VU_LOG_VERB, "Starting");
  if (reply == nullptr || remainder == nullptr || chosenCipher == nullptr || providerSig == nullptr ||
      providerVersion == nullptr || sessionId == nullptr) {
    return VXEC_PARAMETER_NOT_SET;
  }
  int32_t rc = VXEC_OK;
  Json tree(vuJsonParse(reply, &rc));
  if (tree == nullptr) {
    TK_SET_ERROR("connect reply is no JSON: %s", vuLastError());
    return VXEC_PROTOCOL_ERROR;
  }
  // The provider's own status comes first, so a refusal is reported with its code and not as a
  // missing member.
  rc = parseStatus(tree.get());
  if (rc != VXEC_OK) {
    return rc;
  }
  const char *rem = nullptr;
  const char *sig = nullptr;
  const char *version = nullptr;
  const char *id = nullptr;
  if ((rc = readMember(tree.get(), "remainder", &rem)) != VXEC_OK) return rc;
  const int64_t cipher = vuJsonKeyInt(tree.get(), "chosenCipher", &rc);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("no chosenCipher in reply");
    return VXEC_FILE_NOT_FOUND;
  }
  if ((rc = readMember(tree.get(), "providerSig", &sig)) != VXEC_OK) return rc;
  if ((rc = readMember(tree.get(), "providerVersion", &version)) != VXEC_OK) return rc;
  if ((rc = readMember(tree.get(), "webSessionId", &id)) != VXEC_OK) return rc;
  // The check is made on the 64-bit value, before the cast below, so a huge number can't be cut
  // down to a valid index. With the present table only 1 passes.
  if (cipher < 1 || cipher >= kCipherCount) {
    TK_SET_ERROR("chosenCipher %d is not supported", static_cast<int>(cipher));
    return VXEC_PROTOCOL_ERROR;
  }
  // The remainder becomes the base of the key calculation in postLogin, so it is refused here
  // before a session is built on it.
  if (!validRemainder(rem)) {
    TK_SET_ERROR("provider remainder is no valid public value");
    return VXEC_PROTOCOL_ERROR;
  }
  *remainder = vuStrDup(rem);
  *chosenCipher = static_cast<int32_t>(cipher);
  *providerSig = vuStrDup(sig);
  *providerVersion = vuStrDup(version);
  *sessionId = vuStrDup(id);
  return VXEC_OK;
}

// Opens the exchange: sends a salt with the description of application and device, checks the
// provider's signature over its answer, and builds a session that has a URL, a cipher and the
// provider's public value but no key yet. postLogin adds the key. *session is set only on success.
int32_t postConnect(tkctx *ctx, tkSession **session) {
  if (getTkCtx(ctx) == nullptr || session == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_VERB, "Starting");
  tkProviderConfig *config = ctx->provider;
  // The provider's public key must be there before anything is sent, as the answer can't be
  // checked without it. tkLoginUnsettled loads the configuration first for this reason.
  if (config == nullptr || config->key == nullptr) {
    TK_SET_ERROR("no provider configuration to check the provider with");
    return VXEC_PARAMETER_NOT_SET;
  }
  // A fresh salt for each connect is part of the text the provider signs, so a signature recorded
  // from an earlier connect does not fit this one.
  Text salt(tkRandom(16, CC_ENC_HEX));
  if (salt == nullptr) {
    TK_SET_ERROR("failed drawing a salt: %s", ccGetError());
    return VXEC_GENERAL;
  }
  std::string appOs, appName, appVersion, deviceName, deviceHash;
  // The body is put together with a format string, so these texts must be escaped beforehand: a
  // quote in a device name would otherwise end the JSON string early.
  if (!jsonEscaped(ctx->appOs, &appOs) || !jsonEscaped(ctx->appName, &appName) ||
      !jsonEscaped(ctx->appVersion, &appVersion) || !jsonEscaped(ctx->deviceName, &deviceName) ||
      !jsonEscaped(ctx->deviceHash, &deviceHash)) {
    TK_SET_ERROR("application or device description is no UTF-8 text");
    return VXEC_INVALID_PARAMETER;
  }
  Text body(
      vuDupPrintf("{ \"op\": \"connect\", \"salt\": \"%s\", \"os\": \"%s\", \"appName\": \"%s\", \"appVersion\": "
                  "\"%s\", \"deviceName\": \"%s\", \"deviceHash\": \"%s\", \"cipherList\": [%s], "
                  "\"protoVersion\": 1}",
                  salt.get(), appOs.c_str(), appName.c_str(), appVersion.c_str(), deviceName.c_str(),
                  deviceHash.c_str(), kCipherList));
  VU_LOG(VU_LOG_VERB, "Doing request: %s", body.get());
  const tkAccount account = tkAccountCopy(ctx);
  Text reply;
  int32_t rc = post(ctx, account.protoUrl, body.get(), &reply);
  if (rc != VXEC_OK) return rc;
  VU_LOG(VU_LOG_VERB, "The result was: %s", reply.get());

  char *remainder = nullptr, *providerSig = nullptr, *version = nullptr, *sessionId = nullptr;
  int32_t cipher = 0;
  rc = parseConnect(reply.get(), &remainder, &cipher, &providerSig, &version, &sessionId);
  // Ownership is taken before the code is checked. After a failed parse the pointers are still
  // NULL, and the owners then have nothing to free.
  Text ownedRemainder(remainder), ownedSig(providerSig), ownedVersion(version), ownedId(sessionId);
  if (rc != VXEC_OK) return rc;

  // Rebuilds the text the provider signed: chosen cipher, offered list, salt and remainder, joined
  // by colons, so it starts with "1:1:" at present. Order and separators must match the provider's
  // exactly. Since the offer is included, a cipher list altered on the way makes the check fail.
  const std::string signedText = std::to_string(cipher) + ":" + kCipherList + ":" + salt.get() + ":" + remainder;
  Text digest(tkSHA256(signedText.c_str()));
  rc = ccRSAVerify(config->key, digest.get(), providerSig);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("Failed to verify provider signature ec: %d %s", rc, ccGetError());
    return rc;
  }
  // The version is noted only when it differs from the one in the configuration, which is updated
  // at once so that the next connect with the same version stays quiet.
  if (!vuStrEquals(config->version, version)) {
    replaceText(&config->version, version);
    noteProviderVersion(ctx, account.providerUrlSl.c_str(), version);
  }
  Session made(static_cast<tkSession *>(vuMallocSize(1, sizeof(tkSession))));
  made->type = TK_TYPE_SESSION;
  made->cipher = kCiphers[cipher];
  // The session id becomes the query part of the URL. The login and disconnect requests go to this
  // address, which is how they name their session.
  made->url = vuDupPrintf("%s?%s", account.protoUrl.c_str(), sessionId);
  // The remainder moves into the session because postLogin needs it twice: as the base of the
  // agreed key and in the text the client signs.
  made->serverRemainder = ownedRemainder.release();
  *session = made.release();
  return VXEC_OK;
}

// Decrypts the login reply with session->key, which postLogin must have set, and fills the session
// and the context from it. Fields are replaced one after the other, so a failure halfway leaves
// the earlier ones changed; the connected flag, set last, tells whether the session may be used.
int32_t parseLogin(tkctx *ctx, tkSession *session, trans_chars reply) {
  if (getTkCtx(ctx) == nullptr || session == nullptr || reply == nullptr || session->key == nullptr) {
    return VXEC_PARAMETER_NOT_SET;
  }
  int32_t rc = VXEC_OK;
  Json tree(vuJsonParse(reply, &rc));
  if (tree == nullptr) {
    TK_SET_ERROR("login reply is no JSON: %s", vuLastError());
    return VXEC_PROTOCOL_ERROR;
  }
  // The status is read from the outer, unencrypted reply: a refused login is reported before
  // encData and iv are asked for.
  rc = parseStatus(tree.get());
  if (rc != VXEC_OK) {
    return rc;
  }
  const char *encData = nullptr;
  const char *iv = nullptr;
  if ((rc = readMember(tree.get(), "encData", &encData)) != VXEC_OK) return rc;
  if ((rc = readMember(tree.get(), "iv", &iv)) != VXEC_OK) return rc;
  char *plain = nullptr;
  rc = tkDecryptString("cbc-aes-256", encData, session->key, iv, &plain);
  Text payload(plain);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed decrypting login response: %d", rc);
    return rc;
  }
  Json data(vuJsonParse(payload.get(), &rc));
  if (data == nullptr) {
    TK_SET_ERROR("login payload is no JSON: %s", vuLastError());
    return VXEC_PROTOCOL_ERROR;
  }
  const char *text = nullptr;
  if ((rc = readMember(data.get(), "providerName", &text)) != VXEC_OK) return rc;
  replaceText(&session->providerName, text);
  const int64_t providerId = vuJsonKeyInt(data.get(), "providerId", &rc);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("no providerId in reply");
    return VXEC_FILE_NOT_FOUND;
  }
  session->providerId = static_cast<int32_t>(providerId);
  // A real name already set in the context is kept, and the reply then need not contain one.
  if (vuStrEmpty(ctx->userRealname)) {
    if ((rc = readMember(data.get(), "userRealName", &text)) != VXEC_OK) return rc;
    replaceText(&ctx->userRealname, text);
  }
  if ((rc = readMember(data.get(), "userMainEmail", &text)) != VXEC_OK) return rc;
  replaceText(&session->mainEmail, text);
  if ((rc = readMember(data.get(), "username", &text)) != VXEC_OK) return rc;
  replaceText(&session->userLogin, text);
  if ((rc = readMember(data.get(), "memberInfo", &text)) != VXEC_OK) return rc;
  session->miFlags = tkMemberFlags(text);
  if ((rc = readMember(data.get(), "confChkSum", &text)) != VXEC_OK) return rc;
  replaceText(&session->confChkSum, text);
  // The provider sends the checksum of its current configuration. When it differs from the loaded
  // one, or none is loaded, the configuration is dropped and fetched again, and the login fails if
  // that fails. The checksum is written to the store further down, so only after a fetch that
  // worked.
  if (ctx->provider == nullptr || !vuStrEquals(ctx->provider->chkSum, session->confChkSum)) {
    VU_LOG(VU_LOG_VERB, "provider configuration changed to checksum '%s'", session->confChkSum);
    zapConfiguration(ctx);
    if ((rc = getConfiguration(ctx)) != VXEC_OK) return rc;
  }
  ctx->doesKoravel = (session->miFlags & TK_MI_KORAVEL) != 0 ? 1 : 0;
  setConfig(ctx, tkConfField(ctx, KXB_conf_Name), ctx->userRealname, nullptr);
  setConfig(ctx, tkConfField(ctx, KXB_conf_Email), session->mainEmail, nullptr);
  const char *chkSumKey = tkConfKey(ctx, KXB_conf_ChkSum);
  KvStore *store = ctx->store;
  // Keeping the checksum is optional: without a key, a valid store or a set function it is
  // skipped, and the login still succeeds.
  if (chkSumKey != nullptr && vuValidStore(store) == VXEC_OK && store->set != nullptr) {
    store->set(store, chkSumKey, session->confChkSum, strlen(session->confChkSum));
  }
  // Must stay the last step: tkGetSessionFnUnsettled hands an existing session to other users only
  // when it is connected, so a login that failed earlier is never reused.
  std::atomic_ref<bool>(session->connected).store(true);
  return VXEC_OK;
}

// Completes the key agreement and logs in. The client's public value is g^y mod p, the shared
// value is the provider's remainder raised to the same y, and the session key is the SHA-256 of
// that shared value. The credentials travel encrypted under this key, and the request is signed
// with the identity's private key.
int32_t postLogin(tkctx *ctx, tkSession *session) {
  if (getTkCtx(ctx) == nullptr || session == nullptr || session->serverRemainder == nullptr ||
      session->cipher == nullptr) {
    return VXEC_PARAMETER_NOT_SET;
  }
  VU_LOG(VU_LOG_VERB, "Starting");
  Text exponent(tkRandom(192, CC_ENC_HEX));
  if (exponent == nullptr) {
    TK_SET_ERROR("failed drawing the private exponent: %s", ccGetError());
    return VXEC_GENERAL;
  }
  VU_LOG(VU_LOG_VERB, "Calculate remainder...");
  char *out = nullptr;
  int32_t rc = tkRemFromGEM(kGroupG, exponent.get(), kGroupP, &out, "remainder yr = g^Y % p");
  Text yr(out);
  if (rc != VXEC_OK) return rc;
  VU_LOG(VU_LOG_VERB, "Calculate key k...");
  out = nullptr;
  rc = tkRemFromGEM(session->serverRemainder, exponent.get(), kGroupP, &out, "key K = x^Y % p");
  Text agreed(out);
  // The exponent is needed for the two calculations above and no longer. It is wiped before the
  // code is checked, so a failed calculation does not leave it in memory either.
  explicit_bzero(exponent.get(), strlen(exponent.get()));
  if (rc != VXEC_OK) return rc;
  VU_LOG(VU_LOG_VERB, "Calculate session key...");
  Text key(tkSHA256(agreed.get()));
  // Only the hash is used from here on, so the shared value is wiped as soon as the key exists.
  explicit_bzero(agreed.get(), strlen(agreed.get()));
  if (key == nullptr || *key == '\0') {
    TK_SET_ERROR("failed deriving the session key");
    return VXEC_GENERAL;
  }
  VU_LOG(VU_LOG_VERB, "Established session key");

  // The identity is parsed only when the context has none; one that is already loaded is used as
  // it is.
  if (ctx->identity == nullptr) {
    rc = parseIdentity(ctx);
    if (rc != VXEC_OK) {
      return rc;
    }
  }
  const tkIdentity *identity = ctx->identity;
  const tkAccount account = tkAccountCopy(ctx);
  /* The login data hold the password: they are encrypted and never logged. */
  Json loginWriter(vuJsonStart(true));
  perm_chars loginText = nullptr;
  // The writer calls are chained so that the first failure ends the chain and leads to one error.
  // keyId is the identity's user id. For ids below 2, which covers the default identity with id 1,
  // identityHash is sent empty, as it is when the identity has no hash.
  if (loginWriter == nullptr || vuJsonSetKeyStr(loginWriter.get(), "username", account.username.c_str()) != VXEC_OK ||
      vuJsonSetKeyStr(loginWriter.get(), "password", account.password.c_str()) != VXEC_OK ||
      vuJsonSetKeyStr(loginWriter.get(), "NtUsername", "-") != VXEC_OK ||
      vuJsonSetKeyStr(loginWriter.get(), "NtHostname", "-") != VXEC_OK ||
      vuJsonSetKeyInt(loginWriter.get(), "keyId", identity->userId) != VXEC_OK ||
      vuJsonSetKeyStr(loginWriter.get(), "identityHash",
                      identity->userId < 2 || identity->identityHash == nullptr ? "" : identity->identityHash) !=
          VXEC_OK ||
      vuJsonWrite(loginWriter.get(), &loginText) != VXEC_OK) {
    TK_SET_ERROR("failed making loginData JSON");
    return VXEC_INVALID_PARAMETER;
  }
  Text iv(tkRandom(16, CC_ENC_HEX));
  if (iv == nullptr) {
    TK_SET_ERROR("failed drawing an iv: %s", ccGetError());
    return VXEC_GENERAL;
  }
  out = nullptr;
  rc = tkEncryptString(session->cipher, loginText, key.get(), iv.get(), &out);
  Text encData(out);
  // loginText belongs to the writer and is gone after this line; the encrypted copy is all that is
  // needed from here.
  loginWriter.reset();
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed encrypting the login data ec: %d", rc);
    return rc;
  }
  // The signature covers iv, encrypted data, the provider's remainder and the client's own, joined
  // by colons in this order. Including both remainders ties the login to this one key agreement,
  // so it can't be moved to another session.
  const std::string signedText =
      std::string(iv.get()) + ":" + encData.get() + ":" + session->serverRemainder + ":" + yr.get();
  Text digest(tkSHA256(signedText.c_str()));
  out = nullptr;
  rc = tkRsaSign(identity->privKey, digest.get(), &out);
  Text clientSig(out);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed signing the login request ec: %d %s", rc, ccGetError());
    return rc;
  }
  Json requestWriter(vuJsonStart(true));
  perm_chars request = nullptr;
  if (requestWriter == nullptr || vuJsonSetKeyStr(requestWriter.get(), "op", "login") != VXEC_OK ||
      vuJsonSetKeyStr(requestWriter.get(), "remainder", yr.get()) != VXEC_OK ||
      vuJsonSetKeyStr(requestWriter.get(), "iv", iv.get()) != VXEC_OK ||
      vuJsonSetKeyStr(requestWriter.get(), "encData", encData.get()) != VXEC_OK ||
      vuJsonSetKeyStr(requestWriter.get(), "clientSig", clientSig.get()) != VXEC_OK ||
      vuJsonWrite(requestWriter.get(), &request) != VXEC_OK) {
    TK_SET_ERROR("failed making encoded JSON");
    return VXEC_INVALID_PARAMETER;
  }
  VU_LOG(VU_LOG_VERB, "Doing request: %s", request);
  Text reply;
  rc = post(ctx, session->url, request, &reply);
  if (rc != VXEC_OK) return rc;
  VU_LOG(VU_LOG_VERB, "The result was: %s", reply.get());
  // A key left from an earlier login on the same session is wiped before its memory is given back.
  if (session->key != nullptr) explicit_bzero(session->key, strlen(session->key));
  free(session->key);
  // The key must be in the session before the reply is parsed, because parseLogin decrypts with
  // session->key. The session owns it from here, even if the parse fails.
  session->key = key.release();
  return parseLogin(ctx, session, reply.get());
}

/* tkLogin without its boundary; see below. */
static int32_t tkLoginUnsettled(tkctx *ctx, tkSession **session) {
  VU_LOG(VU_LOG_VERB, "Logging in");
  if (getTkCtx(ctx) == nullptr || session == nullptr) return VXEC_INVALID_PARAMETER;
  // This copy serves the checks here only. A URL found by providerLookup does not show up in it;
  // postConnect takes a fresh copy of its own.
  tkAccount account = tkAccountCopy(ctx);
  if (account.username.empty() || account.password.empty()) {
    TK_SET_ERROR("vexano username and password must be set");
    return VXEC_INVALID_STATE;
  }
  int32_t rc = VXEC_OK;
  if (account.providerUrl.empty()) {
    rc = providerLookup(ctx);
    if (rc != VXEC_OK) {
      /* The lookup's own reason stays in the text: it may name what the
       * user has to mend (a trustedCertificates setting that cannot serve,
       * a file that cannot be read). */
      const std::string cause = ytkLastError() == nullptr ? "" : ytkLastError();
      // The cause was copied into a string first, because setting the new error text replaces the
      // one ytkLastError returns.
      TK_SET_ERROR("PLS lookup to retrieve providerUrl failed%s%s", cause.empty() ? "" : ": ", cause.c_str());
      return rc;
    }
  }
  // The configuration holds the key postConnect checks the provider with, so it has to be loaded
  // before connecting, and the lookup has to come before both.
  if (ctx->provider == nullptr && (rc = getConfiguration(ctx)) != VXEC_OK) return rc;
  tkSession *made = nullptr;
  rc = postConnect(ctx, &made);
  if (rc != VXEC_OK) {
    freeSession(made);
    return rc;
  }
  // The session is handed out even when the login fails, since the connect has already made it.
  // The caller must look at the code and free the session in that case, as tkGetSessionFnUnsettled
  // does.
  rc = postLogin(ctx, made);
  *session = made;
  return rc;
}

int32_t tkLogin(tkctx *ctx, tkSession **session) {
  TK_BOUNDARY("login");
  return tkBoundary.settle(tkLoginUnsettled(ctx, session));
}

// Ends a session and frees it in any case. The provider is told only when the login had succeeded
// and there is a URL to post to; a session that never got that far is just freed. The pointer is
// dead afterwards, so clear shared references to it first.
tkSession *tkLogout(tkctx *ctx, tkSession *session) {
  if (session == nullptr) return nullptr;
  if (tkSessionConnected(session) && session->url != nullptr) {
    static constexpr const char kBody[] = "{ \"op\": \"disconnect\"}";
    VU_LOG(VU_LOG_VERB, "Doing request: %s", kBody);
    if (getTkCtx(ctx) != nullptr) {
      Text reply;
      // The code and the reply are ignored on purpose: the session is freed next, whether or not
      // the provider could be reached.
      post(ctx, session->url, kBody, &reply);
    }
  }
  return freeSession(session);
}

/* tkGetSessionFn without its boundary; see below. */
static int32_t tkGetSessionFnUnsettled(tkctx *ctx, bool *registered, trans_chars function, trans_chars file,
                                       int32_t line) {
  // Each success adds one user and sets *registered, and must be matched by one
  // tkReleaseSessionFn. On failure neither changes, so a caller that releases only when registered
  // is set keeps the count right.
  if (getTkCtx(ctx) == nullptr || registered == nullptr) return VXEC_INVALID_PARAMETER;
  const char *fn = function == nullptr ? "" : function;
  const char *at = file == nullptr ? "" : file;
  vu::MutexLock lock(ctx->smux);
  if (ctx->susers < 0) countBroken(ctx, fn, at, line, ctx->susers);
  // A session that exists but is no longer connected is not reused; the branch below logs in again
  // and replaces it.
  if (ctx->sess != nullptr && tkSessionConnected(ctx->sess)) {
    VU_LOG(VU_LOG_VERB, "%s(%s:%d) RSN using existing session with counter at: %d", fn, at, line, ctx->susers);
  } else {
    tkSession *made = nullptr;
    const int32_t rc = tkLogin(ctx, &made);
    if (rc != VXEC_OK) {
      // A login that failed after the connect still hands over its session, which is freed here.
      // ctx->sess is left as it was.
      freeSession(made);
      return rc;
    }
    if (ctx->hasAuth != 1) {
      VU_LOG(VU_LOG_DBUG, "setting hasAuth: %d", 1);
      ctx->hasAuth = 1;
    }
    // The new session is published before the old one is dealt with, so ctx->sess never points to
    // freed memory. With two users registered on the old session it goes to the retired list until
    // the last of them releases; with none it is freed at once.
    tkSession *old = ctx->sess;
    setSession(ctx, made);
    if (old != nullptr) {
      /* Registered users may still be reading the voided session. */
      if (ctx->susers > 0) {
        // The context holds this list as a raw pointer; freeRetired takes ownership back.
        if (ctx->retired == nullptr) ctx->retired = std::make_unique<std::vector<tkSession *>>().release();
        ctx->retired->push_back(old);
      } else {
        freeSession(old);
      }
    }
    VU_LOG(VU_LOG_VERB, "%s(%s:%d) RSN using new session with counter at: %d", fn, at, line, ctx->susers);
  }
  *registered = true;
  ctx->susers++;
  return VXEC_OK;
}

int32_t tkGetSessionFn(tkctx *ctx, bool *registered, trans_chars function, trans_chars file, int32_t line) {
  TK_BOUNDARY("session");
  return tkBoundary.settle(tkGetSessionFnUnsettled(ctx, registered, function, file, line));
}

// Gives up one registration; the last one logs out. With a count of 2 the session stays and 1 is
// left; with a count of 1 it reaches 0 and the session ends. The mutex is held during the
// disconnect request, so a thread that wants a session meanwhile waits and then logs in anew.
int32_t tkReleaseSessionFn(tkctx *ctx, trans_chars function, trans_chars file, int32_t line) {
  if (getTkCtx(ctx) == nullptr) return VXEC_INVALID_PARAMETER;
  const char *fn = function == nullptr ? "" : function;
  const char *at = file == nullptr ? "" : file;
  vu::MutexLock lock(ctx->smux);
  const int32_t before = ctx->susers--;
  if (before > 1) {
    VU_LOG(VU_LOG_VERB, "%s(%s:%d) RSN releasing existing session leaving counter at: %d", fn, at, line, ctx->susers);
  } else {
    VU_LOG(VU_LOG_VERB, "%s(%s:%d) RSN logging out of existing session with counter at: %d", fn, at, line, ctx->susers);
    tkSession *sess = ctx->sess;
    // The shared pointer is cleared before tkLogout frees the session, so a later reader finds
    // NULL and not freed memory.
    setSession(ctx, nullptr);
    tkLogout(ctx, sess);
    // With the last user gone nobody can still be reading a replaced session, so the retired ones
    // are freed now.
    freeRetired(ctx);
  }
  // A release without a registration takes the count from 0 to -1 and ends the process here, after
  // the logout above.
  if (ctx->susers < 0) countBroken(ctx, fn, at, line, ctx->susers);
  return VXEC_OK;
}
