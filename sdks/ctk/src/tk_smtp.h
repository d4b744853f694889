/*
 * Mail to the user's own mail server: the mail connection description (a
 * cpItem of tk_pool.h that never enters the pool) filled from the engine's
 * SMTP settings, and the send of an encoded MIME message (tk_mime.h) over
 * libcurl's SMTP.
 *
 * TLS by the user's choice: TLS from the first byte ("smtps"), a plain
 * connection that STARTTLS must upgrade, or none; the default picks by port
 * (587 STARTTLS, 465 TLS, any other none). Certificates and host names are
 * verified unless the user's setting asks to ignore TLS errors. Credentials
 * sent over a connection without TLS are logged as a warning.
 *
 * A mail item and a message belong to the thread that sends them.
 */
#ifndef CTK_TK_SMTP_H
#define CTK_TK_SMTP_H

#include <stdbool.h>
#include <stdint.h>

#include "tk_context.h"
#include "tk_mime.h"
#include "tk_pool.h"
#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills the zeroed `item` for the mail server `server`:`port` with the TLS
 * choice (KXB_tls_Default resolved by port), copies of server, user and
 * password, the proxy the context's resolver names for the URL, and the
 * context's trusted certificates when TLS is used. The caller releases what
 * the item holds with cpClearItem. Nothing happens without item or
 * context. */
void cpPopulateSmtpItemFrom(cpItem item, tkctx *ctx, trans_chars server, trans_chars user, trans_chars pass,
                            int32_t port, kxbTlsUse tlsUse, bool ignoreSslErrors);
/* The same with the engine's settings: server, user, password, port
 * (default 25), TLS use (default 0) and the ignore-TLS-errors switch. */
void cpPopulateSmtpItem(cpItem item, tkctx *ctx);

/* Sends the encoded `msg` to its To, Cc and Bcc recipients from its sender;
 * without a message only connects (greeting, TLS and login) to test the
 * settings. 0 on success; 64 without an item; 325 for a message that was
 * not encoded; 99 when the transfer cannot be set up (last error says why);
 * 58 when the server cannot be reached, 52 for a TLS failure, 59 for a
 * refusal by the server (login, sender, recipient). The last error, and
 * with error reporting mimeErrors, hold libcurl's text. A message is sent
 * once. */
int32_t sendSmtp(cpItem item, mimeCtx *msg);

#ifdef __cplusplus
}
#endif

#endif
