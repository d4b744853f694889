/*
 * Waits of the engine threads that sleep until there is work: the time in
 * real milliseconds until a deadline on the engine clock (kx_events.h,
 * which a test may stop, move or speed up), and the wait on the instance's
 * quitCv that ends when a predicate holds, the instance quits, a test moves
 * the clock, or the time passes.
 *
 * quitCv is the instance's one condition variable that quit and the test
 * clock already wake; a thread that hands work to one that waits here calls
 * wakeWaiters after the work is visible. The predicate runs under quitMux:
 * it may take the locks of the queues it looks at, and whoever holds such a
 * lock never takes quitMux meanwhile.
 */
#ifndef KX_WAIT_H
#define KX_WAIT_H

#include <stdint.h>

#include <chrono>

#include "kx_events.h"
#include "kx_instance.h"

namespace kx {

/* Real milliseconds until the engine clock reaches `engineMs`: 0 when it has,
 * at most `capMs`, and `capMs` while a test holds the clock still (moving it
 * wakes every waitWake). */
inline int64_t realMsUntil(settings *ctx, msec_t engineMs, int64_t capMs) {
  const Engine *e = ctx->e;
  const int64_t left = engineMs - engineNowMs(ctx);
  if (left <= 0) return 0;
  if (e->testNowMs.load() != 0) return capMs;
  const int64_t scale = e->scaleRealMs.load() == 0 ? 1 : e->timeScale.load();
  const int64_t real = (left + scale - 1) / (scale < 1 ? 1 : scale);
  return real < capMs ? real : capMs;
}

/* Waits up to `realMs` on quitCv until `ready()` holds; also ends when quit
 * is raised or the test clock is no longer `clockBefore` (the value of
 * testNowMs read before the caller computed its deadline from the clock).
 * True when `ready()` held. */
template <typename Ready>
bool waitWakeSince(settings *ctx, int64_t clockBefore, int64_t realMs, Ready ready) {
  Engine *e = ctx->e;
  std::unique_lock lock(e->quitMux);
  bool held = false;
  e->quitCv.wait_for(lock, std::chrono::milliseconds(realMs < 0 ? 0 : realMs), [&] {
    held = ready();
    return held || e->quit.load() || e->testNowMs.load() != clockBefore;
  });
  return held;
}

/* waitWakeSince from the test clock as it is now. */
template <typename Ready>
bool waitWake(settings *ctx, int64_t realMs, Ready ready) {
  return waitWakeSince(ctx, ctx->e->testNowMs.load(), realMs, ready);
}

/* Wakes every waitWake of the instance, after the caller made its work
 * visible (and released the locks that guard it). Any thread. */
inline void wakeWaiters(settings *ctx) {
  Engine *e = ctx->e;
  {
    std::lock_guard lock(e->quitMux);
  }
  e->quitCv.notify_all();
}

}  // namespace kx

#endif
