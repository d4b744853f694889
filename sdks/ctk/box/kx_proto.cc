/*
 * The box protocol client: request envelope, reply checks, failure reports
 * (their effects are the box module's, kx_boxerrors.h), recipes and the
 * check of the user's own addresses.
 *
 * A box request is sent once; whoever called decides about retries. Every
 * reply passes the same checks in the same order (first byte, JSON,
 * provider version, status), so that a provider too old to understand the
 * request is reported as such even when it answered "OK".
 */
#include "kx_proto.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "kx_emails.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_provider.h"
#include "kx_reply.h"
#include "kx_services.h"
#include "kx_settings.h"
#include "kx_strings.h"
#include "tk_http.h"
#include "tk_misc.h"
#include "tk_proto.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

namespace kx {

namespace {

using Text = vu::UniqueText;

/* Bytes of a reply quoted into the log when it cannot be used. */
constexpr int kQuotedReplyBytes = 256;

/* The request text with the values of "accessCode" and "userCode" replaced,
 * for the log. */
std::string reducedRequest(std::string_view request) {
  std::string out(request);
  for (const std::string_view key : {std::string_view("\"accessCode\""), std::string_view("\"userCode\"")}) {
    size_t at = 0;
    while ((at = out.find(key, at)) != std::string::npos) {
      size_t pos = at + key.size();
      while (pos < out.size() && (out[pos] == ' ' || out[pos] == ':' || out[pos] == '\t')) ++pos;
      if (pos >= out.size() || out[pos] != '"') {
        at = pos;
        continue;
      }
      size_t end = pos + 1;
      while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
      out.replace(pos + 1, (end < out.size() ? end : out.size()) - pos - 1, "***");
      at = pos + 5;
    }
  }
  return out;
}

std::string boxName(settings *ctx, int64_t boxId) {
  Text name(getBoxNameFromBoxId(ctx, boxId));
  return name == nullptr ? std::string() : std::string(name.get());
}

/* Sends the request to the box endpoint of `urlSl` and takes the reply's
 * text. 0, or the code of the form or the transport, its reason left in the
 * thread's error text (the transport's by the toolkit). */
int32_t sendRequest(settings *ctx, const std::string &url, const char *request, const char *filePath, Text *body,
                    vusize *length, const tkSendMeter *meter = nullptr) {
  if (vuDoesLog(VU_LOG_VERB)) {
    int32_t sizeRc = VXEC_OK;
    const uint64_t size = filePath == nullptr ? 0 : vuFileSize(filePath, &sizeRc);
    VU_LOG(VU_LOG_VERB, "url: %s file: %s size: %llu request: %zu bytes", url.c_str(),
           filePath == nullptr ? "" : filePath, static_cast<unsigned long long>(size), strlen(request));
  }
  tkKvList *first = nullptr;
  int32_t rc = newKvList(&first, "data", request);
  tk::UniqueKvList form(first);
  if (rc == VXEC_OK && filePath != nullptr) rc = addKvFile(form.get(), "file", filePath, nullptr);
  if (rc != VXEC_OK) {
    return leaveReason(vu::failure(rc, VU_LOG_CRIT, "failed to create parameter list for %s%s%s. Ec: %d", url.c_str(),
                                   filePath == nullptr ? "" : " with ", filePath == nullptr ? "" : filePath, rc));
  }
  char *text = nullptr;
  *length = 0;
  rc = doRequestMetered(&ctx->tk, url.c_str(), form.get(), &text, length, meter);
  body->reset(text);
  return rc;
}

/* A reply that cannot be used: its start quoted into the one log line,
 * with `why` when the reader gave a reason; 59. */
int32_t unusableReply(const char *request, const std::string &url, const char *body, vusize length,
                      const char *why = nullptr) {
  VU_LOG(VU_LOG_WARN, "Unable to parse '%s' response JSON from %s%s%s Response %.*s", reducedRequest(request).c_str(),
         url.c_str(), vuStrEmpty(why) ? "" : ": ", vuStrEmpty(why) ? "" : why,
         static_cast<int>(length < kQuotedReplyBytes ? length : kQuotedReplyBytes), body == nullptr ? "" : body);
  tkSetErrorText("the box endpoint %s answered no JSON object", url.c_str());
  return VXEC_PROTOCOL_ERROR;
}

/* A reply must begin with "{", without white space before it. */
bool beginsAsObject(const char *body, vusize length) { return body != nullptr && length > 0 && body[0] == '{'; }

/* Steps shared by postToBox and postToBoxPlain: send, then require a body
 * that begins with "{" and parses. 0 and the reply, or the code; *unsent
 * (when given) tells a request that got no answer from one whose reply
 * was unusable (its line written already). */
int32_t exchange(settings *ctx, const char *urlSl, const char *request, const char *filePath, vu::UniqueJson *reply,
                 bool *unsent = nullptr, const tkSendMeter *meter = nullptr) {
  const std::string url = boxEndpoint(urlSl);
  Text body;
  vusize length = 0;
  int32_t rc = sendRequest(ctx, url, request, filePath, &body, &length, meter);
  if (unsent != nullptr) *unsent = rc != VXEC_OK;
  if (rc != VXEC_OK) return rc;
  vu::UniqueJson tree;
  if (beginsAsObject(body.get(), length)) tree.reset(vuJsonParseLimited(body.get(), kMaxBoxReplyBytes, &rc));
  if (tree == nullptr) return unusableReply(request, url, body.get(), length);
  *reply = std::move(tree);
  return VXEC_OK;
}

/* exchange for postToBoxBulk: the reply kept as text, its head parsed. */
int32_t exchangeBulk(settings *ctx, const char *urlSl, const char *request, const char *arrayKey,
                     const std::vector<std::string> &keys, const ElementSink &sink, BulkReply *reply, bool *unsent) {
  const std::string url = boxEndpoint(urlSl);
  Text body;
  vusize length = 0;
  int32_t rc = sendRequest(ctx, url, request, nullptr, &body, &length);
  *unsent = rc != VXEC_OK;
  if (rc != VXEC_OK) return rc;
  if (!beginsAsObject(body.get(), length)) return unusableReply(request, url, body.get(), length);
  if (length > kMaxPullReplyBytes) {
    const std::string why = "a reply of " + std::to_string(length) + " bytes is longer than the " +
                            std::to_string(kMaxPullReplyBytes) + " taken";
    return unusableReply(request, url, body.get(), length, why.c_str());
  }
  std::string head;
  rc = walkReply(std::string_view(body.get(), length), arrayKey, &head, kMaxBoxReplyBytes, keys, sink);
  vu::UniqueJson tree;
  if (rc == VXEC_OK) tree.reset(vuJsonParseLimited(head.c_str(), kMaxBoxReplyBytes, &rc));
  if (tree == nullptr) {
    const vu::Status why = failureFromLastError(rc == VXEC_OK ? VXEC_PROTOCOL_ERROR : rc);
    return unusableReply(request, url, body.get(), length, why.reason.c_str());
  }
  reply->body = std::move(body);
  reply->length = length;
  reply->head = std::move(tree);
  return VXEC_OK;
}

/* The provider version of a reply (NULL when missing or not a text), and
 * whether it is recent enough. */
bool versionSupported(vuJson reply, const char **version) {
  int32_t rc = VXEC_OK;
  *version = vuJsonKeyStr(reply, "version", &rc);
  if (rc != VXEC_OK) *version = nullptr;
  return *version != nullptr && vuVersionComp(*version, kMinProviderVersion) >= 0;
}

}  // namespace

/* Whether the calling thread's last postToBox got the provider's answer. */
thread_local bool tAnswered = false;

std::string boxEndpoint(std::string_view urlSl) { return std::string(urlSl) + "box.php"; }

namespace {

/* The checks of an answered request in their order (provider version,
 * status) and their effects: the code postToBox gives. */
int32_t judgeReply(settings *ctx, const char *uid, int64_t boxId, int64_t roleId, const char *urlSl, vuJson reply) {
  const char *version = nullptr;
  const bool supported = versionSupported(reply, &version);
  if (!vuStrEmpty(version)) noteProviderVersion(ctx, urlSl, version);
  if (!supported) {
    VU_LOG(VU_LOG_WARN, "provider %s reports version '%s', below %s", urlSl, version == nullptr ? "" : version,
           kMinProviderVersion);
    const std::string name = boxName(ctx, boxId);
    eJsnNew();
    eJsnStr(ctx, "providerUrl", urlSl);
    eJsnStr(ctx, "boxname", name.c_str());
    eJsnStr(ctx, "providerVersion", version);
    eJsnStr(ctx, "minProviderVersion", kMinProviderVersion);
    aevPushText(ctx, kEventWarning, VXEC_PROVIDER_OUTDATED, eJsnOut());
    eJsnFree();
    return VXEC_PROVIDER_OUTDATED;
  }
  int32_t rc = parseStatus(reply);
  if (rc == VXEC_OK) {
    const BoxErrorHandlers *box = providerOf(ctx).boxErrors;
    if (box != nullptr && box->accepted != nullptr) box->accepted(ctx, uid);
    return VXEC_OK;
  }
  int32_t descRc = VXEC_OK;
  const char *desc = vuJsonKeyStr(reply, "desc", &descRc);
  return handleBoxError(ctx, boxId, uid, roleId, rc, desc);
}

/* postToBox and postToBoxBulk: the pause, the exchange `send` (which gives
 * the parsed reply or head, and tells a request without an answer), the
 * checks, and the provider's state. A request that got no answer is
 * logged here, once, with its reason, which stays for the caller. */
template <typename Send>
int32_t postWith(settings *ctx, const char *uid, int64_t boxId, int64_t roleId, const char *urlSl, const char *request,
                 Send send, bool *answered = nullptr) {
  int32_t rc = VXEC_PARAMETER_NOT_SET;
  vuJson answer = nullptr;
  /* A paused request is not sent: like a refused one, it took no effect. */
  bool paused = false;
  if (ctx != nullptr && urlSl != nullptr && request != nullptr) {
    const BoxErrorHandlers *box = providerOf(ctx).boxErrors;
    paused = box != nullptr && box->paused != nullptr && box->paused(ctx, uid);
    if (paused) {
      tkSetErrorText("the provider refuses the credentials of box %s", uid);
      rc = VXEC_INVALID_CREDENTIALS;
    } else {
      bool unsent = false;
      rc = send(&answer, &unsent);
      if (unsent) {
        VU_LOG(rc == VXEC_USER_ABORT ? VU_LOG_VERB : VU_LOG_WARN, "failed to get response from %s. Ec: %d%s",
               boxEndpoint(urlSl).c_str(), rc, because(failureFromLastError(rc)).c_str());
      }
    }
  }
  if (rc == VXEC_OK) rc = judgeReply(ctx, uid, boxId, roleId, urlSl, answer);
  tAnswered = answer != nullptr || paused;
  if (answered != nullptr) *answered = tAnswered;
  if (ctx != nullptr && urlSl != nullptr) updateProviderStatus(ctx, rc, urlSl);
  return rc;
}

}  // namespace

vu::UniqueJson postToBox(settings *ctx, const char *uid, int64_t boxId, int64_t roleId, const char *urlSl,
                         const char *request, const char *filePath, int32_t *code, bool *answered,
                         const tkSendMeter *meter) {
  vu::UniqueJson reply;
  const int32_t rc = postWith(
      ctx, uid, boxId, roleId, urlSl, request,
      [&](vuJson *answer, bool *unsent) {
        const int32_t sent = exchange(ctx, urlSl, request, filePath, &reply, unsent, meter);
        *answer = reply.get();
        return sent;
      },
      answered);
  if (rc != VXEC_OK) reply.reset();
  if (code != nullptr) *code = rc;
  return reply;
}

int32_t postToBoxBulk(settings *ctx, const char *uid, int64_t boxId, int64_t roleId, const char *urlSl,
                      const char *request, const char *arrayKey, BulkReply *reply,
                      const std::vector<std::string> &keys, const ElementSink &sink) {
  if (reply == nullptr || arrayKey == nullptr) return VXEC_PARAMETER_NOT_SET;
  *reply = BulkReply();
  const int32_t rc = postWith(ctx, uid, boxId, roleId, urlSl, request, [&](vuJson *answer, bool *unsent) {
    const int32_t sent = exchangeBulk(ctx, urlSl, request, arrayKey, keys, sink, reply, unsent);
    *answer = reply->head.get();
    return sent;
  });
  if (rc != VXEC_OK) *reply = BulkReply();
  return rc;
}

bool boxAnswered() { return tAnswered; }

int32_t postToBoxPlain(settings *ctx, const char *urlSl, const char *request, const char *filePath) {
  if (ctx == nullptr || urlSl == nullptr || request == nullptr) return VXEC_PARAMETER_NOT_SET;
  vu::UniqueJson reply;
  const int32_t rc = exchange(ctx, urlSl, request, filePath, &reply);
  if (rc != VXEC_OK) return rc;
  const char *version = nullptr;
  if (!versionSupported(reply.get(), &version)) {
    return leaveReason(vu::failure(VXEC_PROVIDER_OUTDATED, VU_LOG_WARN, "provider %s reports version '%s', below %s",
                                   urlSl, version == nullptr ? "" : version, kMinProviderVersion));
  }
  return parseStatus(reply.get());
}

int32_t getPostObj(settings *ctx, vuJson json, const boxCreds *box, const char *op) {
  if (ctx == nullptr || json == nullptr || box == nullptr || op == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = vuJsonSetKeyStr(json, "op", op);
  if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json, "clientOs", "osx");
  if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json, "clientVersion", ctx->tk.appVersion == nullptr ? "" : ctx->tk.appVersion);
  if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json, "boxId", box->serverId);
  if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json, "email", box->email == nullptr ? "" : box->email);
  if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json, "accessCode", box->accessCode == nullptr ? "" : box->accessCode);
  return rc;
}

