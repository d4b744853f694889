/*
 * Prints the result-code table as JSON on standard output: one object per
 * code of vxec.h, in code order, with its name, number, duration class, and
 * its message and description in every language (null where a code has no
 * description). The page scripts' table of names and texts is generated
 * from this output, so both sides show the same texts for the same numbers.
 *
 *   vxerrors_json > errors.json
 */

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "errors.h"

namespace {

struct Language {
  const char *key;
  const char *(*message)(int32_t);
  const char *(*description)(int32_t);
};

constexpr Language kLanguages[] = {
    {"en", errorMsg_en, errorDesc_en},
    {"de", errorMsg_de, errorDesc_de},
    {"fr", errorMsg_fr, errorDesc_fr},
    {"cn", errorMsg_cn, errorDesc_cn},
};

// A JSON string literal of UTF-8 text, or null.
std::string quoted(const char *text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (const unsigned char ch : std::string_view(text)) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
          out += escaped;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

const char *durationName(errorDuration duration) {
  switch (duration) {
    case ED_NONE: return "ED_NONE";
    case ED_TEMP: return "ED_TEMP";
    case ED_PERM: return "ED_PERM";
    case ED_NULL: break;
  }
  return "ED_NULL";
}

std::string textsOf(int32_t code, bool description) {
  std::string out = "{";
  for (const auto &language : kLanguages) {
    if (out.size() > 1) out += ", ";
    out += quoted(language.key) + ": ";
    out += quoted(description ? language.description(code) : language.message(code));
  }
  return out + "}";
}

void printCode(const char *name, int32_t code, bool first) {
  std::printf("%s\n  {\"code\": %d, \"name\": %s, \"duration\": \"%s\",\n", first ? "" : ",",
              static_cast<int>(code), quoted(name).c_str(), durationName(getErrorCodeDuration(code)));
  std::printf("   \"message\": %s,\n", textsOf(code, false).c_str());
  const std::string description =
      errorDesc_en(code) == nullptr ? std::string("null") : textsOf(code, true);
  std::printf("   \"description\": %s}", description.c_str());
}

}  // namespace

int main() {
  bool first = true;
  std::printf("[");
#define VXEC_PRINT_ITEM_(name, number) \
  printCode(#name, number, first);     \
  first = false;
  VXEC_CODE_LIST(VXEC_PRINT_ITEM_)
#undef VXEC_PRINT_ITEM_
  std::printf("\n]\n");
  return std::ferror(stdout) ? 1 : 0;
}
