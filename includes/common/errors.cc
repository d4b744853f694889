/*
 * Lookups of result-code texts and duration classes. The fixed lists of
 * errors_tables.h become hash maps on first use: one pair (messages,
 * descriptions) per language, built when that language is first asked for,
 * and one map of duration classes. Each is a function-local static, so the
 * compiler's one-time initialisation builds it exactly once even when several
 * threads arrive together, and later lookups only read it without a lock.
 * The maps are never destroyed, so a thread that asks during process exit
 * still finds them; the texts they point at are static literals.
 */

#include "errors.h"

#include <cstring>
#include <unordered_map>
#include <utility>

#include "errors_tables.h"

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

}  // namespace

extern "C" {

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

errorDuration getErrorCodeDuration(int32_t code) {
  static const Immortal<DurationMap> durations(buildDurations());
  const auto it = durations.value.find(code);
  return it == durations.value.end() ? ED_NULL : it->second;
}

}  // extern "C"