void setBoxErrorHandlers(settings *ctx, const BoxErrorHandlers *handlers) { providerOf(ctx).boxErrors = handlers; }

int32_t handleBoxError(settings *ctx, int64_t boxId, const char *uid, int64_t roleId, int32_t code, const char *desc) {
  if (code == VXEC_OK) code = VXEC_GENERAL;
  VU_LOG(VU_LOG_INFO, "Got failure code %d Desc: %s", code, desc == nullptr ? "" : desc);
  if (ctx == nullptr) return code;
  const BoxErrorHandlers *box = providerOf(ctx).boxErrors;
  return box == nullptr || box->failed == nullptr ? code : box->failed(ctx, boxId, uid, roleId, code);
}

std::string getBoxCipher(std::string *iv) {
  Text random(tkRandom(16, 20));
  if (random == nullptr || strlen(random.get()) != 32) {
    leaveReason(vu::failure(VXEC_GENERAL, VU_LOG_CRIT, "no random bytes for a recipe"));
    return std::string();
  }
  if (iv != nullptr) *iv = random.get();
  return std::string(kBoxCipherAlgo) + "|" + random.get();
}

int32_t encryptField(const char *boxKey, std::string_view iv, const char *text, std::string *out) {
  if (boxKey == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  out->clear();
  /* Only a text without any byte stays empty: a blank is a value, and the
   * invitation sends " " for a field it leaves empty. */
  if (text == nullptr || *text == '\0') return VXEC_OK;
  const std::string ivText(iv);
  char *cipher = nullptr;
  const int32_t rc = tkEncryptString(kBoxCipherAlgo, text, boxKey, ivText.c_str(), &cipher);
  Text owned(cipher);
  if (rc == VXEC_OK && cipher != nullptr) *out = cipher;
  return rc;
}

int32_t haveEmail(settings *ctx, const char *email) {
  if (vuStrEmpty(email)) return VXEC_OK;
  if (ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  const char *login = getConfig(ctx, KXB_conf_Email, &rc);
  if (!vuStrEmpty(login) && strcasecmp(login, email) == 0) return VXEC_OK;
  return findUserEmail(ctx, email);
}

}  // namespace kx
