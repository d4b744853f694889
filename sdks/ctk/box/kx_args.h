/*
 * How the exported functions read their text arguments and write their
 * optional status out-parameter: the few small rules every entry point of
 * the public interface follows the same way, kept here once.
 *
 * Header only; C++ callers inside the engine.
 */
#ifndef KX_ARGS_H
#define KX_ARGS_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "vu_string.h"

namespace kx {

/* Writes `code` to the status out-parameter when the caller gave one. */
inline void setStatus(int32_t *status, int32_t code) {
  if (status != nullptr) *status = code;
}

/* The argument, or NULL when it is NULL or empty (an empty text means
 * "not given" at the public interface). */
inline const char *orNull(const char *text) { return vuStrEmpty(text) ? nullptr : text; }

/* The argument, or "" for NULL (for log lines and comparisons). */
inline const char *orEmpty(const char *text) { return text == nullptr ? "" : text; }

/* The argument without white space at its ends; empty when absent. */
inline std::string trimmedArg(const char *value) {
  if (value == nullptr) return std::string();
  static constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::string_view text(value);
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::string();
  return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

}  // namespace kx

#endif
