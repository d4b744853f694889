/*
 * Strings and string buffers. Every text handed out is malloc'ed memory the
 * caller frees with free(); a vuString grows by doubling what it needs.
 */
#include "vu_string.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "vu_handle.h"
#include "vu_string_record.h"
#include "vu_time.h"
#include "vu_unicode.h"

namespace {

/* --- Small helpers -------------------------------------------------------- */

bool isParseBlank(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

/* The POSIX locale's white-space class, independent of the process locale. */
bool isWhite(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Only A to Z change. The bytes of a multi-byte UTF-8 character pass through untouched, and the
// process locale has no say.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The sizes must be compared first: std::equal gets no end for `b` and would read past it if `a`
// were longer.
bool asciiCaseEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

/* A copy through the system's duplication, ending the process on refusal. */
char *dupOrAbort(const char *text) {
  char *copy = strdup(text);
  if (copy == nullptr) vuAbortm("failed to duplicate string");
  return copy;
}

// No terminator is written here. The copy relies on vuMallocSize handing out zeroed memory, so
// that the one extra byte already ends the text. `text` may be part of a longer text and need not
// be terminated.
char *dupView(std::string_view text) {
  auto *copy = static_cast<char *>(vuMallocSize(text.size() + 1, 1));
  memcpy(copy, text.data(), text.size());
  return copy;
}

/* Set membership of the trimming and stripping functions. */
struct Unwanted {
  const char *set; /* NULL: white space */
  // strchr also finds the terminator of the set, so '\0' is excluded by hand; otherwise it would
  // count as unwanted.
  bool operator()(char c) const {
    return set == nullptr ? isWhite(static_cast<unsigned char>(c)) : (c != '\0' && strchr(set, c) != nullptr);
  }
};

int sign(int v) { return (v > 0) - (v < 0); }

/* --- vuString internals --------------------------------------------------- */

String *stringGet(vuString str, int32_t *code = nullptr) {
  return vu::handleGet<String>(str, VU_TYPE_STRING, code);
}

// `len` is the allocated size and `idx` the bytes in use without the terminator, so `capacity`
// must be at least 1. A new record reads as "" because its buffer comes zeroed, which vuStringNewn
// and vuStringNewf also build on.
String *newRecord(vusize capacity) {
  auto rec = std::make_unique<String>();
  rec->type = VU_TYPE_STRING;
  rec->start = static_cast<char *>(vuMallocSize(capacity, 1));
  rec->idx = 0;
  rec->len = capacity;
  return rec.release();
}

/* Makes room for `n` more bytes and the terminator: twice what is needed. */
void reserve(String *rec, vusize n) {
  // The 1 is for the terminator. With idx 10 and n 5, 16 bytes are needed: a buffer of 16 stays as
  // it is, one of 15 grows to 32.
  const vusize needed = rec->idx + n + 1;
  if (rec->len >= needed) return;
  // The buffer may move here, so a pointer taken earlier from vuStringGetCString must not be used
  // after an append.
  rec->start = static_cast<char *>(vuReallocSize(rec->start, needed, 2));
  rec->len = needed * 2;
}

// `bytes` must not point into the record's own buffer, since reserve may move it before the copy.
// The terminator is written each time because the bytes gained by growing are not known to be
// zero.
void appendBytes(String *rec, const char *bytes, vusize n) {
  reserve(rec, n);
  memcpy(rec->start + rec->idx, bytes, n);
  rec->idx += n;
  rec->start[rec->idx] = '\0';
}

/* Formats into `rec` when it holds more than 0 bytes. */
void appendFormatted(String *rec, const char *format, va_list args) {
  // vsnprintf uses up the list it is given, so the measuring pass runs on a copy and `args` stays
  // fresh for the real pass.
  va_list measure;
  va_copy(measure, args);
  const int n = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A negative count is a formatting error and 0 an empty result; both leave the record as it was.
  if (n <= 0) return;
  reserve(rec, static_cast<vusize>(n));
  vsnprintf(rec->start + rec->idx, static_cast<vusize>(n) + 1, format, args);
  rec->idx += static_cast<vusize>(n);
}

/* --- Parsers ----------------------------------------------------------------- */

int digitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the highest base, 36, so that any other character, the terminator included, ends
  // the digit loop in parseInteger.
  return 99;
}

/* Reads an integer of `bits` value bits; see vuStrParseInt64. */
int32_t parseInteger(const char *str, const char **endptr, uint32_t bits, uint32_t base, int64_t *out) {
  if (out == nullptr) return VXEC_PARAMETER_NOT_SET;
  *out = 0;
  if (str == nullptr) return VXEC_PARAMETER_NOT_SET;
  // Base 0 is let through and means that the prefix decides. At most 63 bits keeps the shift for
  // `limit` within 64 bits.
  if (bits < 1 || bits > 63 || base == 1 || base > 36) return VXEC_INVALID_PARAMETER;

  const char *p = str;
  while (isParseBlank(static_cast<unsigned char>(*p))) ++p;
  if (*p == '\0') {
    // For a blank text the end is set back to the start, not to the terminator. vuIsInt64 tells
    // "no number" by this.
    if (endptr != nullptr) *endptr = str;
    return VXEC_OK;
  }
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;

  const char *afterZero = nullptr; /* the "x" of a skipped "0x" */
  // The prefix is skipped before it is known whether a hex digit follows. For "0xg" no digit is
  // read, the result is 0 and the end points at the "x", so that just the "0" counts as read.
  if (*p == '0' && (base == 0 || base == 16) && (p[1] == 'x' || p[1] == 'X')) {
    afterZero = p + 1;
    p += 2;
    base = 16;
  } else if (base == 0) {
    // The leading zero is not skipped, so that "0" alone still counts as a digit. "017" gives 15,
    // and "08" gives 0 with the end at the "8".
    base = *p == '0' ? 8 : 10;
  }

  /* The magnitude may reach 2^bits for a negative number, 2^bits - 1 else. */
  const uint64_t limit = (uint64_t{1} << bits) - (negative ? 0 : 1);
  // Splitting the limit lets the loop test for overflow before it multiplies. For 31 bits in base
  // 10 a positive limit of 2147483647 gives cutoff 214748364 and cutlim 7, so a last digit 8 is
  // refused; for a negative number cutlim is 8 and -2147483648 is accepted.
  const uint64_t cutoff = limit / base;
  const uint64_t cutlim = limit % base;
  // The value is unsigned so that a magnitude of 2^63 fits; the final 0 - value then wraps to the
  // lowest int64_t without signed overflow.
  uint64_t value = 0;
  bool anyDigit = false;
  int32_t rc = VXEC_OK;
  for (;; ++p) {
    const int d = digitValue(static_cast<unsigned char>(*p));
    if (d >= static_cast<int>(base)) break;
    if (value > cutoff || (value == cutoff && static_cast<uint64_t>(d) > cutlim)) {
      // The digits read so far are kept: "2147483648" with 31 bits gives 214748364, VXEC_OVERFLOW
      // and an end at the "8".
      rc = VXEC_OVERFLOW;
      break;
    }
    value = value * base + static_cast<uint64_t>(d);
    anyDigit = true;
  }
  // The code is checked too because the very first digit can overflow when `bits` is small, before
  // anyDigit is set.
  if (!anyDigit && rc == VXEC_OK) {
    if (endptr != nullptr) *endptr = afterZero != nullptr ? afterZero : str;
    return VXEC_OK;
  }
  if (endptr != nullptr) *endptr = p;
  *out = static_cast<int64_t>(negative ? 0 - value : value);
  return rc;
}

/* Reads decimal digits while they fit; `cutoff` is the largest value that may
 * take one more digit (the last digit may reach 7, or 8 when negative). */
int64_t quickDecimal(const char *str, uint64_t cutoff) {
  if (str == nullptr) return 0;
  const char *p = str;
  while (isParseBlank(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    // A number too large is cut, not reported: with the cutoff of vuStrToInt, "2147483648" gives
    // 214748364, while "-2147483648" is read whole. The digits 7 and 8 hold for both cutoffs in
    // use, as 2^31 - 1 and 2^63 - 1 both end in 7.
    if (value > cutoff || (value == cutoff && d > (negative ? 8u : 7u))) break;
    value = value * 10 + d;
  }
  return static_cast<int64_t>(negative ? 0 - value : value);
}

/* The length of `text` within `len` bytes, (vusize)-1 meaning all of it. */
vusize boundedLength(const char *text, vusize len) {
  return len == static_cast<vusize>(-1) ? strlen(text) : strnlen(text, len);
}

// A `len` of 0 means the whole text. The haystack must be terminated even when `len` is smaller,
// since its full length is measured first.
std::string_view searchWindow(const char *haystack, vusize len) {
  const vusize total = strlen(haystack);
  return {haystack, (len == 0 || len >= total) ? total : len};
}

}  // namespace

/* --- Growable string ---------------------------------------------------------- */

vuString vuStringNew(trans_chars text) { return vuStringNewn(text, text == nullptr ? 0 : strlen(text)); }

// Copies at most `size` bytes and stops at a terminator. NULL with a size above 0 gives an empty
// string with that much room, so `size` then works as a capacity.
vuString vuStringNewn(trans_chars text, vusize size) {
  vuClearError();
  if (text == nullptr && size == 0) {
    vuSetError("Ignoring bogus invocation with NULL instr and 0 size");
    return nullptr;
  }
  const vusize copied = text == nullptr ? 0 : strnlen(text, size);
  // One byte must be left for the terminator. "abc" with size 10 gets 10 bytes, as only 3 are
  // used; "abc" with size 3 gets 4.
  String *rec = newRecord(copied < size ? size : size + 1);
  if (copied > 0) memcpy(rec->start, text, copied);
  rec->idx = copied;
  return rec;
}

vuString vuStringNewf(const char *format, ...) {
  vuClearError();
  if (format == nullptr) {
    vuSetError("Ignoring bogus null format");
    return nullptr;
  }
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int n = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // This is twice the text with its terminator, the same growth as in reserve. An empty or failed
  // result still gives a valid empty string, not NULL.
  String *rec = newRecord(n > 0 ? 2 * static_cast<vusize>(n) + 2 : 1);
  if (n > 0) {
    vsnprintf(rec->start, rec->len, format, args);
    rec->idx = static_cast<vusize>(n);
  }
  va_end(args);
  return rec;
}

// The text is checked before the handle, so a NULL text gives VXEC_PARAMETER_NOT_SET whatever the
// handle is. The other append functions report a bad handle first.
int32_t vuStringAppend(vuString str, trans_chars text) {
  if (text == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  String *rec = stringGet(str, &rc);
  if (rec == nullptr) return rc;
  appendBytes(rec, text, strlen(text));
  return VXEC_OK;
}

int32_t vuStringAppendn(vuString str, trans_chars text, vusize len) {
  int32_t rc = VXEC_OK;
  String *rec = stringGet(str, &rc);
  if (rec == nullptr) return rc;
  if (text == nullptr) return VXEC_PARAMETER_NOT_SET;
  // An explicit `len` is taken at its word: that many bytes must be readable, and zero bytes among
  // them are copied and counted in the length, though a reader of the C text stops at the first
  // one.
  appendBytes(rec, text, len == static_cast<vusize>(-1) ? strlen(text) : len);
  return VXEC_OK;
}

int32_t vuStringAppendf(vuString str, const char *format, ...) {
  int32_t rc = VXEC_OK;
  String *rec = stringGet(str, &rc);
  if (rec == nullptr) return rc;
  if (format == nullptr) return VXEC_PARAMETER_NOT_SET;
  va_list args;
  va_start(args, format);
  appendFormatted(rec, format, args);
  va_end(args);
  return VXEC_OK;
}

int32_t vuStringAppendUriEncoded(vuString str, trans_chars text) { return vuBufferAppendUriEncoded(str, text, 0); }

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: the bytes C3 A9
// give "%c3%a9".
int32_t vuBufferAppendUriEncoded(vuString str, trans_chars text, vusize len) {
  int32_t rc = VXEC_OK;
  String *rec = stringGet(str, &rc);
  if (rec == nullptr) return rc;
  if (text == nullptr) return VXEC_PARAMETER_NOT_SET;
  // A length of 0 stands for the whole text, not for nothing to append.
  if (len == 0) len = strlen(text);
  static constexpr char kHex[] = "0123456789abcdef";
  for (vusize i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isUnReserved(c)) {
      appendBytes(rec, text + i, 1);
    } else {
      const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      appendBytes(rec, escaped, 3);
    }
  }
  return VXEC_OK;
}

// Gives the live buffer, not a copy. It stays owned by the string and holds good until the next
// append that grows it or until the string is freed.
perm_chars vuStringGetCString(vuString str) {
  String *rec = stringGet(str);
  return rec == nullptr ? nullptr : rec->start;
}

// Since 0 is the answer both for an empty string and for a bad handle, `code` is needed to tell
// them apart.
vusize vuStringLen(vuString str, int32_t *code) {
  String *rec = stringGet(str, code);
  return rec == nullptr ? 0 : rec->idx;
}

int32_t vuStringReset(vuString str) {
  int32_t rc = VXEC_OK;
  String *rec = stringGet(str, &rc);
  if (rec == nullptr) return rc;
  // The capacity is kept for reuse. Clearing the buffer also makes it read as "" at once, since no
  // terminator is written separately.
  memset(rec->start, 0, rec->len);
  rec->idx = 0;
  return VXEC_OK;
}

bool vuStringEndsWith(vuString str, trans_chars suffix, int32_t *code) {
  int32_t rc = VXEC_OK;
  String *rec = stringGet(str, &rc);
  // A bad handle keeps its own code; the missing suffix is reported only when the handle is good.
  // An empty suffix matches every string.
  if (rec != nullptr && suffix == nullptr) rc = VXEC_PARAMETER_NOT_SET;
  if (code != nullptr) *code = rc;
  if (rc != VXEC_OK) return false;
  return std::string_view(rec->start, rec->idx).ends_with(suffix);
}

// With keepBuffer the buffer passes to the caller, who must fetch its pointer before this call,
// because the return value is NULL either way. vuStrReplace does it in that order.
vuString vuStringFree(vuString str, bool keepBuffer) {
  std::unique_ptr<String> rec(stringGet(str));
  if (rec == nullptr) return nullptr;
  if (!keepBuffer) free(rec->start);
  *rec = String{};
  return nullptr;
}

/* --- Duplication and formatting ------------------------------------------------ */

alloc_chars vuStrDup(trans_chars text) { return text == nullptr ? nullptr : dupOrAbort(text); }

// Reads no further than `len` bytes, so the text need not be terminated within them. The cut
// counts bytes and may split a UTF-8 character.
alloc_chars vuStrNDup(trans_chars text, vusize len) {
  return text == nullptr ? nullptr : dupView({text, strnlen(text, len)});
}

vusize vuStrLen(trans_chars text) { return text == nullptr ? 0 : strlen(text); }

alloc_chars vuDupPrintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = vuDupvPrintf(format, args);
  va_end(args);
  return text;
}

// Both passes run on copies, so the caller's list is not used up and the caller still has to end
// it.
alloc_chars vuDupvPrintf(const char *format, va_list args) {
  if (format == nullptr) return nullptr;
  va_list measure;
  va_copy(measure, args);
  const int n = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // NULL stands for an empty result as well as for a formatting error: a "%s" given "" yields
  // NULL, not "".
  if (n <= 0) return nullptr;
  auto *text = static_cast<char *>(vuMallocSize(static_cast<vusize>(n) + 1, 1));
  va_list copy;
  va_copy(copy, args);
  vsnprintf(text, static_cast<vusize>(n) + 1, format, copy);
  va_end(copy);
  return text;
}

alloc_chars fixPath(trans_chars path) {
  if (path == nullptr) return nullptr;
  char *copy = dupOrAbort(path);
  vuStrByteReplace(copy, '\\', '/');
  return copy;
}

/* --- Comparison ------------------------------------------------------------------ */

int32_t vuStrCmp(trans_chars str1, trans_chars str2) {
  if (str1 == str2) return 0;
  // NULL sorts before every text, "" included, and equals only NULL.
  if (str1 == nullptr) return -1;
  if (str2 == nullptr) return 1;
  return sign(strcmp(str1, str2));
}

// Bytes are compared unsigned after folding to lower case. Non-ASCII bytes therefore sort after
// all ASCII ones, and "_" sorts before "A", which strcmp would order the other way.
int32_t vuStrCaseCmp(trans_chars str1, trans_chars str2) {
  if (str1 == str2) return 0;
  if (str1 == nullptr) return -1;
  if (str2 == nullptr) return 1;
  const auto *a = reinterpret_cast<const unsigned char *>(str1);
  const auto *b = reinterpret_cast<const unsigned char *>(str2);
  for (;; ++a, ++b) {
    const int ca = static_cast<unsigned char>(asciiLower(static_cast<char>(*a)));
    const int cb = static_cast<unsigned char>(asciiLower(static_cast<char>(*b)));
    // When the bytes are equal and ca is 0, both texts have ended together and the sign of 0
    // reports equality.
    if (ca != cb || ca == 0) return sign(ca - cb);
  }
}

bool vuStrEquals(trans_chars str1, trans_chars str2) {
  return str1 == str2 || (str1 != nullptr && str2 != nullptr && strcmp(str1, str2) == 0);
}

bool vuStrCaseEquals(trans_chars str1, trans_chars str2) {
  return str1 == str2 || (str1 != nullptr && str2 != nullptr && vuStrCaseCmp(str1, str2) == 0);
}

// A prefix test rather than a strncmp: true when the first `s1len` bytes of str1 begin with the
// whole of str2. "abc" with 3 and "ab" is true, "abc" with 2 and "abc" is false. A length of 0 is
// true for any texts, NULL included.
bool vuStrNEquals(trans_chars str1, vusize s1len, trans_chars str2) {
  if (s1len == 0 || str1 == str2) return true;
  if (str1 == nullptr || str2 == nullptr) return false;
  return std::string_view(str1, strnlen(str1, s1len)).starts_with(str2);
}

bool vuStrEmpty(trans_chars str) {
  if (str == nullptr) return true;
  for (; *str != '\0'; ++str) {
    if (!isWhite(static_cast<unsigned char>(*str))) return false;
  }
  return true;
}

namespace {

/* The shared body of the four prefix and suffix tests. */
bool affixTest(const char *str, const char *affix, int32_t *code, bool atEnd, bool ignoreCase) {
  const bool missing = str == nullptr || affix == nullptr;
  if (code != nullptr) *code = missing ? VXEC_PARAMETER_NOT_SET : VXEC_OK;
  if (missing) return false;
  const std::string_view s(str), a(affix);
  // Besides giving the answer, this keeps the subtraction below from wrapping around. An empty
  // affix passes and matches every text.
  if (a.size() > s.size()) return false;
  const std::string_view part = atEnd ? s.substr(s.size() - a.size()) : s.substr(0, a.size());
  return ignoreCase ? asciiCaseEqual(part, a) : part == a;
}

}  // namespace

bool vuStrStartsWith(trans_chars str, trans_chars prefix, int32_t *code) {
  // The two flags here and in the three functions below are atEnd and ignoreCase, in that order.
  return affixTest(str, prefix, code, false, false);
}
bool vuStrCaseStartsWith(trans_chars str, trans_chars prefix, int32_t *code) {
  return affixTest(str, prefix, code, false, true);
}
bool vuStrEndsWith(trans_chars str, trans_chars suffix, int32_t *code) {
  return affixTest(str, suffix, code, true, false);
}
bool vuStrCaseEndsWith(trans_chars str, trans_chars suffix, int32_t *code) {
  return affixTest(str, suffix, code, true, true);
}

bool vuStrHasChar(trans_chars haystack, char needle) {
  // strchr would find the terminator when asked for '\0', so that needle is turned away first.
  return haystack != nullptr && needle != '\0' && strchr(haystack, needle) != nullptr;
}

/* --- Search ------------------------------------------------------------------------ */

trans_chars vuStrStr(trans_chars haystack, trans_chars needle) {
  return (haystack == nullptr || needle == nullptr) ? nullptr : strstr(haystack, needle);
}

// The match must lie wholly within the first `len` bytes: "lo" in "hello" is found with 5 but not
// with 4.
trans_chars vuStrStrLen(trans_chars haystack, trans_chars needle, vusize len) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  const std::string_view window = searchWindow(haystack, len);
  const auto at = window.find(needle);
  return at == std::string_view::npos ? nullptr : haystack + at;
}

