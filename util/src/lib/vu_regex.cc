/*
 * Regular expressions on ICU's C interface. Texts are converted to UTF-16 per
 * call; ICU reads the subject in place, so the converted text lives until the
 * matcher is done with it and the matcher is then pointed at an empty text.
 *
 * Every expression carries a time limit in ICU's match steps, so that a
 * pattern that backtracks without end (or never advances, as ICU does with a
 * lazily repeated anchor over an empty subject) fails with 49 instead of
 * holding its lock forever.
 *
 * Failures travel up as a Failure (code and reason); the exported functions
 * set the thread's last error once from it. Nothing here logs.
 */
#include "vu_regex.h"

#include <stdlib.h>

#include <memory>
#include <string>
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

/* What went wrong, decided where it is known; the exported function sets
 * the last error from it once. A code of 0 is success. */
struct Failure {
  int32_t code = VXEC_OK;
  std::string reason;
  explicit operator bool() const { return code != VXEC_OK; }
};

Failure fail(int32_t code, const char *what, UErrorCode err) {
  return {code, std::string(what) + u_errorName(err)};
}

/* 49 when ICU ran out of match steps, 99 for any other failure inside ICU. */
Failure icuFailure(const char *what, UErrorCode err) {
  return fail(err == U_REGEX_TIME_OUT ? VXEC_LIMIT_REACHED_OR_EXCEEDED : VXEC_GENERAL, what, err);
}

const char kNoUnicode[] = "Failed to get unicode from input. Invalid UTF8?";

/* Sets the code out-parameter and, for a failure with a reason, the thread's
 * last error. */
int32_t report(const Failure &f, int32_t *code) {
  if (code != nullptr) *code = f.code;
  if (f && !f.reason.empty()) vuSetError("%s", f.reason.c_str());
  return f.code;
}

regex *regexGet(vuRegex handle, int32_t *code) { return vu::handleGet<regex>(handle, VU_TYPE_REGEX, code); }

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

/* Appends the texts of groups 0 to n of the last match. */
Failure appendGroups(URegularExpression *ex, vuList matches) {
  UErrorCode err = U_ZERO_ERROR;
  const int32_t count = uregex_groupCount(ex, &err);
  if (U_FAILURE(err)) return icuFailure("error in uregex_groupCount error=", err);
  for (int32_t i = 0; i <= count; ++i) {
    err = U_ZERO_ERROR;
    const int32_t len = uregex_group(ex, i, nullptr, 0, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) err = U_ZERO_ERROR;
    Units group(static_cast<char16_t *>(vuMallocSize(static_cast<vusize>(len) + 1, sizeof(char16_t))));
    if (U_SUCCESS(err) && len > 0) uregex_group(ex, i, group.get(), len + 1, &err);
    if (U_FAILURE(err)) return icuFailure("error in uregex_group error=", err);
    char *text = len > 0 ? uniToChar(group.get()) : nullptr;
    vuListAppendPtr(matches, text != nullptr ? text : static_cast<char *>(vuMallocSize(1, 1)));
  }
  return {};
}

/* The search behind every exported matcher: *matched tells the outcome. */
Failure search(vuRegex handle, const char *text, bool fully, vuList matches, bool *matched) {
  *matched = false;
  int32_t rc = VXEC_PARAMETER_NOT_SET;
  regex *rec = text != nullptr ? regexGet(handle, &rc) : nullptr;
  if (rec == nullptr) return {rc, {}};

  vu::MutexLock lock(rec->mux);
  Units units(charToUni(text));
  if (units == nullptr) return {VXEC_INVALID_PARAMETER, kNoUnicode};
  UErrorCode err = U_ZERO_ERROR;
  Subject subject(rec->ex, units.get(), &err);
  const bool found = U_SUCCESS(err) && (fully ? uregex_matches64(rec->ex, 0, &err) : uregex_find64(rec->ex, 0, &err));
  if (U_FAILURE(err)) return icuFailure("error in uregex_matches64 error=", err);
  if (found && matches != nullptr) {
    if (Failure f = appendGroups(rec->ex, matches)) return f;
  }
  *matched = found;
  return {};
}

