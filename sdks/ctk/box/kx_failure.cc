/*
 * Settling a failure at the exported function (kx_failure.h).
 */
#include "kx_failure.h"

#include <string>

#include "tk_misc.h"
#include "vu_log.h"

namespace kx {

// Carries a failure's reason between the thread's error text and a vu::Status: copied in right
// after the failing call, before another replaces it, and written back when the failure is left or
// settled.
vu::Status failureFromLastError(int32_t rc, uint32_t level) { return vu::failureWith(rc, ytkLastError(), level); }

vu::Status failureFromLastError(int32_t rc, const char *context, uint32_t level) {
  vu::Status status = failureFromLastError(rc, level);
  if (status.ok() || context == nullptr) return status;
  status.reason = status.reason.empty() ? std::string(context) : std::string(context) + ": " + status.reason;
  return status;
}

std::string because(const vu::Status &status) { return status.reason.empty() ? "" : ": " + status.reason; }

void clearReason() { tkClearError(); }

int32_t leaveReason(const vu::Status &status) {
  // Without a reason the text stays as it was, so one a callee already left survives.
  if (!status.ok() && !status.reason.empty()) tkSetErrorText("%s", status.reason.c_str());
  return status.code;
}

int32_t settleFailure(const vu::Status &status, const char *operation, const char *file, const char *function,
                      int32_t line) {
  if (status.ok()) return VXEC_OK;
  const char *what = operation == nullptr ? "" : operation;
  if (status.reason.empty()) {
    tkSetErrorText("%s failed", what);
  } else {
    // Goes through "%s" because a percent sign in the reason would otherwise be read as a
    // conversion.
    tkSetErrorText("%s", status.reason.c_str());
  }
  // The text is set by now, so a level that is not logged drops only the line.
  if (vuDoesLog(status.level)) {
    vuDoLog(status.level, file, function, line, "%s: %s (ec: %d)", what,
            status.reason.empty() ? "failed" : status.reason.c_str(), status.code);
  }
  return status.code;
}

}  // namespace kx
