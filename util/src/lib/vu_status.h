/*
 * The error value of C++ code in the libraries: a result code (vxec.h) with
 * the reason for it and the level of the one log line it deserves. Inner
 * steps return a Status instead of logging or writing the thread's last
 * error themselves; the C-shaped function at the top, where the operation
 * is decided, puts the reason into the last error once and writes that one
 * line. A success is the default Status: code 0, no reason.
 *
 *   vu::Status readHeader(...) {
 *     if (bad) return vu::failure(VXEC_PROTOCOL_ERROR, VU_LOG_WARN, "header of %s: %s", name, why);
 *     return {};
 *   }
 *
 * Header only: a Status is a plain value and costs nothing on success.
 */
#ifndef VU_STATUS_H
#define VU_STATUS_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>

#include "vu_base.h"
#include "vu_log.h"

namespace vu {

struct Status {
  Status() = default;
  /* `return {VXEC_PARAMETER_NOT_SET};` for a failure the code says all of. */
  Status(int32_t failureCode, std::string why = {}, uint32_t logLevel = VU_LOG_WARN)
      : code(failureCode), reason(std::move(why)), level(logLevel) {}

  int32_t code = VXEC_OK;
  std::string reason;           /* empty when the code says it all */
  uint32_t level = VU_LOG_WARN; /* of the one log line a failure gets */
  bool ok() const { return code == VXEC_OK; }
};

/* A failure of `code` whose reason is formatted like printf (cut at
 * VU_LAST_ERROR_SIZE - 1 characters, as the last error would cut it). */
inline Status failure(int32_t code, uint32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));
inline Status failure(int32_t code, uint32_t level, const char *format, ...) {
  char text[VU_LAST_ERROR_SIZE];
  va_list args;
  va_start(args, format);
  if (vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  va_end(args);
  return Status{code, text, level};
}

/* A failure of `code` that carries a reason another layer left (for
 * example a C function's last error), copied now, before the next call
 * overwrites it; NULL or "" for none. A code of 0 gives a success. */
inline Status failureWith(int32_t code, const char *reason, uint32_t level = VU_LOG_WARN) {
  if (code == VXEC_OK) return {};
  return Status{code, reason == nullptr ? std::string() : std::string(reason), level};
}

}  // namespace vu

#endif
