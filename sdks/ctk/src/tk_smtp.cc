/*
 * Mail items and the SMTP send. libcurl does the dialogue (EHLO, STARTTLS,
 * the AUTH mechanism among those allowed, dot-stuffing); this file decides
 * the URL, the TLS demands and the envelope.
 */
#include "tk_smtp.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine_services.h"
#include "tk_http.h"
#include "tk_misc.h"
#include "tk_proxy.h"
#include "vu_log.h"
#include "vu_string.h"

namespace {

/* The engine's configuration options of the mail server. */

constexpr const char kLoginOptions[] = "AUTH=NTLM;AUTH=CRAM-MD5;AUTH=LOGIN;AUTH=PLAIN";

struct CurlCleanup {
  void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

/* What the trace of one mail transfer saw: whether the connection was
 * encrypted when the client sent AUTH. libcurl decides about STARTTLS and
 * AUTH itself; its trace is the one place that shows their order. */
struct SmtpWatch {
  bool tls = false;             /* encrypted from here on */
  bool startTlsPending = false; /* STARTTLS sent, reply not yet read */
  bool clearAuth = false;       /* AUTH went out without encryption */
};

/* Calls `use` with each line of a trace buffer. */
template <typename Use>
void eachLine(std::string_view text, Use use) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    use(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool startsWithWord(std::string_view line, std::string_view word) {
  return line.size() >= word.size() && strncasecmp(line.data(), word.data(), word.size()) == 0 &&
         (line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\r');
}

int smtpTrace(CURL *handle, curl_infotype type, char *data, size_t size, void *userData) {
  auto *watch = static_cast<SmtpWatch *>(userData);
  if (watch != nullptr && data != nullptr) {
    const std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT) {
      eachLine(text, [watch](std::string_view line) {
        if (startsWithWord(line, "STARTTLS")) watch->startTlsPending = true;
        if (startsWithWord(line, "AUTH") && !watch->tls) watch->clearAuth = true;
      });
    } else if (type == CURLINFO_HEADER_IN && watch->startTlsPending) {
      /* 220 starts the handshake; libcurl fails the transfer when it does not
       * complete. Any other reply leaves the connection plain. */
      watch->tls = text.starts_with("220");
      watch->startTlsPending = false;
    }
  }
  return debug_callback(handle, type, data, size, TK_TRACE_SMTP);
}

/* Appends the addresses of a recipient list to the envelope; false after
 * setting the last error when the list cannot grow. */
bool addRecipients(std::unique_ptr<curl_slist, SlistFree> &rcpt, vuList list) {
  if (list == nullptr) return true;
  vuListElmt at = vuListHead(list, nullptr);
  for (void *item = vuListNextData(&at, nullptr); at != nullptr; item = vuListNextData(&at, nullptr)) {
    const char *email = static_cast<mimeEmail *>(item)->email;
    curl_slist *grown = curl_slist_append(rcpt.get(), email);
    if (grown == nullptr) {
      TK_SET_ERROR("Error adding %s using curl_slist_append.", email);
      return false;
    }
    rcpt.release();
    rcpt.reset(grown);
  }
  return true;
}

}  // namespace

void cpPopulateSmtpItemFrom(cpItem item, tkctx *ctx, trans_chars server, trans_chars user, trans_chars pass,
                            int32_t port, kxbTlsUse tlsUse, bool ignoreSslErrors) {
  if (item == nullptr || ctx == nullptr) return;
  item->smtpServer = vuStrDup(server != nullptr ? server : "");
  item->smtpUser = vuStrDup(user);
  item->smtpPass = vuStrDup(pass);
  if (tlsUse == KXB_tls_Default && (port == 587 || port == 465)) {
    tlsUse = port == 587 ? KXB_tls_StartTls : KXB_tls_Tls;
  }
  item->tlsUse = tlsUse;
  const char *scheme = tlsUse == KXB_tls_Tls ? "smtps" : "smtp";
  item->smtpUrl = vuDupPrintf("%s://%s:%d", scheme, item->smtpServer, port);
  item->proxy = getProxy(ctx, ctx->prx, item->smtpUrl, item->smtpServer);
  /* The default on other ports takes STARTTLS whenever the server offers it,
   * under the same trust as any TLS connection. */
  item->isSsl = tlsUse != KXB_tls_None;
  if (item->isSsl) item->certPath = vuStrDup(getCertPath(ctx));
  item->ignoreSslErrors = ignoreSslErrors;
  item->quit = ctx->quit;
  item->stallTimeout = ctx->stallTimeout;
}

void cpPopulateSmtpItem(cpItem item, tkctx *ctx) {
  if (item == nullptr || ctx == nullptr) return;
  const int64_t port = getConfigNum(ctx, KXB_conf_SmtpPort, 25);
  const int64_t tls = getConfigNum(ctx, KXB_conf_SmtpTlsUse, 0);
  cpPopulateSmtpItemFrom(item, ctx, getConfig(ctx, KXB_conf_SmtpServer, nullptr), getConfig(ctx, KXB_conf_SmtpUser, nullptr),
                         getConfig(ctx, KXB_conf_SmtpPass, nullptr), static_cast<int32_t>(port),
                         tls >= KXB_tls_Default && tls <= KXB_tls_StartTls ? static_cast<kxbTlsUse>(tls)
                                                                           : KXB_tls_Default,
                         getConfigNum(ctx, KXB_conf_SmtpIgnoreSslError, 0) != 0);
}

/* sendSmtp without its boundary; see below. */
static int32_t sendSmtpUnsettled(cpItem item, mimeCtx *msg) {
  VU_LOG(VU_LOG_VERB, "starting mimeCtx 0x%p", static_cast<void *>(msg));
  if (item == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (msg != nullptr && msg->buf == nullptr) {
    TK_SET_ERROR("the message to %s was not encoded", item->smtpUrl);
    return VXEC_INVALID_STATE;
  }
  std::unique_ptr<CURL, CurlCleanup> handle(initCurlCon(item, item->smtpUrl));
  if (!handle) return VXEC_GENERAL;
  std::unique_ptr<curl_slist, SlistFree> rcpt;

#define SET_OPT(option, value)                                                                  \
  do {                                                                                          \
    const CURLcode rc_ = curl_easy_setopt(handle.get(), option, value);                         \
    if (rc_ != CURLE_OK) {                                                                      \
      TK_SET_ERROR("Error setting " #option ". Curl ec: %s", curl_easy_strerror(rc_));          \
      return VXEC_GENERAL;                                                                      \
    }                                                                                           \
  } while (0)

  /* The trace of a mail transfer hides what the client answers during AUTH,
   * and tells whether AUTH went out encrypted. */
  SmtpWatch watch;
  watch.tls = item->tlsUse == KXB_tls_Tls;
  SET_OPT(CURLOPT_DEBUGFUNCTION, smtpTrace);
  SET_OPT(CURLOPT_DEBUGDATA, static_cast<void *>(&watch));
  SET_OPT(CURLOPT_VERBOSE, 1L);
  if (item->tlsUse == KXB_tls_StartTls) SET_OPT(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (item->tlsUse == KXB_tls_Default) SET_OPT(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  if (!vuStrEmpty(item->smtpUser)) {
    SET_OPT(CURLOPT_USERNAME, item->smtpUser);
    SET_OPT(CURLOPT_PASSWORD, item->smtpPass != nullptr ? item->smtpPass : "");
    curl_easy_setopt(handle.get(), CURLOPT_SASL_IR, 1L);
    SET_OPT(CURLOPT_LOGIN_OPTIONS, kLoginOptions);
  }
  if (msg != nullptr) {
    SET_OPT(CURLOPT_READFUNCTION, mimeReader);
    SET_OPT(CURLOPT_READDATA, msg);
    SET_OPT(CURLOPT_MAIL_FROM, msg->senderEmail);
    if (!addRecipients(rcpt, msg->recips) || !addRecipients(rcpt, msg->ccRecips) ||
        !addRecipients(rcpt, msg->bccRecips)) {
      return VXEC_GENERAL;
    }
    SET_OPT(CURLOPT_MAIL_RCPT, rcpt.get());
    if (msg->errors != nullptr) SET_OPT(CURLOPT_ERRORBUFFER, msg->errors);
  } else {
    SET_OPT(CURLOPT_CONNECT_ONLY, 1L);
  }
  SET_OPT(CURLOPT_UPLOAD, 1L);
#undef SET_OPT
  if (tkSetStopChecks(handle.get(), item->quit, item->stallTimeout) != VXEC_OK) return VXEC_GENERAL;

  const CURLcode rc = tkQuitRaised(item->quit) ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(handle.get());
  if (watch.clearAuth) {
    VU_LOG(VU_LOG_WARN, "the password of '%s' went to %s without encryption", item->smtpUser, item->smtpUrl);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && tkQuitRaised(item->quit)) {
    TK_SET_ERROR("Mail to %s stopped: the instance quits", item->smtpUrl);
    return VXEC_USER_ABORT;
  }
  if (rc != CURLE_OK) {
    /* libcurl reports a sender or recipient the server refused as a send
     * error; that is the server's answer, not a lost connection. */
    long reply = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &reply);
    if (rc == CURLE_SEND_ERROR && reply >= 400) {
      TK_SET_ERROR("Error during perform Curl ec: %s (server reply %ld)", curl_easy_strerror(rc), reply);
      return VXEC_PROTOCOL_ERROR;
    }
    TK_SET_ERROR("Error during perform Curl ec: %s", curl_easy_strerror(rc));
    if (const int32_t trust = tkTrustSettingFailure(rc, item->certPath); trust != VXEC_OK) return trust;
    return vexanoFromCurlError(rc);
  }
  return VXEC_OK;
}

int32_t sendSmtp(cpItem item, mimeCtx *msg) {
  TK_BOUNDARY("sending mail");
  return tkBoundary.settle(sendSmtpUnsettled(item, msg));
}
