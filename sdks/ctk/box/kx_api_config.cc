/*
 * Public configuration functions: reading and setting options through the
 * settings table (kx_settings.h), the reset, the provider's logo, the
 * password and SMTP checks and the provider's box quota.
 *
 * The password check logs in on a session of its own with the candidate
 * handed to the toolkit for the calling thread only (tkThreadPassword), and
 * holds the toolkit's session lock meanwhile, as every login does, so that
 * what the login writes into the context (member flags, name, address) is
 * written under the same lock as in a shared login.
 */
#include "kx_api_boxes.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "kx_args.h"
#include "kx_boxlife.h"
#include "kx_boxops.h"
#include "kx_db.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_life.h"
#include "kx_settings.h"
#include "tk_config.h"
#include "tk_context.h"
#include "tk_login.h"
#include "tk_mime.h"
#include "tk_misc.h"
#include "tk_pool.h"
#include "tk_session.h"
#include "tk_smtp.h"
#include "vu_html.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vxec.h"

namespace kx {

// Gatekeeper for writes: returns VXEC_OK only for an option that exists in the table, is exported
// and is writable now. Each refusal except option 0 leaves a reason. configSet relies on it for
// the field description it passes on to setConfig.
int32_t checkParam(settings *ctx, int32_t option, const configField **fld) {
  if (option == 0) return VXEC_PARAMETER_NOT_SET;
  const configField *found = confField(option);
  if (found == nullptr) {
    return leaveReason(
        vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "trying to set non found config setting %d", option));
  }
  const char *key = found->key.c_str();
  if ((found->flags & kOptExported) == 0) {
    return leaveReason(
        vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "trying to set non exported config setting %s", key));
  }
  bool readOnly = (found->flags & kOptReadOnly) != 0;
  // The box root can be set once: its table entry may be writable, yet as soon as a root is stored
  // the option counts as read only. The stored value is read under confMux; the lock ends with
  // this block, before the reason is built.
  if (!readOnly && option == KXB_conf_BoxRoot) {
    std::lock_guard lock(configOf(ctx).confMux);
    readOnly = !configOf(ctx).boxRoot.empty();
  }
  if (readOnly) {
    return leaveReason(
        vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "trying to set read only config setting %s", key));
  }
  // Filled on success only, so a caller must not read the field after an error. A caller that
  // wants just the verdict passes NULL.
  if (fld != nullptr) *fld = found;
  return VXEC_OK;
}

}  // namespace kx

namespace {

using kx::setStatus;
using kx::settingsGet;
using kx::trimmedArg;

// Lets a unique_ptr own the mail, so that every return of validateSmtp after its creation releases
// it.
struct MimeFree {
  void operator()(mimeCtx *m) const { mimeFree(m); }
};

/* Masks a secret in the log while it is in use. */
class MaskedSecret {
 public:
  // Registers the object's own copy of the secret with the log cleaner. An empty secret is neither
  // registered nor removed, so optional passwords need no special case at the caller. The object
  // must live as long as log lines may carry the secret.
  MaskedSecret(tkctx *tk, const std::string &secret, const char *label) : tk_(tk), secret_(secret) {
    if (!secret_.empty()) cleanerAdd(tk_, secret_.c_str(), label);
  }
  // The secret leaves the cleaner before the copy is wiped, because cleanerDel needs the text to
  // know which entry to drop. Only this copy is overwritten.
  ~MaskedSecret() {
    if (!secret_.empty()) cleanerDel(tk_, secret_.c_str());
    explicit_bzero(secret_.data(), secret_.size());
  }
  MaskedSecret(const MaskedSecret &) = delete;
  MaskedSecret &operator=(const MaskedSecret &) = delete;

 private:
  tkctx *tk_;
  std::string secret_;
};

/* The failure with `secret` masked as `label` in its reason: the reason is
 * logged when the function settles, after the secret has left the log's
 * cleaner. */
vu::Status withoutSecret(vu::Status failure, const std::string &secret, const char *label) {
  if (secret.empty()) return failure;
  // Replaces every occurrence, not just the first. With secret "abc" and label "smtpPass", "login
  // abc failed" becomes "login smtpPass failed": found at 6, and the search resumes at 14.
  for (size_t at = failure.reason.find(secret); at != std::string::npos; at = failure.reason.find(secret, at)) {
    failure.reason.replace(at, secret.size(), label);
    // Skipping the inserted label keeps the loop finite when the secret is itself part of the
    // label: "Pass" would otherwise be found again inside "smtpPass" for ever.
    at += strlen(label);
  }
  return failure;
}

}  // namespace

