/*
 * Mail through the provider: when the user has no mail server of his own,
 * the engine hands the finished MIME text (tk_mime.h) to the provider's
 * "sendEmail" operation, which sends it on the user's behalf.
 *
 * The request data names the sender, the recipients and the SHA-256 of the
 * MIME text ("mimeSig"), and travels encoded on the session; the MIME text
 * itself rides beside it as the form field "mime".
 */
#ifndef CTK_TK_MAIL_H
#define CTK_TK_MAIL_H

#include <stdint.h>

#include "tk_context.h"
#include "vu_base.h"
#include "vu_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends `mime` through the provider from `sender` (trimmed, lower case) to
 * the addresses of `recipients` (a list of texts, each trimmed, in order),
 * on the context's session (registered for the call, logging in when
 * needed; one new login and retry when the provider calls the session
 * invalid). 0 on success; 64 for a missing argument; the session's code when
 * none can be had; the provider's or the transport's code otherwise. */
int32_t tkSendEmail(tkctx *ctx, trans_chars sender, vuList recipients, trans_chars mime);

#ifdef __cplusplus
}

#include <string>

namespace tk::mail {

/* The "sendEmail" request data: {"from", "to", "mimeSig"}; "" when the JSON
 * writer fails. */
std::string sendEmailData(trans_chars sender, vuList recipients, trans_chars mime);

}  // namespace tk::mail
#endif

#endif