trans_chars vuStrCaseStrLen(trans_chars haystack, trans_chars needle, vusize len) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  const std::string_view window = searchWindow(haystack, len);
  const std::string_view n(needle);
  if (n.size() > window.size()) return nullptr;
  // The sum is compared instead of a difference, so nothing can wrap below zero. An empty needle
  // matches at the start.
  for (vusize at = 0; at + n.size() <= window.size(); ++at) {
    if (asciiCaseEqual(window.substr(at, n.size()), n)) return haystack + at;
  }
  return nullptr;
}

trans_chars vuLastSubStr(trans_chars haystack, trans_chars needle) { return vuLastSubStrLen(haystack, needle, 0); }

trans_chars vuLastSubStrLen(trans_chars haystack, trans_chars needle, vusize len) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  // Without this line rfind would place an empty needle at the end of the window instead of at its
  // start.
  if (*needle == '\0') return haystack;
  const std::string_view window = searchWindow(haystack, len);
  const auto at = window.rfind(needle);
  return at == std::string_view::npos ? nullptr : haystack + at;
}

/* --- Trimming, stripping, key/value ------------------------------------------- */

perm_chars vuStrTrim(perm_chars instr, trans_chars unwanted, vuTrimSide ends, alloc_chars *newstr) {
  if (instr == nullptr || newstr == nullptr) return nullptr;
  // An empty set trims nothing. `*newstr` is not touched on this path, so a caller that frees it
  // later must set it to NULL beforehand.
  if (unwanted != nullptr && *unwanted == '\0') return instr;
  *newstr = nullptr;
  const vusize length = strlen(instr);
  // Must come before `length - 1`, which would wrap around for an empty text.
  if (length == 0) return instr;

  const Unwanted isUnwanted{unwanted};
  vusize last = length - 1; /* index of the last byte kept */
  if (ends != vuTrimStart) {
    while (last > 0 && isUnwanted(instr[last])) --last;
  }
  vusize first = 0;
  if (ends != vuTrimEnd) {
    while (first < last && isUnwanted(instr[first])) ++first;
  }
  // If the end stays, the result can point into `instr` and nothing is allocated: "  ab" gives
  // instr + 2. A shorter end needs a terminator that cannot be written into the input, so "ab  "
  // gives a copy. The caller frees `*newstr`, not the returned pointer.
  if (last == length - 1) return instr + first;
  *newstr = dupView({instr + first, last - first + 1});
  return *newstr;
}