// Returns NULL on an error and reports the cause through status. No reason is cleared or settled
// here, unlike in the setters below.
const char *kxConfigStr(kxbCtx instance, kxbCtxOpt param, int32_t *status) {
  if (instance == nullptr || param == 0) {
    setStatus(status, VXEC_PARAMETER_NOT_SET);
    return nullptr;
  }
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) {
    setStatus(status, rc);
    return nullptr;
  }
  const char *value = kx::getConfig(ctx, param, &rc);
  setStatus(status, rc);
  return value;
}

// Answers only the options in the switch; any other yields -1 with VXEC_INVALID_PARAMETER. Since
// -1 is also the fallback handed to getConfigNum, a caller must look at status to tell an error
// from a missing value.
int64_t kxConfigNum(kxbCtx instance, kxbCtxOpt param, int32_t *status) {
  if (instance == nullptr || param == 0) {
    setStatus(status, VXEC_PARAMETER_NOT_SET);
    return -1;
  }
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) {
    setStatus(status, rc);
    return -1;
  }
  switch (static_cast<int32_t>(param)) {
    case KXB_conf_NeedsConfig:
      setStatus(status, VXEC_OK);
      // Computed from the state of the instance rather than read as a stored number, and reduced
      // to 1 or 0.
      return kx::needPls(ctx) ? 1 : 0;
    case KXB_conf_NewHardware:
    case KXB_conf_NetworkMode:
    case KXB_conf_SmtpCopyMe:
    case KXB_conf_SmtpIgnoreSslError:
    case KXB_conf_SmtpPort:
    case KXB_conf_SmtpTlsUse:
    case KXB_conf_SpeedDownload:
    case KXB_conf_SpeedUpload:
    case KXB_conf_ConnectTimeout:
      setStatus(status, VXEC_OK);
      return kx::getConfigNum(ctx, param, -1);
    default:
      setStatus(status, VXEC_INVALID_PARAMETER);
      return -1;
  }
}

namespace {

// The outputs are zeroed once the arguments and the instance are accepted, so later failures leave
// NULL and 0. On success the buffer is the provider configuration's own memory, not a copy: the
// caller must not free it.
int32_t configData(kxbCtx instance, kxbCtxOpt param, const uint8_t **databuf, uint32_t *buflen) {
  if (instance == nullptr || param == 0 || databuf == nullptr || buflen == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  *databuf = nullptr;
  *buflen = 0;
  if (param != KXB_conf_ProviderLogo) return VXEC_INVALID_PARAMETER;
  tkctx *tk = &ctx->tk;
  // The provider's configuration is fetched on first need; afterwards the pointer is read again,
  // as the fetch may have set it. A provider without a logo is answered with VXEC_FILE_NOT_FOUND.
  if (tk->provider == nullptr && (rc = getConfiguration(tk)) != VXEC_OK) return rc;
  const tkProviderConfig *provider = tk->provider;
  if (provider == nullptr || provider->logo == nullptr || provider->logoLen == 0) return VXEC_FILE_NOT_FOUND;
  *databuf = provider->logo;
  *buflen = static_cast<uint32_t>(provider->logoLen);
  return VXEC_OK;
}

int32_t configSet(kxbCtx instance, kxbCtxOpt param, const char *value, bool *dirty) {
  VU_LOG(VU_LOG_DBUG, "starting with 0x%lx param: %d", reinterpret_cast<unsigned long>(instance), param);
  // Reset before anything can fail, so a refused change reports that nothing became dirty.
  if (dirty != nullptr) *dirty = false;
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  const configField *fld = nullptr;
  rc = kx::checkParam(ctx, param, &fld);
  if (rc != VXEC_OK) return rc;
  return kx::setConfig(ctx, fld, value, dirty);
}

// Removes the boxes one by one, then clears the settings. A box that fails does not stop the rest,
// and keepLocal is passed on to both steps.
int32_t configReset(kxbCtx instance, bool keepLocal) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  VU_LOG(VU_LOG_VERB, "resetting config");
  // The names are collected first and the query ends with its block, so no read of the boxes table
  // is open while removeBoxBy works on it.
  std::vector<std::string> names;
  {
    static const char *const sql = "select name from boxes";
    kx::Query q(kx::threadDb(ctx), &sql);
    while (q.row()) names.push_back(q.text(0));
  }
  int32_t first = VXEC_OK;
  for (const std::string &name : names) {
    rc = kx::removeBoxBy(ctx, nullptr, name.c_str(), false, keepLocal);
    if (rc != VXEC_OK) {
      /* The reset goes on with the other boxes; the first failure is the
       * one answered. */
      VU_LOG(VU_LOG_WARN, "failed removing box '%s' ec: %d", name.c_str(), rc);
      // The reason is captured right here because removing the next box may replace the last
      // error.
      if (first == VXEC_OK) first = kx::leaveReason(kx::failureFromLastError(rc));
    }
  }
  // Runs even after a failed removal. A box failure takes precedence in the answer: if box 2 of 3
  // fails and the settings are cleared well, the caller still gets box 2's code.
  rc = kx::zapSettings(ctx, keepLocal);
  return first != VXEC_OK ? first : rc;
}

// Tries the candidate in a real login on a separate session and returns the outcome with the
// candidate masked. The session is ended in either case, so nothing of it remains for later calls.
vu::Status validatePassword(kxbCtx instance, const char *password) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return {rc, {}, VU_LOG_VERB};
  const std::string candidate = trimmedArg(password);
  if (candidate.empty()) return {VXEC_PARAMETER_NOT_SET, {}, VU_LOG_VERB};
  tkctx *tk = &ctx->tk;
  // Declared before the login so that it stays in force until the function returns, covering the
  // log lines of the login and of the logout.
  MaskedSecret masked(tk, candidate, "candidate-PASS");
  tkSession *session = nullptr;
  {
    // Taken before the lock and, by reverse destruction, dropped after it. Both end with this
    // block, so the logout below runs without the candidate override and without the session lock.
    tkThreadPassword override(candidate);
    vu::MutexLock lock(tk->smux);
    rc = tkLogin(tk, &session);
  }
  VU_LOG(VU_LOG_VERB, "password check ec: %d", rc);
  // Built before the session is cleaned up, since the clean-up calls could overwrite the last
  // error it is read from.
  const vu::Status checked = withoutSecret(kx::failureFromLastError(rc, VU_LOG_INFO), candidate, "candidate-PASS");
  // A session that logged in has to be logged out; after a failed login there is nothing to log
  // out of and the object is merely freed.
  if (rc == VXEC_OK) {
    tkLogout(tk, session);
  } else {
    freeSession(session);
  }
  return checked;
}

