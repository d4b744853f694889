/*
 * Operations of the session exchange that the configuration requests call
 * before the session module provides them: no session can be had, so every
 * request on a session fails with 99 and says why. Each moves to its module
 * when the module is written.
 */
#include "tk_misc.h"
#include "tk_proto.h"
#include "tk_session.h"

int32_t tkGetSessionFn(tkctx *ctx, bool *registered, trans_chars, trans_chars, int32_t) {
  if (getTkCtx(ctx) == nullptr || registered == nullptr) return VXEC_PARAMETER_NOT_SET;
  TK_SET_ERROR("no provider session available");
  return VXEC_GENERAL;
}

int32_t tkReleaseSessionFn(tkctx *ctx, trans_chars, trans_chars, int32_t) {
  return getTkCtx(ctx) == nullptr ? VXEC_INVALID_PARAMETER : VXEC_OK;
}

int32_t getEncodedResponse(tkctx *ctx, trans_chars, trans_chars, bool, bool, vuJson *, alloc_chars *, trans_chars) {
  if (getTkCtx(ctx) == nullptr) return VXEC_PARAMETER_NOT_SET;
  TK_SET_ERROR("no provider session available");
  return VXEC_GENERAL;
}