// Removes unwanted characters everywhere, not just at the ends. When there are none, `instr`
// itself is returned and `*newstr` is left as it was; otherwise both are the same new text.
perm_chars vuStrStrip(perm_chars instr, trans_chars unwanted, alloc_chars *newstr) {
  if (instr == nullptr || newstr == nullptr) return nullptr;
  if ((unwanted != nullptr && *unwanted == '\0') || *instr == '\0') return instr;
  const Unwanted isUnwanted{unwanted};
  const char *firstUnwanted = instr;
  while (*firstUnwanted != '\0' && !isUnwanted(*firstUnwanted)) ++firstUnwanted;
  if (*firstUnwanted == '\0') return instr;

  char *copy = dupOrAbort(instr);
  // The part before the first unwanted character is already right in the copy, so writing starts
  // there. For "a b c" that is index 1, and the result is "abc".
  char *out = copy + (firstUnwanted - instr);
  for (const char *in = firstUnwanted; *in != '\0'; ++in) {
    if (!isUnwanted(*in)) *out++ = *in;
  }
  *out = '\0';
  *newstr = copy;
  return copy;
}

// Gives a pointer into the input, which is not terminated at the trimmed end, so the text is
// usable only together with `outLen`. An `inLen` of (vusize)-1 means up to the terminator.
trans_chars vuStrTrimBounds(trans_chars inStart, vusize inLen, vusize *outLen) {
  if (outLen != nullptr) *outLen = 0;
  if (inStart == nullptr || inLen == 0 || vuStrEmpty(inStart)) return nullptr;
  const vusize bound = boundedLength(inStart, inLen);
  vusize first = 0;
  while (first < bound && isWhite(static_cast<unsigned char>(inStart[first]))) ++first;
  // The window can be blank although the text is not, as with "   x" and a length of 2.
  if (first == bound) return nullptr;
  // Exclusive end: for the whole of "  ab  " first is 2, end moves from 6 down to 4, and the
  // length is 2.
  vusize end = bound;
  while (end > first && isWhite(static_cast<unsigned char>(inStart[end - 1]))) --end;
  if (outLen != nullptr) *outLen = end - first;
  return inStart + first;
}

