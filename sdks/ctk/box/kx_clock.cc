/*
 * The engine clock. Moving it (a test clock set, a time scale changed)
 * wakes every waiter of every kind (kx_wait.h), the dispatch thread on its
 * event queue and the fam thread on its own, each of which computed its
 * deadline from the clock before it slept.
 */
#include "kx_clock.h"

#include <mutex>

#include "kx_inst.h"
#include "kx_inst_events.h"
#include "kx_inst_local.h"
#include "kx_inst_threads.h"
#include "vu_time.h"

namespace kx {

namespace {

/* Wakes the dispatch thread, the fam thread and every waiter of every kind
 * so that they read the engine clock again. */
void wakeClockWaiters(settings *ctx) {
  EngineEvents &events = eventsOf(ctx);
  {
    std::lock_guard lock(events.evMux);
  }
  events.evCv.notify_all();
  EngineLocal &local = localOf(ctx);
  {
    std::lock_guard lock(local.famEvMux);
  }
  local.famEvCv.notify_all();
  EngineThreads &threads = threadsOf(ctx);
  {
    std::lock_guard lock(threads.quitMux);
  }
  notifyAllWaiters(threads);
}

}  // namespace

msec_t engineNowMs(settings *ctx) {
  const EngineThreads &t = threadsOf(ctx);
  const int64_t fixed = t.testNowMs.load();
  if (fixed != 0) return fixed;
  const msec_t now = vuTimeMs();
  const msec_t realBase = t.scaleRealMs.load();
  if (realBase == 0) return now;
  return t.scaleEngineMs.load() + (now - realBase) * t.timeScale.load();
}

sec_t engineNowSec(settings *ctx) { return engineNowMs(ctx) / 1000; }

void setTestClock(settings *ctx, msec_t nowMs) {
  threadsOf(ctx).testNowMs.store(nowMs);
  wakeClockWaiters(ctx);
}

void setTimeScale(settings *ctx, int64_t scale) {
  EngineThreads &t = threadsOf(ctx);
  t.scaleEngineMs.store(engineNowMs(ctx));
  t.scaleRealMs.store(vuTimeMs());
  t.timeScale.store(scale < 1 ? 1 : scale);
  wakeClockWaiters(ctx);
}

}  // namespace kx
