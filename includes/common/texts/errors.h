/*
 * Texts and duration classes of the result codes (vxec.h).
 *
 * Every code has a short message and some codes a longer description, each
 * in English, German, French and Chinese. A text may hold named placeholders,
 * a name between "<" and ">" with no blank inside (for example "<file>");
 * whoever shows the text fills them, natively through errorResolv or in the
 * page scripts from the JSON object that travels with an event. All four
 * languages hold the same codes and, code for code, the same placeholders
 * (except the German, French and Chinese messages of VXEC_KORAVEL_FULL, which
 * name no box).
 *
 * The tables of one language are built on the first request for that
 * language, once, also when several threads ask at the same moment; after
 * that a lookup takes no lock. Texts returned here are static and stay valid
 * for the life of the process; callers never free them.
 */
#ifndef VX_COMMON_ERRORS_H
#define VX_COMMON_ERRORS_H

#include <stdint.h>

#include "vxec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How long a failure is expected to last. */
enum errorDuration : int32_t {
  ED_NULL = 0, /* the code has no class (not a listed failure) */
  ED_NONE = 1, /* no failure: only VXEC_OK */
  ED_TEMP = 2, /* temporary: the same operation may succeed later */
  ED_PERM = 3, /* permanent: repeating it unchanged fails again */
};

/* The message of a code in the language of locale: "cn", "fr" or "de"
 * (exactly, case-sensitive); any other locale, "" and NULL give English.
 * NULL when the code has no message. */
const char *errorMsg(const char *locale, int32_t code);
/* The longer description of a code in the language of locale (chosen as for
 * errorMsg); NULL when the code has none. */
const char *errorDesc(const char *locale, int32_t code);

/* The program's language for a system language as vuGetLanguage names it:
 * "en", "de", "fr" and "cn" as they are, "zh" (any Chinese) as "cn",
 * anything else (also NULL) "en". Static text. The engine's locale option
 * defaults to it, and the windows shown before an engine exists speak it. */
const char *textLocaleOf(const char *language);

/* The message of a code in one language; NULL when the code has none. */
const char *errorMsg_en(int32_t code);
const char *errorMsg_de(int32_t code);
const char *errorMsg_fr(int32_t code);
const char *errorMsg_cn(int32_t code);

/* The description of a code in one language; NULL when the code has none. */
const char *errorDesc_en(int32_t code);
const char *errorDesc_de(int32_t code);
const char *errorDesc_fr(int32_t code);
const char *errorDesc_cn(int32_t code);

/* The message and the description of a code in the language of locale
 * (chosen as for errorMsg), with their placeholders filled from `params`.
 * When params begins with "{" and is a JSON object, each of its top-level
 * members, in document order, replaces every "<" member name ">" of the text
 * by its value when that is a JSON string, and by nothing when it is not;
 * placeholders that name no member stay as they are. Other params (NULL, text
 * that does not start with "{", text that is not JSON) fill nothing.
 * Each of message and description may be NULL (not wanted); a wanted one is
 * set to new text that the caller frees with free(), or left untouched when
 * the code has no such text. Callers pass them pointing at NULL. Nothing is
 * done for VXEC_OK. Reading params that begin with "{" clears the utility
 * library's last error, or sets it when they are not JSON. */
void errorResolv(int32_t code, const char *locale, const char *params, char **message,
                 char **description);

/* The duration class of a code; ED_NULL for a code without one. */
enum errorDuration getErrorCodeDuration(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
