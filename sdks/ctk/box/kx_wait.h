/*
 * Waits of the engine threads that sleep until there is work: the time in
 * real milliseconds until a deadline on the engine clock (kx_clock.h,
 * which a test may stop, move or speed up), and the wait on a condition
 * variable of the instance that ends when a predicate holds, the instance
 * quits, a test moves the clock, or the time passes.
 *
 * The waits touch only the instance's threads part (kx_inst_threads.h):
 * each takes that part, or the handle, whose part it looks up once per
 * call (kx_inst.h), so that a module that waits here needs no other part
 * of the record.
 *
 * Each kind of waiter (Waiter, kx_inst_threads.h) has its own condition
 * variable, all under quitMux, so that a hand-off wakes only the threads
 * whose predicate it can change; quit, a moved test clock or a changed time
 * scale wake every kind. A thread that hands work to one that waits here
 * calls wakeWaiters with the kinds concerned after the work is visible.
 * The kinds and what wakes them:
 *
 *   general       quitCv: waitForQuit and the plain sleeps (waitUntil);
 *                 only quit and the clock.
 *   activity      the activity thread: a marking (setActivity), a full
 *                 load, a folder thread that ends, activityChanged (a
 *                 pull or folder lock cleared, root folders to post, the
 *                 box root back).
 *   pull          the pull thread: queuePull.
 *   folderLock    setPullLock waiting for the folder's locks: a folder lock
 *                 cleared (through activityChanged), the download lock let
 *                 go, a folder thread that ends; a folder run waiting for
 *                 a pull to let go of its folder: the pull lock cleared
 *                 (clearPullLock, through activityChanged).
 *   downloadLock  a folder thread waiting for the download lock: the
 *                 download lock let go.
 *   download      the download thread: dlWake and the version-check
 *                 requests.
 *   upload        the upload thread: requestUpload.
 *   push          the push thread: requestPush.
 *   notify        "ws", also while it closes at quit: a requested uid
 *                 (pullRequest), a subscription update asked for, a message
 *                 "wsio" queued, a connection "wsio" let go.
 *   wsio          "wsio" holding no connection: a connection handed over.
 *
 * The predicate runs under quitMux: it may take the locks of the queues it
 * looks at, and whoever holds such a lock never takes quitMux meanwhile.
 */
#ifndef KX_WAIT_H
#define KX_WAIT_H

#include <stdint.h>

#include <chrono>
#include <concepts>

#include "kx_clock.h"
#include "kx_inst.h"
#include "kx_inst_threads.h"

namespace kx {

/* Real milliseconds until the engine clock reaches `engineMs`: 0 when it has,
 * at most `capMs`, and `capMs` while a test holds the clock still (moving it
 * wakes every waitWake). */
inline int64_t realMsUntil(settings *ctx, msec_t engineMs, int64_t capMs) {
  const EngineThreads &t = threadsOf(ctx);
  const int64_t left = engineMs - engineNowMs(ctx);
  if (left <= 0) return 0;
  if (t.testNowMs.load() != 0) return capMs;
  const int64_t scale = t.scaleRealMs.load() == 0 ? 1 : t.timeScale.load();
  const int64_t real = (left + scale - 1) / (scale < 1 ? 1 : scale);
  return real < capMs ? real : capMs;
}

/* Waits up to `realMs` on the condition variable of `who` until `ready()`
 * holds; also ends when quit is raised or the test clock is no longer
 * `clockBefore` (the value of testNowMs read before the caller computed its
 * deadline from the clock). True when `ready()` held. */
template <typename Ready>
bool waitWakeSince(EngineThreads &t, Waiter who, int64_t clockBefore, int64_t realMs, Ready ready) {
  std::unique_lock lock(t.quitMux);
  bool held = false;
  waiterCv(t, who).wait_for(lock, std::chrono::milliseconds(realMs < 0 ? 0 : realMs), [&] {
    held = ready();
    return held || t.quit.load() || t.testNowMs.load() != clockBefore;
  });
  return held;
}

template <typename Ready>
bool waitWakeSince(settings *ctx, Waiter who, int64_t clockBefore, int64_t realMs, Ready ready) {
  return waitWakeSince(threadsOf(ctx), who, clockBefore, realMs, ready);
}

/* waitWakeSince from the test clock as it is now. */
template <typename Ready>
bool waitWake(EngineThreads &t, Waiter who, int64_t realMs, Ready ready) {
  return waitWakeSince(t, who, t.testNowMs.load(), realMs, ready);
}

template <typename Ready>
bool waitWake(settings *ctx, Waiter who, int64_t realMs, Ready ready) {
  return waitWake(threadsOf(ctx), who, realMs, ready);
}

/* Wakes the waits of the kinds given, after the caller made its work
 * visible (and released the locks that guard it). Any thread. */
template <std::same_as<Waiter>... More>
void wakeWaiters(EngineThreads &t, Waiter who, More... more) {
  {
    std::lock_guard lock(t.quitMux);
  }
  waiterCv(t, who).notify_all();
  (waiterCv(t, more).notify_all(), ...);
}

template <std::same_as<Waiter>... More>
void wakeWaiters(settings *ctx, Waiter who, More... more) {
  wakeWaiters(threadsOf(ctx), who, more...);
}

}  // namespace kx

#endif
