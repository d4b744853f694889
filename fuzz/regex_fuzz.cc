/*
 * Regular expressions. Input: two flag bytes (any of the vuRegexFlag bits),
 * then pattern, subject and replacement separated by NUL bytes. Every search
 * and replacement must come back (the run's time-out catches one that does
 * not), and a whole-text match must also be found by a search.
 */
#include <stdlib.h>

#include <string>

#include "fuzz_input.h"
#include "vu_list.h"
#include "vu_regex.h"

namespace {

struct RegexDeleter {
  void operator()(vuRegex re) const { vuRegexFree(re); }
};

constexpr uint32_t kAllFlags = VUREGEX_UNIX_LINES | VUREGEX_CASE_INSENSITIVE | VUREGEX_COMMENTS |
                               VUREGEX_MULTILINE | VUREGEX_LITERAL | VUREGEX_DOTALL | VUREGEX_CANON_EQ |
                               VUREGEX_UWORD | VUREGEX_ERROR_ON_UNKNOWN_ESCAPES;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint32_t flags = (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8) & kAllFlags;
  const std::vector<std::string> parts = fuzz::fields(data + 2, size - 2, 3);
  int32_t code = 0;
  std::unique_ptr<struct regex, RegexDeleter> re(vuRegexNew(parts[0].c_str(), flags, &code));
  if (re == nullptr) {
    FUZZ_CHECK(code == 77 || code == 64, "compile failed with " + std::to_string(code));
    return 0;
  }
  const char *subject = parts[1].c_str();
  const bool matched = vuRegexMatch(re.get(), subject, &code);
  const int32_t matchCode = code;
  const bool found = vuRegexFind(re.get(), subject, &code);
  if (matchCode == 0 && code == 0 && matched) FUZZ_CHECK(found, "matches whole but is not found");
  vuListFree(vuRegexMatchGroups(re.get(), subject, &code));
  vuList groups = vuRegexFindGroups(re.get(), subject, &code);
  if (groups != nullptr) {
    (void)fuzz::texts(groups);
    vuListFree(groups);
  }
  free(vuRegexReplace(re.get(), subject, parts[2].c_str(), &code));
  return 0;
}