bool vuStrFindKeyVal(trans_chars inStart, vusize inLen, trans_chars delim, trans_chars *keyStart,
                     vusize *keyLen, trans_chars *valStart, vusize *valLen) {
  // All results are cleared before any check, so each return leaves them defined. The lengths are
  // filled in only when the matching start pointer is asked for.
  if (keyStart != nullptr) *keyStart = nullptr;
  if (keyLen != nullptr) *keyLen = 0;
  if (valStart != nullptr) *valStart = nullptr;
  if (valLen != nullptr) *valLen = 0;
  if (inStart == nullptr || inLen == 0) return false;

  const vusize bound = boundedLength(inStart, inLen);
  const std::string_view text(inStart, bound);
  vusize at = std::string_view::npos;
  if (delim != nullptr) at = text.find(delim);
  const bool found = at != std::string_view::npos;

  // Without a delimiter the whole window is taken as the key, yet the function returns false.
  const vusize keyBytes = found ? at : bound;
  if (keyStart != nullptr && keyBytes > 0) {
    vusize len = 0;
    *keyStart = vuStrTrimBounds(inStart, keyBytes, &len);
    if (keyLen != nullptr) *keyLen = len;
  }
  if (found && valStart != nullptr) {
    // `found` implies a delimiter that is not NULL. In "a = b" with "=" at index 2 the value
    // starts at 3 and is trimmed to "b", while the first 2 bytes give the key "a".
    const vusize valueAt = at + strlen(delim);
    // For "a=" nothing follows the delimiter: the value stays NULL with length 0 and the result is
    // still true.
    if (valueAt < bound) {
      vusize len = 0;
      *valStart = vuStrTrimBounds(inStart + valueAt, bound - valueAt, &len);
      if (valLen != nullptr) *valLen = len;
    }
  }
  return found;
}

