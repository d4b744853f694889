/*
 * Lookups of result-code texts and duration classes. The fixed lists of
 * errors_tables.h become hash maps on first use: one pair (messages,
 * descriptions) per language, built when that language is first asked for,
 * and one map of duration classes. Each is a function-local static, so the
 * compiler's one-time initialisation builds it exactly once even when several
 * threads arrive together, and later lookups only read it without a lock.
 * The maps are never destroyed, so a thread that asks during process exit
 * still finds them; the texts they point at are static literals.
 *
 * errorResolv fills the placeholders natively with the utility library's JSON
 * reader and string replacement; the page scripts fill the same placeholders
 * from the JSON object that travels with an event.
 */

#include "errors.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors_tables.h"
#include "vu_json.h"
#include "vu_list.h"
#include "vu_string.h"

namespace {

// A value built once and never destroyed.
template <typename T>
union Immortal {
  template <typename... Args>
  explicit Immortal(Args &&...args) : value(std::forward<Args>(args)...) {}
  ~Immortal() {}
  T value;
};

using TextMap = std::unordered_map<int32_t, const char *>;

// Running out of memory here ends the process (noexcept), as any allocation
// failure does in this program.
TextMap toMap(std::span<const vxerrors::CodeText> list) noexcept {
  TextMap map;
  map.reserve(list.size());
  for (const auto &row : list) map.emplace(row.code, row.text);
  return map;
}

struct LanguageMaps {
  explicit LanguageMaps(vxerrors::LanguageLists lists)
      : messages(toMap(lists.messages)), descriptions(toMap(lists.descriptions)) {}
  TextMap messages;
  TextMap descriptions;
};

const LanguageMaps &english() {
  static const Immortal<LanguageMaps> maps(vxerrors::englishLists());
  return maps.value;
}
const LanguageMaps &german() {
  static const Immortal<LanguageMaps> maps(vxerrors::germanLists());
  return maps.value;
}
const LanguageMaps &french() {
  static const Immortal<LanguageMaps> maps(vxerrors::frenchLists());
  return maps.value;
}
const LanguageMaps &chinese() {
  static const Immortal<LanguageMaps> maps(vxerrors::chineseLists());
  return maps.value;
}

// Exact, case-sensitive locale words; everything else is English.
const LanguageMaps &forLocale(const char *locale) {
  if (locale != nullptr) {
    if (std::strcmp(locale, "cn") == 0) return chinese();
    if (std::strcmp(locale, "fr") == 0) return french();
    if (std::strcmp(locale, "de") == 0) return german();
  }
  return english();
}

const char *find(const TextMap &map, int32_t code) {
  const auto it = map.find(code);
  return it == map.end() ? nullptr : it->second;
}

using DurationMap = std::unordered_map<int32_t, errorDuration>;

DurationMap buildDurations() noexcept {
  DurationMap map;
  const auto list = vxerrors::durationList();
  map.reserve(list.size());
  for (const auto &row : list) map.emplace(row.code, row.duration);
  return map;
}

struct JsonFree {
  void operator()(std::remove_pointer_t<vuJson> *json) const { vuJsonFree(json); }
};
using JsonDoc = std::unique_ptr<std::remove_pointer_t<vuJson>, JsonFree>;

struct ListFree {
  void operator()(std::remove_pointer_t<vuList> *list) const { vuListFree(list); }
};
using KeyList = std::unique_ptr<std::remove_pointer_t<vuList>, ListFree>;

// One "<name>" token and what replaces it: the member's string, borrowed from
// the parsed document, or NULL (delete) for a value of another kind.
struct Replacement {
  std::string token;
  const char *value;
};

// The replacements of a parameter object, in the order of its members. Only
// text that opens with "{" is read; anything else, or text that is not JSON,
// gives none.
std::vector<Replacement> replacementsOf(const char *params, JsonDoc &doc) noexcept {
  std::vector<Replacement> replacements;
  if (params == nullptr || params[0] != '{') return replacements;
  int32_t status = VXEC_OK;
  doc.reset(vuJsonParse(params, &status));
  if (!doc) return replacements;
  const KeyList keys(vuJsonKeys(doc.get(), &status));
  if (!keys) return replacements;
  vuListElmt element = vuListHead(keys.get(), nullptr);
  for (void *item = vuListNextData(&element, nullptr); element != nullptr;
       item = vuListNextData(&element, nullptr)) {
    const auto *key = static_cast<const char *>(item);
    if (key == nullptr) continue;
    // A member whose value is not a string gives NULL here: its token is deleted.
    const char *value = vuJsonKeyStr(doc.get(), key, nullptr);
    replacements.push_back({std::string("<") + key + ">", value});
  }
  return replacements;
}

// A new copy of text with every replacement applied in turn; NULL for NULL.
char *filled(const char *text, const std::vector<Replacement> &replacements) noexcept {
  if (text == nullptr) return nullptr;
  char *result = vuStrDup(text);
  for (const auto &replacement : replacements) {
    char *next = vuStrReplace(result, replacement.token.c_str(), replacement.value);
    std::free(result);
    result = next;
  }
  return result;
}

}  // namespace

extern "C" {

const char *textLocaleOf(const char *language) {
  if (language == nullptr) return "en";
  // The system names Chinese "zh" (zh_CN, zh_TW, zh_HK, ...); the program
  // calls its Chinese "cn".
  if (strcmp(language, "zh") == 0) return "cn";
  for (const char *known : {"de", "fr", "cn"}) {
    if (strcmp(language, known) == 0) return known;
  }
  return "en";
}

const char *errorMsg(const char *locale, int32_t code) {
  return find(forLocale(locale).messages, code);
}

const char *errorDesc(const char *locale, int32_t code) {
  return find(forLocale(locale).descriptions, code);
}

const char *errorMsg_en(int32_t code) { return find(english().messages, code); }
const char *errorMsg_de(int32_t code) { return find(german().messages, code); }
const char *errorMsg_fr(int32_t code) { return find(french().messages, code); }
const char *errorMsg_cn(int32_t code) { return find(chinese().messages, code); }

const char *errorDesc_en(int32_t code) { return find(english().descriptions, code); }
const char *errorDesc_de(int32_t code) { return find(german().descriptions, code); }
const char *errorDesc_fr(int32_t code) { return find(french().descriptions, code); }
const char *errorDesc_cn(int32_t code) { return find(chinese().descriptions, code); }

void errorResolv(int32_t code, const char *locale, const char *params, char **message,
                 char **description) {
  if (code == VXEC_OK || (message == nullptr && description == nullptr)) return;
  JsonDoc doc;  // owns the texts the replacements borrow
  const auto replacements = replacementsOf(params, doc);
  // The caller's out-values are only written, never freed: they are NULL by
  // contract, and freeing a stray pointer would be worse than losing it.
  if (message != nullptr) {
    if (char *text = filled(errorMsg(locale, code), replacements)) *message = text;
  }
  if (description != nullptr) {
    if (char *text = filled(errorDesc(locale, code), replacements)) *description = text;
  }
}

errorDuration getErrorCodeDuration(int32_t code) {
  static const Immortal<DurationMap> durations(buildDurations());
  const auto it = durations.value.find(code);
  return it == durations.value.end() ? ED_NULL : it->second;
}

}  // extern "C"
