/*
 * Strings and string buffers: the text toolbox of all native code.
 *
 * `vuString` is a growable byte string that callers append to and finally
 * take the character buffer out of; it has no lock, one thread uses it at a
 * time. The plain functions work on NUL-terminated byte strings: duplication,
 * formatting into new memory, comparison, search, trimming, splitting,
 * replacement, ASCII and Unicode case, and the integer and boolean parsers.
 * Text is UTF-8 but everything here works on bytes, except vuUtf8ToLower and
 * vuUtf8ToUpper, which map characters through vu_unicode.h.
 *
 * Two classes of blank are in use: the parsers skip only tab, line feed,
 * carriage return and space; emptiness, trimming and stripping use the POSIX
 * white-space class (which adds vertical tab and form feed).
 */
#ifndef VU_STRING_H
#define VU_STRING_H

#include <stdarg.h>
#include <stdbool.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct String *vuString;
typedef struct List *vuList;

typedef enum vuTrimSide : int32_t { vuTrimBoth = 0, vuTrimStart = 1, vuTrimEnd = 2 } vuTrimSide;

/* --- Growable string ---------------------------------------------------- */

/* vuStringNewn with the text and its length: NULL for a NULL text (with the
 * last error), an empty string with a 1-byte buffer for "". */
vuString vuStringNew(trans_chars text);
/* A new string holding the first min(strlen(text), size) bytes of `text`
 * (empty for NULL); its capacity is `size` when the text is shorter, else
 * size + 1. NULL text with size 0: NULL and the last error "Ignoring bogus
 * invocation with NULL instr and 0 size". */
vuString vuStringNewn(trans_chars text, vusize size);
/* A new string of the formatted text (n bytes, capacity 2n + 2); NULL format:
 * NULL and the last error "Ignoring bogus null format". */