/* --- Replacing -------------------------------------------------------------------- */

void vuStrByteReplace(char *text, char search, char replace) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    if (*text == search) *text = replace;
  }
}

alloc_chars vuStrReplace(trans_chars instr, trans_chars search, trans_chars replace) {
  vuClearError();
  if (instr == nullptr || search == nullptr) return nullptr;
  const std::string_view in(instr), what(search);
  // A NULL replacement acts like "", so the matches are simply removed.
  const std::string_view with(replace == nullptr ? "" : replace);
  // An empty search text would match again and again at the same position, and the loop below
  // would never advance.
  if (what.empty()) return dupView(in);

  String *out = newRecord(std::max<vusize>(in.size(), 1));
  vusize from = 0;
  for (vusize at = in.find(what); at != std::string_view::npos; at = in.find(what, from)) {
    appendBytes(out, in.data() + from, at - from);
    appendBytes(out, with.data(), with.size());
    // The search goes on behind the match in the input, so matches do not overlap and the inserted
    // text is not searched: "aaa" with "aa" replaced by "b" gives "ba".
    from = at + what.size();
  }
  appendBytes(out, in.data() + from, in.size() - from);
  // The pointer has to be read before the record goes; from then on the buffer belongs to the
  // caller.
  char *text = out->start;
  vuStringFree(out, true);
  return text;
}