// Sends a test mail from the sender to the same address with the given server settings, not the
// stored ones. Building the mail and sending it fail with separate reasons.
vu::Status validateSmtp(kxbCtx instance, const char *smtpSender, const char *smtpServer, int32_t smtpPort,
                        const char *smtpUser, const char *smtpPass, const char *msgSubject, const char *msgBody,
                        kxbTlsUse tlsUse, bool ignoreSslError, char **msg) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return {rc, {}, VU_LOG_VERB};
  // Stays NULL on argument errors, on failures to build the mail and on success; only a failed
  // sending can fill it.
  if (msg != nullptr) *msg = nullptr;
  if (vuStrEmpty(smtpSender) || vuStrEmpty(smtpServer) || vuStrEmpty(msgSubject) || vuStrEmpty(msgBody)) {
    return {VXEC_PARAMETER_NOT_SET, {}, VU_LOG_VERB};
  }
  tkctx *tk = &ctx->tk;
  MaskedSecret masked(tk, vuStrEmpty(smtpPass) ? std::string() : std::string(smtpPass), "smtpPass");
  std::unique_ptr<mimeCtx, MimeFree> mime(mimeNew(smtpSender, nullptr, msgSubject, tk->appName, msg != nullptr));
  if (mime == nullptr) return {VXEC_INVALID_PARAMETER, {}, VU_LOG_VERB};
  // An HTML body is sent in two forms, the sanitized HTML and a plain text drawn from it, which
  // may be empty. Other bodies go out as plain text only.
  if (vuHtmlTestFor(msgBody)) {
    char *htmlCopy = nullptr, *plain = nullptr;
    const char *html = vuHtmlSanitize(msgBody, &htmlCopy, &plain);
    // Takes over both buffers at once, so they are freed on any path; html may point into htmlCopy
    // and therefore must not be used beyond this block.
    vu::UniqueText ownedHtml(htmlCopy), ownedPlain(plain);
    rc = mimeSetBody(mime.get(), html, true);
    if (rc == VXEC_OK) rc = mimeSetBody(mime.get(), plain == nullptr ? "" : plain, false);
  } else {
    rc = mimeSetBody(mime.get(), msgBody, false);
  }
  if (rc == VXEC_OK) rc = mimeAddTo(mime.get(), smtpSender, nullptr);
  if (rc == VXEC_OK) rc = mimeEncode(mime.get());
  if (rc != VXEC_OK) return kx::failureFromLastError(rc, "failed making the test mail");
  curlPoolItem item{};
  // Empty credentials become NULL and port 0 becomes 25, while any other port is passed unchanged.
  // The item is local to this call and is cleared straight after sending.
  cpPopulateSmtpItemFrom(&item, tk, smtpServer, vuStrEmpty(smtpUser) ? nullptr : smtpUser,
                         vuStrEmpty(smtpPass) ? nullptr : smtpPass, smtpPort == 0 ? 25 : smtpPort, tlsUse,
                         ignoreSslError);
  rc = sendSmtp(&item, mime.get());
  cpClearItem(&item);
  if (rc == VXEC_OK) return {};
  const std::string secret = vuStrEmpty(smtpPass) ? std::string() : std::string(smtpPass);
  const vu::Status failed = kx::failureFromLastError(rc);
  if (msg != nullptr) {
    char *errors = mimeErrors(mime.get());
    if (!vuStrEmpty(errors)) {
      *msg = errors;
    } else {
      free(errors);
      *msg = failed.reason.empty() ? nullptr : vuStrDup(failed.reason.c_str());
    }
  }
  return withoutSecret(
      kx::failureFromLastError(rc, ("test mail through '" + std::string(smtpServer) + "' failed").c_str()), secret,
      "smtpPass");
}

}  // namespace

