/*
 * The user's registered e-mail addresses: the list that the provider's user
 * data holds, fetched over the user's session and kept with the instance,
 * lower case, for an hour. The box operations refresh it before they name
 * the user's address, the settings show it joined (option Emails), and the
 * check of a sender's address as the user's own (kx_proto.h haveEmail)
 * looks it up.
 *
 * Any thread; the list is renewed and read under the instance's emailMux
 * (kx_inst_provider.h), so that one fetch serves the threads that wait.
 */
#ifndef KX_EMAILS_H
#define KX_EMAILS_H

#include <stdint.h>

#include <string>

#include "vu_base.h"

struct settings;

namespace kx {

/* How long a fetched e-mail list counts as fresh. */
inline constexpr sec_t kEmailListSeconds = 3600;

/* Fills the cache of the user's registered addresses from the provider's
 * user data when it is empty or older than an hour. 0, or the session's,
 * the request's or the JSON reader's code (60 for a reply without "emails",
 * the list then left empty). */
int32_t getUserEmails(settings *ctx);
/* 0 when `email` is one of the cached list (after getUserEmails), ASCII
 * case ignored; 25 when it is not; the code of a failed list fetch, its
 * reason left in the thread's error text; 64 when an argument is NULL. */
int32_t findUserEmail(settings *ctx, const char *email);
/* The cached addresses joined by "," (after getUserEmails). The fetch's
 * code. */
int32_t userEmailsText(settings *ctx, std::string *out);

}  // namespace kx

#endif
