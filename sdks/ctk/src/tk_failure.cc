/*
 * The boundary of an exported toolkit function (tk_failure.h).
 */
#include "tk_failure.h"

#include "tk_misc.h"
#include "vxec.h"

namespace tk {

namespace {

/* Boundaries the calling thread is inside. */
thread_local int t_openBoundaries = 0;

}  // namespace

Boundary::Boundary(const char *operation, const char *file, const char *function, int32_t line)
    : operation_(operation), file_(file), function_(function), line_(line), outermost_(t_openBoundaries == 0) {
  ++t_openBoundaries;
}

Boundary::~Boundary() { --t_openBoundaries; }

int32_t Boundary::settle(int32_t rc, uint32_t level) const {
  if (rc == VXEC_OK || !outermost_ || !vuDoesLog(level)) return rc;
  const char *text = ytkLastError();
  vuDoLog(level, file_, function_, line_, "%s: %s (ec: %d)", operation_ == nullptr ? "" : operation_,
          text == nullptr || *text == '\0' ? "failed" : text, rc);
  return rc;
}

}  // namespace tk
