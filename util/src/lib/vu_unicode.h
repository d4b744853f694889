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

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

namespace vu {

/* --- UTF-8 read byte by byte, and the normal forms of names ------------------------------------ */

/* True when every byte of `text` is ASCII: text with one normal form only. */
bool isAscii(std::string_view text);
/* The length of the well-formed UTF-8 sequence at byte `at` (< size) of
 * `text`, its code point in *cp; 0 when there is none (a stray continuation
 * byte, a cut sequence, an overlong form, a surrogate or a code point
 * beyond U+10FFFF). */
size_t utf8At(std::string_view text, size_t at, uint32_t *cp);
/* Well-formed UTF-8 from end to end, as utf8At reads it; true for "". */
bool wellFormedUtf8(std::string_view text);
/* The NFC and NFD forms of UTF-8 text (up to a NUL byte), ASCII being its
 * own without a conversion; nothing when the conversion fails (its reason
 * in the last error). Malformed UTF-8 is substituted, as everywhere here. */
std::optional<std::string> nfcOf(std::string_view text);
std::optional<std::string> nfdOf(std::string_view text);

}  // namespace vu
#endif

#endif
