/*
 * The transfer rate budgets of a context. The download and upload limits
 * (tkctx downloadLimit and uploadLimit, bytes per second) bound what all
 * transfers of the context move together, as a user reads the setting: the
 * engine fetches several chunks at once and its folder threads and upload
 * thread may send at the same time, and a limit per transfer would let each
 * of them have the whole rate. (libcurl's own limit per handle holds even
 * less: it is checked between its reads, and one pass reads what the socket
 * holds.)
 *
 * Each direction has one budget per context. Every piece a limited transfer
 * receives (its write callback) or sends (the read callbacks of its form)
 * draws from the budget of its direction; a draw that finds the budget
 * spent waits until the rate has paid for it, in slices that end when the
 * context's quit flag is raised. The budget lends at most kRateBurstMs of
 * the rate ahead, so that a pause is not made up for by a burst.
 *
 * The record belongs to the context: newContext makes it, freeContext frees
 * it. Any thread; a draw holds the budget's lock only to book its bytes.
 */
#ifndef CTK_TK_RATE_H
#define CTK_TK_RATE_H

#include <stddef.h>

#include "tk_context.h"

/* The budgets of one context (opaque). */
struct tkRates;

/* A new record with both budgets unspent, and its release (NULL is
 * ignored). */
tkRates *tkRatesNew();
void tkRatesFree(tkRates *rates);

enum class tkRateDirection { kReceive, kSend };

/* How much of the rate a budget lends ahead, in milliseconds. */
inline constexpr long kRateBurstMs = 100;

/* Draws `bytes` from the context's budget for `direction` at `limit` bytes
 * per second: returns at once when the budget covers them, else waits until
 * the rate of every earlier draw of the context (any thread) and of this one
 * has been paid. A `limit` of 0 or less, or a context without budgets,
 * draws nothing. False when the context's quit flag is raised before the
 * wait ends (the bytes stay booked: the transfer is to stop). */
bool tkRateDraw(tkctx *ctx, tkRateDirection direction, size_t bytes, long limit);

#endif
