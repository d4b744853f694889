/*
 * The library version and the per-thread error text.
 */
#include "cc_conventions.h"

#include <stdarg.h>
#include <stdio.h>

#include <cstring>

namespace {

/* The error buffer is 512 bytes, of which 511 are used: at most 510
 * characters and the NUL. */
constexpr size_t kErrorBufferSize = 512;
constexpr size_t kErrorLimit = 511;

thread_local bool t_errSet = false;
thread_local char t_error[kErrorBufferSize];

}  // namespace

const char *ccVersion(void) { return "8.7.0.3-713"; }

const char *ccGetError(void) {
  if (!t_errSet) {
    std::strcpy(t_error, " ");
    t_errSet = true;
  }
  return t_error;
}

namespace nuvacor {

void clearError() { t_errSet = false; }

void setError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (vsnprintf(t_error, kErrorLimit, format, args) < 0) t_error[0] = '\0';
  va_end(args);
  t_errSet = true;
}

// Crypto++'s exceptions are made inside its shared library, whose vtables
// the undefined-behaviour checker does not know as those of a
// std::exception: its check of the virtual call would end a sanitized
// process at the first failure thrown there (for one, no descriptor left
// for the system's random source). The call itself is sound.
__attribute__((no_sanitize("vptr"))) const char *exceptionText(const std::exception &failure) {
  return failure.what();
}

void setErrorFrom(const std::exception &failure, const char *prefix, const char *fallback) {
  const char *what = exceptionText(failure);
  if (what == nullptr || *what == '\0') {
    setError("%s", fallback);
  } else {
    setError("%s%s", prefix, what);
  }
}

}  // namespace nuvacor
