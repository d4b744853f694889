/*
 * Unicode conversion, case mapping and normalisation on ICU. Every pass that
 * produces text asks ICU for the size first, then converts into memory of
 * exactly that size plus a terminator.
 */
#include "vu_unicode.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/ucnv.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "vu_log.h"
#include "vu_memory.h"
#include "vu_time.h"

namespace {

/* ICU gets this locale name for case mapping: it names no language, so the
 * Turkish, Lithuanian, Greek and Dutch special cases never apply. */
constexpr const char *kCaseLocale = "utf8";

// Lets a unique_ptr close the converter on each return path; ICU objects must go back through
// their own close function, not delete.
struct ConverterClose {
  void operator()(UConverter *conv) const { ucnv_close(conv); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterClose>;

struct CaseMapClose {
  void operator()(UCaseMap *map) const { ucasemap_close(map); }
};

using vu::FreeDeleter;
using UniPtr = std::unique_ptr<char16_t, FreeDeleter>;

// The result is never null, since a failed open ends the process; callers use it without a check.
ConverterPtr openConverter() {
  UErrorCode err = U_ZERO_ERROR;
  UConverter *conv = ucnv_open("utf8", &err);
  if (U_FAILURE(err) || conv == nullptr) vuAbortf("error in ucnv_open error=%s\n", u_errorName(err));
  return ConverterPtr(conv);
}

// The extra unit is for the terminator. The count is widened before the addition, so the sum is
// not formed in int32_t.
char16_t *newUnits(int32_t count) {
  return static_cast<char16_t *>(vuMallocSize(static_cast<vusize>(count) + 1, sizeof(char16_t)));
}

/* A case mapping that may need a second, larger target. `map(dest, cap,
 * &err)` gives the needed length in elements of T. */
template <class T, class Map>
T *mapWithRetry(int32_t firstCapacity, const char *what, Map map) {
  // The first capacity is a guess that the mapped text is no longer than the source. Upper-casing
  // "straße" in UTF-16 breaks it: 6 units give a capacity of 7, but "STRASSE" needs 7 units plus a
  // terminator, so the second round allocates 8.
  int32_t capacity = firstCapacity;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto *dest = static_cast<T *>(vuMallocSize(static_cast<vusize>(capacity), sizeof(T)));
    UErrorCode err = U_ZERO_ERROR;
    const int32_t needed = map(dest, capacity, &err);
    // An exact fill is only a warning to ICU and passes U_FAILURE, so it has to be named here to
    // get a retry with room for the terminator.
    if ((err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING) && attempt == 0) {
      VU_LOG(VU_LOG_VERB, "size mismatch in %s needed: %ld", what, static_cast<long>(needed));
      free(dest);
      capacity = needed + 1;
      continue;
    }
    // The length test also catches an exact fill in the second round. It guarantees needed <
    // capacity, which the write of the terminator below relies on.
    if (U_FAILURE(err) || needed >= capacity) {
      if constexpr (sizeof(T) == 1) {
        vuSetError("error in %s error=%s\n", what, u_errorName(err));
      } else {
        vuSetError("error in %s=%ld error=%s", what, static_cast<long>(needed), u_errorName(err));
      }
      free(dest);
      return nullptr;
    }
    dest[needed] = 0;
    return dest;
  }
  return nullptr;
}

/* The unit count of the first bytelen / 2 units, leaving out a last zero
 * unit; -1 means up to the terminator. */
int32_t unitCount(const char16_t *text, int32_t bytelen) {
  if (bytelen < 0) return -1;
  // An odd last byte is dropped, so 7 bytes are 3 units. For "abc" with its terminator, 8 bytes
  // are 4 units and the zero check leaves 3; only one trailing zero is removed.
  int32_t units = bytelen / 2;
  if (units > 0 && text[units - 1] == 0) --units;
  return units;
}

}  // namespace

alloc_uni convToUni(UConverter *conv, trans_chars text, int32_t inlen) {
  if (conv == nullptr || text == nullptr) return nullptr;
  UErrorCode err = U_ZERO_ERROR;
  // With no target, ICU only counts the units and reports an overflow that is expected here. "aß"
  // is 3 bytes and 2 units, so 3 units get allocated.
  const int32_t needed = ucnv_toUChars(conv, nullptr, 0, text, inlen, &err);
  // ICU functions return at once when they are handed a failure code, so without this reset the
  // converting call would do nothing. A genuine error shows up again in that call and is tested
  // there.
  err = U_ZERO_ERROR;
  char16_t *dest = newUnits(needed);
  ucnv_toUChars(conv, dest, needed + 1, text, inlen, &err);
  if (U_FAILURE(err)) {
    vuSetError("error in ucnv_toUChars error=%s\n", u_errorName(err));
    free(dest);
    return nullptr;
  }
  return dest;
}

alloc_chars convToStr(UConverter *conv, trans_uni text, int32_t bytelen) {
  if (conv == nullptr || text == nullptr) return nullptr;
  // The length arrives in bytes, but ICU counts units here; -1 is passed on and makes it stop at
  // the zero unit.
  const int32_t units = unitCount(text, bytelen);
  UErrorCode err = U_ZERO_ERROR;
  const int32_t needed = ucnv_fromUChars(conv, nullptr, 0, text, units, &err);
  err = U_ZERO_ERROR;
  auto *dest = static_cast<char *>(vuMallocSize(static_cast<vusize>(needed) + 1, 1));
  ucnv_fromUChars(conv, dest, needed + 1, text, units, &err);
  if (U_FAILURE(err)) {
    vuSetError("error in ucnv_fromUChars error=%s", u_errorName(err));
    free(dest);
    return nullptr;
  }
  return dest;
}

// release gives up ownership, so the converter stays open after the return.
UConverter *getConverter(void) { return openConverter().release(); }

alloc_uni vuStrToUtf16(trans_chars text) { return vuStrNToUtf16(text, -1); }

alloc_uni vuStrNToUtf16(trans_chars text, int32_t bytelen) {
  if (text == nullptr) return nullptr;
  // The temporary converter lives until the end of the full expression, so it is closed only after
  // the conversion has finished. Any negative length becomes -1, the one negative value ICU
  // accepts.
  return convToUni(openConverter().get(), text, bytelen < 0 ? -1 : bytelen);
}

alloc_chars vuStrFromUtf16(trans_uni text) { return vuStrFromNUtf16(text, -1); }

alloc_chars vuStrFromNUtf16(trans_uni text, int32_t bytelen) {
  if (text == nullptr) return nullptr;
  return convToStr(openConverter().get(), text, bytelen);
}

alloc_uni charToUni(trans_chars text) { return vuStrToUtf16(text); }
alloc_chars uniToChar(trans_uni text) { return vuStrFromUtf16(text); }

// Decomposes: "é" as U+00E9, 2 bytes, becomes "e" followed by U+0301, 3 bytes. vuStrFromNfd
// composes it again.
alloc_chars vuStrToNfd(trans_chars text) { return vuUtf8CaseNormalize(text, VU_NORM_NFD, VU_CASE_NONE); }
alloc_chars vuStrFromNfd(trans_chars text) { return vuUtf8CaseNormalize(text, VU_NORM_NFC, VU_CASE_NONE); }

alloc_chars utf8SwitchCase(trans_chars text, bool isUpper) {
  // Clearing first means that a NULL result for NULL text comes without an error, while a NULL
  // after a failure has one.
  vuClearError();
  if (text == nullptr) return nullptr;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapClose> caseMap(ucasemap_open(kCaseLocale, 0, &err));
  if (U_FAILURE(err)) {
    vuSetError("error in ucasemap_open error=%s\n", u_errorName(err));
    return nullptr;
  }
  const auto length = static_cast<int32_t>(strlen(text));
  const char *what = isUpper ? "ucasemap_utf8ToUpper" : "ucasemap_utf8ToLower";
  return mapWithRetry<char>(length + 1, what, [&](char *dest, int32_t cap, UErrorCode *e) {
    return isUpper ? ucasemap_utf8ToUpper(caseMap.get(), dest, cap, text, length, e)
                   : ucasemap_utf8ToLower(caseMap.get(), dest, cap, text, length, e);
  });
}

// Leaves the last error uncleared, unlike utf8SwitchCase; vuUtf8CaseNormalize has already cleared
// it when it calls this.
alloc_uni uniSwitchCase(trans_uni text, bool isUpper) {
  if (text == nullptr) return nullptr;
  const int32_t length = u_strlen(text);
  const char *what = isUpper ? "u_strToUpper" : "u_strToLower";
  return mapWithRetry<char16_t>(length + 1, what, [&](char16_t *dest, int32_t cap, UErrorCode *e) {
    return isUpper ? u_strToUpper(dest, cap, text, length, kCaseLocale, e)
                   : u_strToLower(dest, cap, text, length, kCaseLocale, e);
  });
}

alloc_chars vuUtf8CaseNormalize(trans_chars text, int32_t normMode, int32_t caseMode) {
  vuClearError();
  if (text == nullptr) return nullptr;
  // One converter serves both ends, UTF-8 to UTF-16 here and back in the last line. The steps
  // between work on UTF-16 units, and each replaces units with a new buffer.
  ConverterPtr conv = openConverter();
  UniPtr units(convToUni(conv.get(), text, -1));
  if (units == nullptr) return nullptr;

  if (normMode != VU_NORM_NONE) {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2 *norm = nullptr;
    if (normMode == VU_NORM_NFC) {
      norm = unorm2_getNFCInstance(&err);
    } else if (normMode == VU_NORM_NFD) {
      norm = unorm2_getNFDInstance(&err);
    } else {
      vuSetError("invalid normMode");
      return nullptr;
    }
    if (norm == nullptr || U_FAILURE(err)) {
      if (U_FAILURE(err)) {
        vuSetError("error in unorm2_getInstance error=%s\n", u_errorName(err));
      } else {
        vuSetError("invalid normMode");
      }
      return nullptr;
    }
    // A measuring pass with no target, so an overflow code is the normal outcome and only other
    // failures end the call.
    const int32_t needed = unorm2_normalize(norm, units.get(), -1, nullptr, 0, &err);
    if (U_FAILURE(err) && err != U_BUFFER_OVERFLOW_ERROR) {
      vuSetError("error in unorm2_normalize error=%s\n", u_errorName(err));
      return nullptr;
    }
    err = U_ZERO_ERROR;
    UniPtr normalised(newUnits(needed));
    unorm2_normalize(norm, units.get(), -1, normalised.get(), needed + 1, &err);
    if (U_FAILURE(err)) {
      vuSetError("error in unorm2_normalize error=%s\n", u_errorName(err));
      return nullptr;
    }
    // ICU needs separate source and target buffers, so the old text is kept until now; the move
    // frees it.
    units = std::move(normalised);
  }

  if (caseMode != VU_CASE_NONE) {
    UniPtr mapped;
    if (caseMode == VU_CASE_LOWER || caseMode == VU_CASE_UPPER) {
      mapped.reset(uniSwitchCase(units.get(), caseMode == VU_CASE_UPPER));
    }
    // An unknown mode leaves mapped null just as a failed mapping does, so one check covers both
    // and they share one message.
    if (mapped == nullptr) {
      vuSetError("casemode was invalid or failed");
      return nullptr;
    }
    units = std::move(mapped);
  }
  return convToStr(conv.get(), units.get(), -1);
}

/* --- UTF-8 read byte by byte, and the normal forms of names ------------------------------------ */

bool vu::isAscii(std::string_view text) {
  for (const char c : text) {
    // The cast matters where char is signed: byte 0xC3 would be negative there and pass for ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The lead byte fixes the sequence length and gives the top bits, and each following byte adds
// six. E2 82 AC gives 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC, and
// returns 3. On a 0 return *cp is left unchanged.
size_t vu::utf8At(std::string_view text, size_t at, uint32_t *cp) {
  const auto c = static_cast<unsigned char>(text[at]);
  size_t extra = 0;
  uint32_t value = 0;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    value = c & 0x07;
  } else {
    // Takes bytes 80 to BF, which can only continue a sequence, C0 and C1, which could only start
    // overlong forms, and F5 and above, which lie beyond U+10FFFF.
    return 0;
  }
  // at + extra is the index of the last byte needed, so equality with the size already means a cut
  // sequence. The check must come before the loop that reads those bytes.
  if (at + extra >= text.size()) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const auto d = static_cast<unsigned char>(text[at + k]);
    if ((d & 0xC0) != 0x80) return 0;
    value = (value << 6) | (d & 0x3F);
  }
  // These cases have valid lead and continuation bytes but a forbidden value: E0 80 80 decodes to
  // 0, ED A0 80 to the surrogate D800, and F4 90 80 80 to 110000.
  if ((extra == 2 && value < 0x800) || (extra == 3 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *cp = value;
  return extra + 1;
}

bool vu::wellFormedUtf8(std::string_view text) {
  uint32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8At(text, i, &cp);
    // Besides reporting the bad byte, this keeps the loop from standing still on a length of 0.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

namespace {

std::optional<std::string> normalForm(std::string_view text, int32_t mode) {
  if (vu::isAscii(text)) return std::string(text);
  // A string_view need not end in a zero byte, so the text is copied into a string first; that
  // temporary outlives the call. An empty optional keeps failure distinct from an empty result.
  std::unique_ptr<char, FreeDeleter> form(vuUtf8CaseNormalize(std::string(text).c_str(), mode, VU_CASE_NONE));
  if (form == nullptr) return std::nullopt;
  return std::string(form.get());
}

}  // namespace

std::optional<std::string> vu::nfcOf(std::string_view text) { return normalForm(text, VU_NORM_NFC); }
std::optional<std::string> vu::nfdOf(std::string_view text) { return normalForm(text, VU_NORM_NFD); }
