/*
 * Condition waits of the library's own modules (threads, lists), over
 * std::mutex and std::condition_variable.
 *
 * The waits go to pthread_cond_wait and pthread_cond_clockwait through the
 * native handles instead of std::condition_variable::wait: a thread cancelled
 * in the wait then unwinds straight from the system's cancellation point
 * into our frames, with the mutex locked again, so that the caller's
 * std::unique_lock releases it exactly once. Deadlines run on the monotonic
 * clock, so a change of the system time neither stretches nor cuts a wait.
 */
#ifndef VU_THREAD_INTERNAL_H
#define VU_THREAD_INTERNAL_H

#include <time.h>

#include <condition_variable>
#include <mutex>

#include "vu_base.h"

namespace vu {

/* Milliseconds of the monotonic clock. */
msec_t monotonicMs();

/* The monotonic time `ms` milliseconds after `fromMs` (a monotonicMs value). */
struct timespec monotonicAt(msec_t fromMs, msec_t ms);

/* With `mutex` held by the caller: waits until signalled (or woken
 * spuriously). A cancellation point. */
void condWait(std::condition_variable &cond, std::mutex &mutex);

/* The same until the monotonic `deadline`; false when the deadline passed. */
bool condWaitUntil(std::condition_variable &cond, std::mutex &mutex, const struct timespec &deadline);

}  // namespace vu

#endif
