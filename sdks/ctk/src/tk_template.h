/*
 * Mail templates for secure messages: the sender placeholders of a template
 * filled for a message whose transaction is registered.
 */
#ifndef CTK_TK_TEMPLATE_H
#define CTK_TK_TEMPLATE_H

#include <stdint.h>

#include "tk_container.h"
#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The template with every "@SENDERADDRESS@" replaced by the message's
 * sender and every "@SENDERNAME@" by the context's userRealname, as they
 * are (no escaping): *out is new text for the caller. The replacer is made
 * on the first call and kept in the message (msg->tokRepl), so later calls
 * use the values of the first. 64 for missing arguments or a missing value,
 * 325 for a message whose transaction is not registered; the cleaner's
 * codes. *out is untouched on failure. */
int32_t getFilledTemplate(tkMessage *msg, trans_chars templ, alloc_chars *out);

#ifdef __cplusplus
}
#endif

#endif
