/*
 * The engine's one failure path, the part every module shares. Inner
 * helpers return a code, or a vu::Status (vu_status.h) when they know why;
 * neither logs the failure it returns. The exported function (kx_engine.h's
 * C interface) settles the outcome where the operation is decided: the
 * reason becomes the thread's error text (ytkLastError) once, and one log
 * line is written. Nothing logs ytkLastError() again on the way up.
 */
#ifndef KX_FAILURE_H
#define KX_FAILURE_H

#include <stdint.h>

#include "vu_status.h"

namespace kx {

/* The failure `rc` of a toolkit or engine call that leaves its reason in
 * the thread's error text: that text, copied now; a success for 0. */
vu::Status failureFromLastError(int32_t rc, uint32_t level = VU_LOG_WARN);

/* For a module function that answers a code to the engine's threads and to
 * other modules (the bridge from a Status): a failure's reason is left in
 * the thread's error text, not logged; the caller that decides logs it. */
int32_t leaveReason(const vu::Status &status);

/* Settles an exported function's outcome and answers its code. A failure
 * sets the thread's error text to the reason (to "<operation> failed" when
 * it has none) and writes one line at its level under the caller's place:
 * "<operation>: <reason> (ec: <code>)". A success changes nothing. Use
 * KX_SETTLE, which names the caller's place. */
int32_t settleFailure(const vu::Status &status, const char *operation, const char *file, const char *function,
                      int32_t line);

#define KX_SETTLE(status, operation) kx::settleFailure((status), (operation), __FILE__, __func__, __LINE__)

}  // namespace kx

#endif