/* --- Case ----------------------------------------------------------------------------- */

char vuAsciiCharToLower(char c) { return asciiLower(c); }
char vuAsciiCharToUpper(char c) { return asciiUpper(c); }

alloc_chars vuAsciiToLower(trans_chars text) { return vuAsciiNToLower(text, 0); }
alloc_chars vuAsciiToUpper(trans_chars text) { return vuAsciiNToUpper(text, 0); }

alloc_chars vuAsciiNToLower(trans_chars text, vusize len) {
  if (text == nullptr) return nullptr;
  // A length of 0 selects the whole text; otherwise at most `len` bytes are copied and the result
  // is cut there.
  char *copy = len == 0 ? dupOrAbort(text) : vuStrNDup(text, len);
  for (char *p = copy; *p != '\0'; ++p) *p = asciiLower(*p);
  return copy;
}

alloc_chars vuAsciiNToUpper(trans_chars text, vusize len) {
  if (text == nullptr) return nullptr;
  char *copy = len == 0 ? dupOrAbort(text) : vuStrNDup(text, len);
  for (char *p = copy; *p != '\0'; ++p) *p = asciiUpper(*p);
  return copy;
}

alloc_chars vuUtf8ToLower(trans_chars text) { return utf8SwitchCase(text, false); }
alloc_chars vuUtf8ToUpper(trans_chars text) { return utf8SwitchCase(text, true); }

