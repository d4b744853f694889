/*
 * The engine clock: the one time every time decision of the engine reads
 * (delays, settle times, grace periods, back-offs, the marker's period). It
 * is the system clock, unless a test stopped it at a time of its own or
 * made it run faster than the system clock through the test-only time
 * scale; setting either wakes every thread that waits on the clock, so that
 * it reads the clock again.
 *
 * The clock lives in the instance's threads part (kx_inst_threads.h); the
 * waits measured on it are kx_wait.h's.
 */
#ifndef KX_CLOCK_H
#define KX_CLOCK_H

#include "vu_base.h"

struct settings;

namespace kx {

/* The engine clock in milliseconds and in seconds: the system clock, or the
 * time a test set, or the system clock sped up by the test-only time scale.
 * Any thread. */
msec_t engineNowMs(settings *ctx);
sec_t engineNowSec(settings *ctx);
/* Test hook: stops the engine clock at `nowMs` (0: back to the system
 * clock) and wakes every thread that waits on it. */
void setTestClock(settings *ctx, msec_t nowMs);
/* Test hook, the one way to shorten the engine's timers in a running
 * engine: from now on the engine clock runs `scale` times as fast as the
 * system clock (1 or less: real time), so that every delay, settle time,
 * grace period and back-off measured on it passes `scale` times sooner.
 * Set it before kxStart; the clock never runs backwards. */
void setTimeScale(settings *ctx, int64_t scale);

}  // namespace kx

#endif
