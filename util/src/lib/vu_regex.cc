/*
 * Regular expressions on ICU's C interface. Texts are converted to UTF-16 per
 * call; ICU reads the subject in place, so the converted text lives until the
 * matcher is done with it and the matcher is then pointed at an empty text.
 */
#include "vu_regex.h"

#include <stdlib.h>

#include <memory>
#include <type_traits>

#include <unicode/uregex.h>
#include <unicode/utypes.h>

#include "vu_handle.h"
#include "vu_list.h"
#include "vu_memory.h"
#include "vu_thread.h"
#include "vu_type.h"
#include "vu_unicode.h"

/* Each flag is ICU's own value and goes to ICU unchanged. */
constexpr bool sameFlag(uint32_t ours, URegexpFlag icu) { return ours == static_cast<uint32_t>(icu); }
static_assert(sameFlag(VUREGEX_UNIX_LINES, UREGEX_UNIX_LINES) &&
              sameFlag(VUREGEX_CASE_INSENSITIVE, UREGEX_CASE_INSENSITIVE) &&
              sameFlag(VUREGEX_COMMENTS, UREGEX_COMMENTS) && sameFlag(VUREGEX_MULTILINE, UREGEX_MULTILINE) &&
              sameFlag(VUREGEX_LITERAL, UREGEX_LITERAL) && sameFlag(VUREGEX_DOTALL, UREGEX_DOTALL) &&
              sameFlag(VUREGEX_CANON_EQ, UREGEX_CANON_EQ) && sameFlag(VUREGEX_UWORD, UREGEX_UWORD) &&
              sameFlag(VUREGEX_ERROR_ON_UNKNOWN_ESCAPES, UREGEX_ERROR_ON_UNKNOWN_ESCAPES));

struct regex {
  vu_uint type;           /* VU_TYPE_REGEX */
  vuMutex mux;            /* held for the whole of every search or replacement */
  URegularExpression *ex; /* the compiled pattern with its matcher state */
};

static_assert(std::is_standard_layout_v<regex>, "the type word must lead the record");

namespace {

using vu::FreeDeleter;
using Units = std::unique_ptr<char16_t[], FreeDeleter>;

void setCode(int32_t *code, int32_t value) {
  if (code != nullptr) *code = value;
}

regex *regexGet(vuRegex handle, int32_t *code) { return vu::handleGet<regex>(handle, VU_TYPE_REGEX, code); }

/* UTF-16 of a text, or nullptr with the last error. */
Units toUnits(const char *text) {
  Units units(charToUni(text));
  if (units == nullptr) vuSetError("Failed to get unicode from input. Invalid UTF8?");
  return units;
}

/* Sets the subject for the time of one search or replacement. */
class Subject {
 public:
  Subject(URegularExpression *ex, const char16_t *text, UErrorCode *err) : ex_(ex) {
    uregex_setText(ex_, text, -1, err);
  }
  ~Subject() {
    UErrorCode err = U_ZERO_ERROR;
    uregex_setText(ex_, u"", 0, &err);
  }
  Subject(const Subject &) = delete;
  Subject &operator=(const Subject &) = delete;

 private:
  URegularExpression *ex_;
};

/* Appends the texts of groups 0 to n of the last match; 0 or 99. */
int32_t appendGroups(URegularExpression *ex, vuList matches) {
  UErrorCode err = U_ZERO_ERROR;
  const int32_t count = uregex_groupCount(ex, &err);
  if (U_FAILURE(err)) {
    vuSetError("error in uregex_groupCount error=%s", u_errorName(err));
    return VXEC_GENERAL;
  }
  for (int32_t i = 0; i <= count; ++i) {
    err = U_ZERO_ERROR;
    const int32_t len = uregex_group(ex, i, nullptr, 0, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) err = U_ZERO_ERROR;
    Units group(static_cast<char16_t *>(vuMallocSize(static_cast<vusize>(len) + 1, sizeof(char16_t))));
    if (U_SUCCESS(err) && len > 0) uregex_group(ex, i, group.get(), len + 1, &err);
    if (U_FAILURE(err)) {
      vuSetError("error in uregex_group error=%s", u_errorName(err));
      return VXEC_GENERAL;
    }
    char *text = len > 0 ? uniToChar(group.get()) : nullptr;
    vuListAppendPtr(matches, text != nullptr ? text : static_cast<char *>(vuMallocSize(1, 1)));
  }
  return VXEC_OK;
}

vuList searchGroups(vuRegex handle, const char *text, bool fully, int32_t *code) {
  vuClearError();
  vuList matches = vuListNew(vuTypePtrFree());
  if (vuRegexSearch(handle, text, fully, matches, code) && vuListSize(matches, nullptr) > 0) return matches;
  vuListFree(matches);
  return nullptr;
}

}  // namespace