vuList searchGroups(vuRegex handle, const char *text, bool fully, int32_t *code) {
  vuClearError();
  vuList matches = vuListNew(vuTypePtrFree());
  bool matched = false;
  report(search(handle, text, fully, matches, &matched), code);
  if (matched && vuListSize(matches, nullptr) > 0) return matches;
  vuListFree(matches);
  return nullptr;
}

/* The replacement behind vuRegexReplace; *out is set on success. */
Failure replaceAll(regex *rec, const char *original, const char *replacement, char **out) {
  vu::MutexLock lock(rec->mux);
  Units subjectUnits(charToUni(original));
  Units replacementUnits(subjectUnits != nullptr ? charToUni(replacement) : nullptr);
  if (replacementUnits == nullptr) return {VXEC_INVALID_PARAMETER, kNoUnicode};
  UErrorCode err = U_ZERO_ERROR;
  Subject subject(rec->ex, subjectUnits.get(), &err);
  int32_t len = 0;
  if (U_SUCCESS(err)) {
    len = uregex_replaceAll(rec->ex, replacementUnits.get(), -1, nullptr, 0, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING) err = U_ZERO_ERROR;
  }
  Units result(static_cast<char16_t *>(vuMallocSize(static_cast<vusize>(len) + 1, sizeof(char16_t))));
  if (U_SUCCESS(err) && len > 0) uregex_replaceAll(rec->ex, replacementUnits.get(), -1, result.get(), len + 1, &err);
  if (U_FAILURE(err)) return icuFailure("error in uregex_replaceAll error=", err);
  if (len == 0) {
    *out = static_cast<char *>(vuMallocSize(1, 1));
    return {};
  }
  *out = uniToChar(result.get());
  if (*out == nullptr) return {VXEC_INVALID_PARAMETER, kNoUnicode};
  return {};
}

}  // namespace

vuRegex vuRegexNew(const char *pattern, vuRegexFlag flags, int32_t *code) {
  vuClearError();
  if (pattern == nullptr || *pattern == '\0') {
    report({pattern == nullptr ? VXEC_PARAMETER_NOT_SET : VXEC_INVALID_PARAMETER, {}}, code);
    return nullptr;
  }
  Units units(charToUni(pattern));
  if (units == nullptr) {
    report({VXEC_INVALID_PARAMETER, kNoUnicode}, code);
    return nullptr;
  }
  UErrorCode err = U_ZERO_ERROR;
  URegularExpression *ex = uregex_open(units.get(), -1, flags, nullptr, &err);
  if (U_SUCCESS(err)) uregex_setTimeLimit(ex, VU_REGEX_TIME_LIMIT, &err);
  if (U_FAILURE(err)) {
    if (ex != nullptr) uregex_close(ex);
    report(fail(VXEC_INVALID_PARAMETER, "Syntax error in regex? error=", err), code);
    return nullptr;
  }
  auto rec = std::make_unique<regex>();
  rec->type = VU_TYPE_REGEX;
  rec->mux = vuMutexInit();
  rec->ex = ex;
  report({}, code);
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
  bool matched = false;
  report(search(handle, text, fully, matches, &matched), code);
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
    report({VXEC_PARAMETER_NOT_SET, {}}, code);
    return nullptr;
  }
  if (*original == '\0') {
    report({}, code);
    return static_cast<char *>(vuMallocSize(1, 1));
  }
  int32_t rc = VXEC_OK;
  regex *rec = regexGet(handle, &rc);
  if (rec == nullptr) {
    report({rc, {}}, code);
    return nullptr;
  }
  char *out = nullptr;
  report(replaceAll(rec, original, replacement, &out), code);
  return out;
}
