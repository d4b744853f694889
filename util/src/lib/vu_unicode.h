/*
 * Unicode conversion and normalisation through ICU: UTF-8 to and from UTF-16,
 * full case mapping with language-independent rules, and normalisation forms
 * C and D. The only place in the library that works on characters.
 *
 * UTF-16 texts are arrays of 16-bit code units in machine order ending in a
 * zero unit. Every result is new memory the caller frees with free(). Each
 * call opens and closes its own converter, so any thread may call at any time.
 * Malformed UTF-8 is substituted by the converter, not reported.
 */
#ifndef VU_UNICODE_H
#define VU_UNICODE_H

#include <stdbool.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

struct UConverter;

/* Normalisation modes of vuUtf8CaseNormalize. */
enum { VU_NORM_NONE = 0, VU_NORM_NFC = 1, VU_NORM_NFD = 2 };
/* Case modes of vuUtf8CaseNormalize. */
enum { VU_CASE_NONE = 0, VU_CASE_LOWER = 1, VU_CASE_UPPER = 2 };

/* UTF-16 of UTF-8 text; NULL for NULL or on a conversion error. */
alloc_uni vuStrToUtf16(trans_chars text);
/* The same for the first `bytelen` bytes (negative: to the terminator). */
alloc_uni vuStrNToUtf16(trans_chars text, int32_t bytelen);
/* UTF-8 of UTF-16 text; NULL on error (a NULL input is one). */
alloc_chars vuStrFromUtf16(trans_uni text);
/* The same for the first bytelen / 2 units, leaving out a last zero unit
 * (negative: to the terminator; 0 or 1 give ""). */
alloc_chars vuStrFromNUtf16(trans_uni text, int32_t bytelen);

/* NFD and NFC forms of UTF-8 text. */
alloc_chars vuStrToNfd(trans_chars text);
alloc_chars vuStrFromNfd(trans_chars text);
/* Normalises (VU_NORM_*), then maps case (VU_CASE_*). NULL for NULL and on
 * every failure, with the last error ("invalid normMode", "casemode was
 * invalid or failed", or ICU's error name). */
alloc_chars vuUtf8CaseNormalize(trans_chars text, int32_t normMode, int32_t caseMode);

/* Full case mapping to upper (true) or lower case; "straße" becomes
 * "STRASSE". NULL for NULL or on error. */
alloc_chars utf8SwitchCase(trans_chars text, bool isUpper);
alloc_uni uniSwitchCase(trans_uni text, bool isUpper);

/* Aliases used by the regular expressions. */
alloc_uni charToUni(trans_chars text);
alloc_chars uniToChar(trans_uni text);

/* Conversions through a caller's converter; lengths as above. */
alloc_uni convToUni(struct UConverter *conv, trans_chars text, int32_t inlen);
alloc_chars convToStr(struct UConverter *conv, trans_uni text, int32_t bytelen);
/* A newly opened "utf8" converter with ICU's default callbacks, as every
 * conversion here opens its own; the caller closes it with ucnv_close. Ends
 * the process when ICU cannot open one. */
struct UConverter *getConverter(void);

#ifdef __cplusplus
}
#endif

#endif