/* --- Numbers and booleans ------------------------------------------------------------- */

int32_t vuStrParseInt64(trans_chars str, perm_chars *endptr, uint32_t base, int64_t *num) {
  // Returns before anything is written, so on a NULL text `*num` keeps its old value.
  if (str == nullptr || num == nullptr) return VXEC_PARAMETER_NOT_SET;
  return parseInteger(str, endptr, 63, base, num);
}

int32_t vuStrParseLong(trans_chars str, perm_chars *endptr, uint32_t base, long *num) {
  if (str == nullptr || num == nullptr) return VXEC_PARAMETER_NOT_SET;
  int64_t value = 0;
  const int32_t rc = parseInteger(str, endptr, 63, base, &value);
  *num = static_cast<long>(value);
  return rc;
}

int32_t vuStrParseInt(trans_chars str, perm_chars *endptr, uint32_t base, int32_t *num) {
  if (str == nullptr || num == nullptr) return VXEC_PARAMETER_NOT_SET;
  int64_t value = 0;
  // 31 value bits keep the result between -2147483648 and 2147483647, so the cast below loses
  // nothing. On overflow `*num` still gets the digits that fitted.
  const int32_t rc = parseInteger(str, endptr, 31, base, &value);
  *num = static_cast<int32_t>(value);
  return rc;
}