int32_t kxConfigData(kxbCtx instance, kxbCtxOpt param, const uint8_t **databuf, uint32_t *buflen) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(configData(instance, param, databuf, buflen), VU_LOG_VERB),
                   "reading the provider's logo");
}

int32_t kxConfigSet(kxbCtx instance, kxbCtxOpt param, const char *value, bool *dirty) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(configSet(instance, param, value, dirty)), "changing the setting");
}

// Numbers take the same path as texts: 587 is stored through kxConfigSet as "587", so the checks
// and the dirty flag behave alike.
int32_t kxConfigSetNum(kxbCtx instance, kxbCtxOpt param, int64_t value, bool *dirty) {
  const std::string text = std::to_string(value);
  return kxConfigSet(instance, param, text.c_str(), dirty);
}

int32_t kxConfigReset(kxbCtx instance, bool keepLocal) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(configReset(instance, keepLocal)), "resetting the configuration");
}

int32_t kxValidatePassword(kxbCtx instance, const char *password) {
  kx::clearReason();
  return KX_SETTLE(validatePassword(instance, password), "checking the password");
}

int32_t kxValidateSmtp(kxbCtx instance, const char *smtpSender, const char *smtpServer, int32_t smtpPort,
                       const char *smtpUser, const char *smtpPass, const char *msgSubject, const char *msgBody,
                       kxbTlsUse tlsUse, bool ignoreSslError, char **msg) {
  kx::clearReason();
  return KX_SETTLE(validateSmtp(instance, smtpSender, smtpServer, smtpPort, smtpUser, smtpPass, msgSubject, msgBody,
                                tlsUse, ignoreSslError, msg),
                   "checking the mail server");
}

// Reports the used and the maximum quota. With a bad instance or a missing output pointer nothing
// is written; once the request is made, both outputs are written, as zeros if it fails.
int32_t kxGetMetrics(kxbCtx instance, float *ofBoxCurrent, int32_t *ofBoxMax) {
  VU_LOG(VU_LOG_VERB, "starting with 0x%lx", reinterpret_cast<unsigned long>(instance));
  kx::clearReason();
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx != nullptr && (ofBoxCurrent == nullptr || ofBoxMax == nullptr)) rc = VXEC_PARAMETER_NOT_SET;
  if (rc != VXEC_OK) return KX_SETTLE(vu::Status(rc, {}, VU_LOG_VERB), "getting the box quota");
  // Held as double for the request and narrowed to float at the end, so the caller's value may
  // lose precision.
  double current = 0;
  int32_t max = 0;
  rc = KX_SETTLE(kx::postGetMetrics(ctx, &current, &max), "getting the box quota");
  if (rc != VXEC_OK) {
    current = 0;
    max = 0;
  }
  *ofBoxCurrent = static_cast<float>(current);
  *ofBoxMax = max;
  return rc;
}
