/*
 * The fixed lists behind errors.h, one source file per language
 * (errors_en.cc, errors_de.cc, errors_fr.cc, errors_cn.cc) and one for the
 * duration classes (errors_duration.cc). Each list is keyed by the VXEC_
 * names and is the single place where its texts are written; errors.cc
 * builds the lookups from them and the JSON generator in tools/ prints them
 * for the page scripts. Only this library and its tools include this header.
 */
#ifndef VX_COMMON_ERRORS_TABLES_H
#define VX_COMMON_ERRORS_TABLES_H

#include <cstdint>
#include <span>

#include "errors.h"

namespace vxerrors {

// One row of a text list; the text is a static UTF-8 literal.
struct CodeText {
  int32_t code;
  const char *text;
};

// The message list and the description list of one language.
struct LanguageLists {
  std::span<const CodeText> messages;
  std::span<const CodeText> descriptions;
};

struct CodeDuration {
  int32_t code;
  errorDuration duration;
};

LanguageLists englishLists();
LanguageLists germanLists();
LanguageLists frenchLists();
LanguageLists chineseLists();

// The classes of every code that has one (ED_NULL codes are left out).
std::span<const CodeDuration> durationList();

}  // namespace vxerrors

#endif