// The cutoff is (2^63 - 1) / 10; vuStrToInt passes (2^31 - 1) / 10 in the same way.
int64_t vuStrToInt64(trans_chars str) { return quickDecimal(str, 922337203685477580ULL); }
long vuStrToLong(trans_chars str) { return static_cast<long>(quickDecimal(str, 922337203685477580ULL)); }
int32_t vuStrToInt(trans_chars str) { return static_cast<int32_t>(quickDecimal(str, 214748364ULL)); }

bool vuIsInt64(trans_chars str) {
  if (str == nullptr) return false;
  const char *end = nullptr;
  int64_t value = 0;
  // `end != str` turns down texts without a number, such as "" or "abc", for which the parser
  // reports success. Leading blanks pass but trailing ones do not: " 12" is true, "12 " is false.
  return parseInteger(str, &end, 63, 10, &value) == VXEC_OK && end != str && *end == '\0';
}

int32_t vuStrParseBool(trans_chars str, perm_chars *endptr, bool *out) {
  if (str == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  // Set at once so that a refused text leaves the end at its start; `*out` is not written in that
  // case.
  if (endptr != nullptr) *endptr = str;
  const char *p = str;
  while (isParseBlank(static_cast<unsigned char>(*p))) ++p;
  if (*p == '\0') return VXEC_INVALID_PARAMETER;

  const std::string_view rest(p);
  bool value = false;
  // Only the beginning has to match: "falsehood" is read as false with the end at "hood". Callers
  // that need the whole text must check the end, as vuIsBool does.
  if (rest.size() >= 5 && asciiCaseEqual(rest.substr(0, 5), "false")) {
    p += 5;
  } else if (rest.size() >= 4 && asciiCaseEqual(rest.substr(0, 4), "true")) {
    value = true;
    p += 4;
  } else if (*p == '0' || *p == '1') {
    while (*p == '0') ++p;
    // Any number of zeros may come first: "000" is false, "001" is true. Reading stops after the
    // first 1, so "12" is true with the end at "2".
    if (*p == '1') {
      value = true;
      ++p;
    }
  } else {
    return VXEC_INVALID_PARAMETER;
  }

  const char *end = p;
  while (isParseBlank(static_cast<unsigned char>(*p))) ++p;
  // Trailing blanks count as read only when nothing follows them. "true  " ends at the terminator,
  // while "true x" ends right behind "true".
  if (*p == '\0') end = p;
  if (endptr != nullptr) *endptr = end;
  *out = value;
  return VXEC_OK;
}

bool vuIsBool(trans_chars str, bool *val) {
  const char *end = nullptr;
  bool value = false;
  // `*val` is written only on success, so a caller can preset a default and ignore the return
  // value.
  if (str == nullptr || vuStrParseBool(str, &end, &value) != VXEC_OK || *end != '\0') return false;
  if (val != nullptr) *val = value;
  return true;
}