vuString vuStringNewf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Appends the whole text: 64 for a NULL text (before the handle test). */
int32_t vuStringAppend(vuString str, trans_chars text);
/* Appends exactly `len` bytes, (vusize)-1 meaning strlen(text). */
int32_t vuStringAppendn(vuString str, trans_chars text, vusize len);
/* Appends the formatted text; an empty result appends nothing and gives 0. */
int32_t vuStringAppendf(vuString str, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Appends the text percent-encoded: unreserved bytes as they are, every other
 * byte as "%" and two lower-case hex digits. */
int32_t vuStringAppendUriEncoded(vuString str, trans_chars text);
/* The same for the first `len` bytes (0 = strlen(text)); NUL bytes within
 * `len` are encoded too. */
int32_t vuBufferAppendUriEncoded(vuString str, trans_chars text, vusize len);

/* The buffer, owned by the string and moved when it grows; NULL for an
 * invalid handle. After vuStringFree(str, true) it belongs to the caller. */
perm_chars vuStringGetCString(vuString str);
/* Length in bytes; 0 with code 64 or 77 for an invalid handle. */
vusize vuStringLen(vuString str, int32_t *code);
/* Zeroes the whole buffer and the length; the capacity stays. */
int32_t vuStringReset(vuString str);
/* True when the text ends with `suffix` ("" always does); NULL: false, 64. */
bool vuStringEndsWith(vuString str, trans_chars suffix, int32_t *code);
/* Frees the string, and its buffer unless `keepBuffer`; always NULL. */
vuString vuStringFree(vuString str, bool keepBuffer);

/* --- Duplication and formatting (new memory or NULL) ------------------- */

alloc_chars vuStrDup(trans_chars text);
/* A copy of the first min(strlen(text), len) bytes. */
alloc_chars vuStrNDup(trans_chars text, vusize len);
/* The length, 0 for NULL. */
vusize vuStrLen(trans_chars text);
/* The formatted text in memory of exactly its length + 1; NULL for a NULL
 * format, an empty result or a formatting failure. */
alloc_chars vuDupPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The same with an argument list, which is copied, not consumed. */
alloc_chars vuDupvPrintf(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
/* A copy with every "\" turned into "/". */
alloc_chars fixPath(trans_chars path);

/* --- Comparison ---------------------------------------------------------- */

/* -1, 0 or 1; NULL sorts first, two NULLs are equal. */
int32_t vuStrCmp(trans_chars str1, trans_chars str2);
/* The same, ignoring ASCII case. */
int32_t vuStrCaseCmp(trans_chars str1, trans_chars str2);
/* True for the same pointer (two NULLs) or two equal texts. */
bool vuStrEquals(trans_chars str1, trans_chars str2);
bool vuStrCaseEquals(trans_chars str1, trans_chars str2);
/* A prefix test within a bound: true when s1len is 0 or both are the same
 * pointer; false when either is NULL; else true when str2 is a prefix of the
 * first min(s1len, strlen(str1)) bytes of str1. */
bool vuStrNEquals(trans_chars str1, vusize s1len, trans_chars str2);
/* True for NULL, "" and white space only. */
bool vuStrEmpty(trans_chars str);
/* Prefix and suffix tests; NULL arguments give false and code 64, otherwise
 * code 0; an empty prefix or suffix matches. */
bool vuStrStartsWith(trans_chars str, trans_chars prefix, int32_t *code);
bool vuStrCaseStartsWith(trans_chars str, trans_chars prefix, int32_t *code);
bool vuStrEndsWith(trans_chars str, trans_chars suffix, int32_t *code);
bool vuStrCaseEndsWith(trans_chars str, trans_chars suffix, int32_t *code);
/* True when the byte occurs in the text; false for NULL, "" and a needle 0. */
bool vuStrHasChar(trans_chars haystack, char needle);

/* --- Search: results point into the haystack; NULL when either argument is
 * NULL or nothing is found; an empty needle is found at the start. --------- */

trans_chars vuStrStr(trans_chars haystack, trans_chars needle);
/* The first occurrence lying wholly within the first `len` bytes (0, or not
 * below the length, means the whole text). */
trans_chars vuStrStrLen(trans_chars haystack, trans_chars needle, vusize len);
/* The same ignoring ASCII case. */
trans_chars vuStrCaseStrLen(trans_chars haystack, trans_chars needle, vusize len);
trans_chars vuLastSubStr(trans_chars haystack, trans_chars needle);
trans_chars vuLastSubStrLen(trans_chars haystack, trans_chars needle, vusize len);

/* --- Trimming, stripping, key/value ------------------------------------ */

/* Trims `unwanted` bytes (NULL = white space) from the ends; the first byte
 * of the text is never dropped, so "///" trimmed of "/" at the end stays "/".
 * When bytes were dropped at the end, the result is a new copy, also stored in
 * *newstr for the caller to free; otherwise *newstr is NULL and the result
 * points into `instr`. NULL when instr or newstr is NULL. */
perm_chars vuStrTrim(perm_chars instr, trans_chars unwanted, vuTrimSide ends, alloc_chars *newstr);
/* Removes every `unwanted` byte (NULL = white space). When one was found the
 * result is a new copy, also stored in *newstr; otherwise `instr` is returned
 * and *newstr is not written. */
perm_chars vuStrStrip(perm_chars instr, trans_chars unwanted, alloc_chars *newstr);
/* The first non-white byte within the first `inLen` bytes ((vusize)-1 = to
 * the terminator), or NULL; *outLen receives the length up to the last
 * non-white byte within the bound. */
trans_chars vuStrTrimBounds(trans_chars inStart, vusize inLen, vusize *outLen);
/* Splits the first `inLen` bytes at the first `delim`: the key and value
 * bounds are trimmed of white space. True when the delimiter was found. */
bool vuStrFindKeyVal(trans_chars inStart, vusize inLen, trans_chars delim, trans_chars *keyStart,
                     vusize *keyLen, trans_chars *valStart, vusize *valLen);

/* --- Splitting and replacing -------------------------------------------- */

/* vuStrNSplit to the terminator. */
vuList vuStrSplit(trans_chars text, trans_chars delim, int32_t maxCnt);
/* A new list of new strings (freeing the list frees them): the pieces between
 * the delimiters, empty ones kept; at most maxCnt pieces when it is above 0,
 * the last holding the rest. NULL for a NULL text, an inlen of 0 and a NULL or
 * empty delimiter. */
vuList vuStrNSplit(trans_chars text, vusize inlen, trans_chars delim, int32_t maxCnt);
/* Replaces every byte `search` by `replace` in place. */
void vuStrByteReplace(char *text, char search, char replace);
/* New text with every occurrence of `search` replaced, from the left without
 * overlap; `replace` NULL deletes. NULL when instr or search is NULL; an empty
 * search gives a copy. */
alloc_chars vuStrReplace(trans_chars instr, trans_chars search, trans_chars replace);

/* --- Case ---------------------------------------------------------------- */

char vuAsciiCharToLower(char c);
char vuAsciiCharToUpper(char c);
/* Copies with "A"-"Z" lowered (or "a"-"z" raised); NULL for NULL. */
alloc_chars vuAsciiToLower(trans_chars text);
alloc_chars vuAsciiToUpper(trans_chars text);
/* Copies of the first min(strlen, len) bytes (all when len is 0). */
alloc_chars vuAsciiNToLower(trans_chars text, vusize len);
alloc_chars vuAsciiNToUpper(trans_chars text, vusize len);
/* Unicode full case mapping, language-independent. */
alloc_chars vuUtf8ToLower(trans_chars text);
alloc_chars vuUtf8ToUpper(trans_chars text);

/* --- Numbers and booleans ---------------------------------------------- */

/* Integer parsers: leading tab/LF/CR/space skipped, one sign, base 0 lets a
 * "0x" or "0" prefix decide. The accepted range is exactly -2^b ... 2^b - 1
 * (b = 63 or 31); beyond it 96 with the value read so far. 64 for a NULL text
 * or out value; 77 for a base of 1 or above 36. Text after the digits is left
 * to the caller through *endptr. */
int32_t vuStrParseInt64(trans_chars str, perm_chars *endptr, uint32_t base, int64_t *num);
int32_t vuStrParseLong(trans_chars str, perm_chars *endptr, uint32_t base, long *num);
int32_t vuStrParseInt(trans_chars str, perm_chars *endptr, uint32_t base, int32_t *num);
/* Quick decimal readers: stop before a digit that would overflow; no error;
 * 0 for NULL or no digit. */
int64_t vuStrToInt64(trans_chars str);
long vuStrToLong(trans_chars str);
int32_t vuStrToInt(trans_chars str);
/* True when the whole text is a decimal 64-bit integer. */
bool vuIsInt64(trans_chars str);
/* Reads "true", "false" (any case) or a run of "0" with an optional "1";
 * 77 when no such word stands first. */
int32_t vuStrParseBool(trans_chars str, perm_chars *endptr, bool *out);
/* True when the whole text is one boolean word, blanks around allowed. */
bool vuIsBool(trans_chars str, bool *val);

#ifdef __cplusplus
}

#include <string_view>

namespace vu {

/* The white space vuStrTrim trims by default: blank, tab, line feed,
 * vertical tab, form feed and carriage return. */
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

/* `text` without the bytes of `unwanted` at either end (empty when it holds
 * nothing else); a view into `text`. */
constexpr std::string_view trimmed(std::string_view text, std::string_view unwanted = kWhiteSpace) {
  const size_t first = text.find_first_not_of(unwanted);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(unwanted) - first + 1);
}

/* The value (0 to 15) of the hexadecimal digit `c`, either case; -1 for any
 * other byte. */
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vu
#endif

#endif
