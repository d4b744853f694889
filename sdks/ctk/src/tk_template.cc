/*
 * Filling the sender placeholders of a mail template with the message's
 * token replacer, a cleaner made on first use.
 */
#include "tk_template.h"

#include "tk_failure.h"
#include "vu_cleaner.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vxec.h"

namespace {

// Builds the cleaner in a local and hands it to the message only once both placeholders are in; a
// failure frees it and leaves msg->tokRepl null, so the next getFilledTemplate call starts over.
int32_t makeReplacer(tkMessage *msg) {
  vuCleaner repl = vuCleanNew(0);
  // The name is read only when getTkCtx accepts the context; otherwise it stays null and goes to
  // vuCleanAdd like that.
  const char *name = getTkCtx(msg->ctx) != nullptr ? msg->ctx->userRealname : nullptr;
  int32_t rc = vuCleanAdd(repl, "@SENDERADDRESS@", msg->sender);
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_CRIT, "Failed to add @SENDERADDRESS@ replacement '%s'. Error: %d",
           msg->sender == nullptr ? "" : msg->sender, rc);
    vuCleanFree(repl);
    return rc;
  }
  rc = vuCleanAdd(repl, "@SENDERNAME@", name);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("Failed to add @SENDERNAME@ replacement '%s'. Error: %d", name == nullptr ? "" : name, rc);
    vuCleanFree(repl);
    return rc;
  }
  msg->tokRepl = repl;
  return VXEC_OK;
}

}  // namespace

int32_t getFilledTemplate(tkMessage *msg, trans_chars templ, alloc_chars *out) {
  if (msg == nullptr || templ == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (!msg->registered) {
    TK_SET_ERROR("This function may only be called on encrypted messages");
    return VXEC_INVALID_STATE;
  }
  if (msg->tokRepl == nullptr) {
    const int32_t rc = makeReplacer(msg);
    if (rc != VXEC_OK) return rc;
  }
  // Checked after the replacer is made, so a message whose sender or name cannot be added fails
  // even for an empty template.
  if (templ[0] == '\0') {
    *out = vuStrDup("");
    return VXEC_OK;
  }
  vuString filled = nullptr;
  const int32_t rc = vuCleanToString(msg->tokRepl, templ, 0, &filled);
  // Success without a string counts as a failure too and becomes VXEC_GENERAL, so 0 is not
  // returned with *out unset.
  if (rc != VXEC_OK || filled == nullptr) {
    TK_SET_ERROR("Failed to replace tokens. Error: %d", rc);
    vuStringFree(filled, false);
    return rc != VXEC_OK ? rc : VXEC_GENERAL;
  }
  // The caller's copy is taken before the cleaner's string is released.
  const vusize len = vuStringLen(filled, nullptr);
  *out = vuStrNDup(vuStringGetCString(filled), len);
  vuStringFree(filled, false);
  return VXEC_OK;
}
