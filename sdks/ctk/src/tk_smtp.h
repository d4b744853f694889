/*
 * Mail to the user's own mail server: the mail connection description (a
 * cpItem of tk_pool.h that never enters the pool) filled from the engine's
 * SMTP settings, and the send of an encoded MIME message (tk_mime.h) over
 * libcurl's SMTP.
 *
 * TLS by the user's choice: TLS from the first byte ("smtps"), a plain
 * connection that STARTTLS must upgrade, or none; the default picks by port
 * (587 STARTTLS required, 465 TLS) and on any other port upgrades with
 * STARTTLS whenever the server offers it. Certificates and host names are
 * verified unless the user's setting asks to ignore TLS errors (each such
 * connection is logged as a warning). Credentials that went out without TLS
 * are logged as a warning. A send ends early when the context's quit flag
 * is raised, and fails when it moves no byte for the context's stall
 * time-out.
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
 * choice (KXB_tls_Default becomes KXB_tls_StartTls on 587 and KXB_tls_Tls on
 * 465, and stays on other ports: STARTTLS when offered), copies of server,
 * user and password, the proxy the context's resolver names for the URL, the
 * context's trusted certificates when TLS is or may be used (isSsl), and the
 * context's quit flag and stall time-out. The caller releases what the item
 * holds with cpClearItem. Nothing happens without item or context. */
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
 * refusal by the server (login, sender, recipient); 98 when the quit flag
 * was raised before or during the send. The last error, and
 * with error reporting mimeErrors, hold libcurl's text. A message is sent
 * once. */
int32_t sendSmtp(cpItem item, mimeCtx *msg);

#ifdef __cplusplus
}
#endif

#endif
