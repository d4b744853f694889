/*
 * REST requests of the host: a context (kx_entries.h restCtx) holding the
 * instance, the URL, the form fields to post and, after kxRestPerform, the
 * response's status, headers and body. The request itself is the toolkit's
 * (tk_http.h doRequestWithHeaders): pooled connections, the instance's proxy
 * and quit flag, a GET without fields and a multipart POST with them.
 *
 * Only http and https URLs are taken: the toolkit's transfer would read any
 * scheme libcurl knows (file:, ftp:, ...), and a host page must not reach
 * local files through it. A context without an instance sends directly,
 * through a toolkit context of its own made for the one request.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>

#include "kx_api_users.h"
#include "kx_boxes.h"
#include "kx_entries.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_life.h"
#include "tk_context.h"
#include "tk_http.h"
#include "tk_misc.h"
#include "tk_pool.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vxec.h"

using namespace kx;

namespace {

bool isWebUrl(const char *url) {
  return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

/* Adds a form part to the context's list, making the list on the first. */
int32_t addField(restCtx *rc, const char *key, const char *value, bool file) {
  if (rc->postFields == nullptr) {
    return file ? newKvListFile(&rc->postFields, key, value, nullptr) : newKvList(&rc->postFields, key, value);
  }
  return file ? addKvFile(rc->postFields, key, value, nullptr) : addKv(rc->postFields, key, value);
}

/* The value of the first response header named `name` (any case), or NULL. */
const char *headerValue(const restCtx *rc, const char *name) {
  for (const tkKvList *h = rc->hdrFields; h != nullptr; h = h->next) {
    if (h->key != nullptr && strcasecmp(h->key, name) == 0) return h->val;
  }
  return nullptr;
}

/* Forgets the response of an earlier request. */
void clearResponse(restCtx *rc) {
  free(rc->response);
  rc->response = nullptr;
  rc->responseLen = 0;
  if (rc->hdrFields != nullptr) freeKvList(rc->hdrFields);
  rc->hdrFields = nullptr;
  rc->responseCode = 0;
}

struct ContextFree {
  void operator()(tkctx *tk) const { freeContext(tk); }
};
using TkCtxPtr = std::unique_ptr<tkctx, ContextFree>;

}  // namespace

static int32_t restNewBody(kxbCtx instance, const char *url, restctx *rCtx) {
  if (rCtx == nullptr) return VXEC_PARAMETER_NOT_SET;
  *rCtx = nullptr;
  int32_t rc = VXEC_OK;
  settings *ctx = nullptr;
  if (instance != nullptr) {
    ctx = settingsGet(instance, &rc);
    if (ctx == nullptr) return rc;
  }
  if (vuStrEmpty(url)) return VXEC_PARAMETER_NOT_SET;
  if (!isWebUrl(url)) {
    return kx::leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN,
                                       "refusing the URL '%s': only http and https are fetched", url));
  }
  restCtx *made = static_cast<restCtx *>(calloc(1, sizeof(restCtx)));
  if (made == nullptr) return VXEC_OUT_OF_MEMORY;
  made->type = KX_TYPE_REST_CTX;
  made->ctx = ctx;
  made->url = vuStrDup(url);
  if (made->url == nullptr) {
    freeRestCtx(made);
    return VXEC_OUT_OF_MEMORY;
  }
  *rCtx = made;
  VU_LOG(VU_LOG_VERB, "returning 0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(made)));
  return VXEC_OK;
}

int32_t kxRestNew(kxbCtx instance, const char *url, restctx *rCtx) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(restNewBody(instance, url, rCtx)), "making the request");
}

