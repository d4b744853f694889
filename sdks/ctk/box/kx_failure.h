/*
 * The engine's one failure path, the part every module shares. A failure is
 * a result code (vxec.h) plus, when the code does not say it all, a reason;
 * it is logged once, where the operation is decided, and never again on the
 * way up.
 *
 * Return a code or a Status (inner helpers). A helper answers the code, or
 * a vu::Status (vu_status.h) when it knows why, and logs nothing about the
 * failure it answers; its caller decides.
 *
 *   if (box == nullptr) return vu::failure(VXEC_BOX_NOT_FOUND, VU_LOG_WARN, "no box %s", uid);
 *   if (rc != VXEC_OK) return rc;
 *
 * Set the text (a helper answering a plain code to an exported function).
 * Where a helper's signature is a code, it leaves the reason in the thread's
 * error text with tkSetErrorText (or leaveReason(status)), and still logs
 * nothing; a lower layer's text (ytkLastError) is taken over only through
 * failureFromLastError, right after the call that left it.
 *
 *   if (uid == nullptr) return leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "no uid"));
 *   return rc;  // the callee left its reason already
 *
 * Settle (every exported kx* function). The exported function clears the
 * text first (clearReason), so that no earlier failure's reason is taken
 * for this one's, and ends with KX_SETTLE: it sets the text once and writes
 * the one log line, at the Status's level.
 *
 *   clearReason();
 *   return KX_SETTLE(failureFromLastError(renameBox(ctx, uid, name), VU_LOG_VERB), "renaming the box");
 *
 * Log (and nothing else) for what is not returned: progress, a warning about
 * a step that is skipped while the operation goes on, and the failure an
 * engine thread decides for itself (it settles it as an exported function
 * would, once, with its own VU_LOG line).
 *
 * The database layer (kx_db.h) answers no failure codes. A busy database is
 * waited for, never returned. Any other failure of a thread's connection is
 * a fatal stop at the step that met it; on a connection opened checked
 * (dbOpen(..., true)) or under FullThrows it throws DbFailure instead, and
 * the one function that opened that connection or set that guard catches
 * it, turns it into its Status and lets it travel as any other failure:
 *
 *   try { ... } catch (const DbFailure &failure) {
 *     return vu::failure(VXEC_CANNOT_OPEN_DB, VU_LOG_CRIT, "cannot read box %lld: %s", id, failure.what());
 *   }
 *
 * A fatal stop (fatalStop, kx_fatal.h) is the answer only where the engine
 * cannot go on at all: an SQL error other than busy, an unfinished cached
 * statement, a duplicate SQL-text registration, a database that does not
 * open, an error JSON used before it was started. It logs its own line,
 * tells the user (event 245) and ends the process, so nothing is returned
 * and nothing is logged before it. A failure a later pass may get past is
 * never a fatal stop: a write that fails for lack of room is rolled back
 * and tried again once room returns; the pause is told to the user once.
 *
 *   if (object == nullptr) fatalStop(ctx, "Error JSON for k: '%s' not started", key);
 *
 * Tell the user (events 233, error, and 234, warning, kx_events.h). A failure
 * the user should see is told where it is decided, as a decision of its
 * own beside the one log line: the details go into the thread's error JSON
 * (kx_strings.h), and its text travels with the event and the code. The
 * helper that finds the failure still only answers it; the caller that
 * decides to tell raises the event once:
 *
 *   eJsnNew();
 *   eJsnStr(ctx, "boxname", name.c_str());
 *   eJsnStr(ctx, "error", failed.reason.c_str());
 *   aevPushText(ctx, kEventWarning, failed.code, eJsnOut());
 *   eJsnFree();
 *
 * (aevPush formats a plain text in place of the JSON.) A validation that
 * refuses leaves the JSON unread instead, for the host's kxErrorJson
 * (below).
 *
 * Two kinds of exported functions settle differently. A field reader
 * (kx*Str, kx*Num) answers through its status out-parameter only: its
 * failures are the caller's (a wrong handle, an unknown field), which the
 * code says all of, so it sets no text and logs nothing. A validation
 * (kxValidateNewBox, kxValidateAccept, kxBoxInfoSet of a name,
 * kxGetPastVersion) also leaves its details in the error JSON (kxErrorJson,
 * kx_strings.h), started with eJsnNew before the work and filled by the
 * step that refuses; it settles through KX_SETTLE all the same. kxFree,
 * kxVersion, kxErrorJson and kxSetThreadName cannot fail; kxConfigSetNum
 * settles through kxConfigSet.
 */
#ifndef KX_FAILURE_H
#define KX_FAILURE_H

#include <stdint.h>

#include <string>

#include "vu_status.h"

namespace kx {

/* The failure `rc` of a toolkit or engine call that leaves its reason in
 * the thread's error text: that text, copied now; a success for 0. The one
 * place the engine reads ytkLastError for a failure. */
vu::Status failureFromLastError(int32_t rc, uint32_t level = VU_LOG_WARN);
/* The same, the reason prefixed with what was being done: "<context>: <text>"
 * (the context alone when the text is empty). */
vu::Status failureFromLastError(int32_t rc, const char *context, uint32_t level = VU_LOG_WARN);

/* ": <reason>" of a failure that has a reason, else "": the tail of the one
 * line a decider writes about a failure it was handed. */
std::string because(const vu::Status &status);

/* Clears the thread's error text: the first step of an exported function,
 * so that the reason it settles with is one this call left. */
void clearReason();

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