vuRegex vuRegexNew(const char *pattern, vuRegexFlag flags, int32_t *code) {
  vuClearError();
  if (pattern == nullptr || *pattern == '\0') {
    setCode(code, pattern == nullptr ? VXEC_PARAMETER_NOT_SET : VXEC_INVALID_PARAMETER);
    return nullptr;
  }
  Units units = toUnits(pattern);
  if (units == nullptr) {
    setCode(code, VXEC_INVALID_PARAMETER);
    return nullptr;
  }
  UErrorCode err = U_ZERO_ERROR;
  URegularExpression *ex = uregex_open(units.get(), -1, flags, nullptr, &err);
  if (U_FAILURE(err)) {
    if (ex != nullptr) uregex_close(ex);
    vuSetError("Syntax error in regex? error=%s", u_errorName(err));
    setCode(code, VXEC_INVALID_PARAMETER);
    return nullptr;
  }
  auto rec = std::make_unique<regex>();
  rec->type = VU_TYPE_REGEX;
  rec->mux = vuMutexInit();
  rec->ex = ex;
  setCode(code, VXEC_OK);
  return rec.release();
}

vuRegex vuRegexFree(vuRegex handle) {
  vuClearError();
  regex *rec = regexGet(handle, nullptr);
  if (rec == nullptr) return nullptr;
  std::unique_ptr<regex> owned(rec);
  uregex_close(rec->ex);
  vuMutexFree(rec->mux);
  rec->type = 0;
  return nullptr;
}

bool vuRegexSearch(vuRegex handle, const char *text, bool fully, vuList matches, int32_t *code) {
  int32_t rc = VXEC_PARAMETER_NOT_SET;
  regex *rec = text != nullptr ? regexGet(handle, &rc) : nullptr;
  setCode(code, rc);
  if (rec == nullptr) return false;

  vu::MutexLock lock(rec->mux);
  Units units = toUnits(text);
  if (units == nullptr) {
    setCode(code, VXEC_INVALID_PARAMETER);
    return false;
  }
  UErrorCode err = U_ZERO_ERROR;
  Subject subject(rec->ex, units.get(), &err);
  const bool matched = U_SUCCESS(err) && (fully ? uregex_matches64(rec->ex, 0, &err) : uregex_find64(rec->ex, 0, &err));
  if (U_FAILURE(err)) {
    vuSetError("error in uregex_matches64 error=%s", u_errorName(err));
    setCode(code, VXEC_GENERAL);
    return false;
  }
  if (matched && matches != nullptr) {
    rc = appendGroups(rec->ex, matches);
    if (rc != VXEC_OK) {
      setCode(code, rc);
      return false;
    }
  }
  return matched;
}

bool vuRegexMatch(vuRegex handle, const char *text, int32_t *code) {
  vuClearError();
  return vuRegexSearch(handle, text, true, nullptr, code);
}

bool vuRegexFind(vuRegex handle, const char *text, int32_t *code) {
  vuClearError();
  return vuRegexSearch(handle, text, false, nullptr, code);
}

vuList vuRegexMatchGroups(vuRegex handle, const char *text, int32_t *code) {
  return searchGroups(handle, text, true, code);
}

vuList vuRegexFindGroups(vuRegex handle, const char *text, int32_t *code) {
  return searchGroups(handle, text, false, code);
}

char *vuRegexReplace(vuRegex handle, const char *original, const char *replacement, int32_t *code) {
  vuClearError();
  if (handle == nullptr || original == nullptr || replacement == nullptr) {
    setCode(code, VXEC_PARAMETER_NOT_SET);
    return nullptr;
  }
  if (*original == '\0') {
    setCode(code, VXEC_OK);
    return static_cast<char *>(vuMallocSize(1, 1));
  }
  int32_t rc = VXEC_OK;
  regex *rec = regexGet(handle, &rc);
  setCode(code, rc);
  if (rec == nullptr) return nullptr;

  vu::MutexLock lock(rec->mux);
  Units subjectUnits = toUnits(original);
  Units replacementUnits = subjectUnits != nullptr ? toUnits(replacement) : nullptr;
  if (replacementUnits == nullptr) {
    setCode(code, VXEC_INVALID_PARAMETER);
    return nullptr;
  }
  UErrorCode err = U_ZERO_ERROR;
  Subject subject(rec->ex, subjectUnits.get(), &err);
  int32_t len = 0;
  if (U_SUCCESS(err)) {
    len = uregex_replaceAll(rec->ex, replacementUnits.get(), -1, nullptr, 0, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING) err = U_ZERO_ERROR;
  }
  Units result(static_cast<char16_t *>(vuMallocSize(static_cast<vusize>(len) + 1, sizeof(char16_t))));
  if (U_SUCCESS(err) && len > 0) uregex_replaceAll(rec->ex, replacementUnits.get(), -1, result.get(), len + 1, &err);
  if (U_FAILURE(err)) {
    vuSetError("error in uregex_replaceAll error=%s", u_errorName(err));
    setCode(code, VXEC_GENERAL);
    return nullptr;
  }
  if (len == 0) return static_cast<char *>(vuMallocSize(1, 1));
  char *text = uniToChar(result.get());
  if (text == nullptr) {
    setCode(code, VXEC_INVALID_PARAMETER);
    vuSetError("Failed to get unicode from input. Invalid UTF8?");
  }
  return text;
}