static int32_t restParamBody(restctx ctx, kxbRest param, void *variant1, void *variant2) {
  VU_LOG(VU_LOG_DBUG, "param %d var1: %p var2: %p", static_cast<int>(param), variant1, variant2);
  int32_t rc = VXEC_OK;
  restCtx *rest = static_cast<restCtx *>(restCtxGet(ctx, &rc));
  if (rest == nullptr) return rc;
  switch (param) {
    case KXB_rest_Post:
    case KXB_rest_PostFile: {
      if (variant1 == nullptr || variant2 == nullptr) return VXEC_PARAMETER_NOT_SET;
      const char *name = static_cast<const char *>(variant1);
      const char *value = static_cast<const char *>(variant2);
      const bool file = param == KXB_rest_PostFile;
      if (file) {
        VU_LOG(VU_LOG_VERB, "posting file %s as %s", value, name);
      } else {
        VU_LOG(VU_LOG_VERB, "posting %s: %s", name, value);
      }
      return addField(rest, name, value, file);
    }
    case KXB_rest_Header: {
      if (variant1 == nullptr || variant2 == nullptr) return VXEC_PARAMETER_NOT_SET;
      const char *name = static_cast<const char *>(variant1);
      const char *value = headerValue(rest, name);
      *static_cast<const char **>(variant2) = value;
      if (value == nullptr) {
        return kx::leaveReason(vu::failure(VXEC_HEADER_NOT_FOUND, VU_LOG_VERB, "response header %s not found", name));
      }
      return VXEC_OK;
    }
    case KXB_rest_Body:
      if (variant1 == nullptr || variant2 == nullptr) return VXEC_PARAMETER_NOT_SET;
      *static_cast<const char **>(variant1) = rest->response;
      *static_cast<size_t *>(variant2) = rest->responseLen;
      return VXEC_OK;
    case KXB_rest_ClearCache:
      VU_LOG(VU_LOG_VERB, "clearing curl connection cache");
      cpClear();
      return VXEC_OK;
    case KXB_rest_ResponseCode:
      if (variant1 == nullptr) return VXEC_PARAMETER_NOT_SET;
      *static_cast<int32_t *>(variant1) = rest->responseCode;
      return VXEC_OK;
    default:
      VU_LOG(VU_LOG_VERB, "unknown parameter %d", static_cast<int>(param));
      return VXEC_INVALID_PARAMETER;
  }
}

int32_t kxRestParam(restctx ctx, kxbRest param, void *variant1, void *variant2) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(restParamBody(ctx, param, variant1, variant2), VU_LOG_VERB),
                   "setting a request parameter");
}

static int32_t restPerformBody(restctx ctx, char **errors) {
  if (errors != nullptr) *errors = nullptr;
  int32_t rc = VXEC_OK;
  restCtx *rest = static_cast<restCtx *>(restCtxGet(ctx, &rc));
  if (rest == nullptr) return rc;
  tkctx *tk = nullptr;
  proxy *prx = nullptr;
  TkCtxPtr own;
  if (rest->ctx != nullptr) {
    settings *inst = settingsGet(rest->ctx, &rc);
    if (inst == nullptr) return rc;
    tk = &inst->tk;
    prx = tk->prx;
  } else {
    rc = newContext(&tk, nullptr, nullptr, nullptr, nullptr);
    if (rc != VXEC_OK) return rc;
    own.reset(tk);
  }
  clearResponse(rest);
  char *body = nullptr;
  vusize length = 0;
  tkKvList *headers = nullptr;
  char *errorText = nullptr;
  long status = 0;
  rc = doRequestWithHeaders(tk, prx, rest->url, rest->postFields, &body, &length, &headers, &errorText, &status);
  rest->response = body;
  rest->responseLen = body == nullptr ? 0 : length;
  rest->hdrFields = headers;
  rest->responseCode = rc == VXEC_OK ? static_cast<int32_t>(status) : 0;
  if (rc != VXEC_OK) {
    const vu::Status failed = kx::failureFromLastError(rc);
    const std::string why = !vuStrEmpty(errorText) ? std::string(errorText) : failed.reason;
    if (errors != nullptr) *errors = strdup(why.empty() ? "request failed" : why.c_str());
    rc = kx::leaveReason(vu::failure(rc, VU_LOG_WARN, "request to %s failed: %s", rest->url, why.c_str()));
  }
  free(errorText);
  return rc;
}

int32_t kxRestPerform(restctx ctx, char **errors) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(restPerformBody(ctx, errors)), "performing the request");
}
