/*
 * Threads, mutexes, conditions, counters and backtraces: every native thread
 * is started here, every list, map, the logger and the engine guard their
 * state with these mutexes, and each thread's name and log tag (which every
 * log line carries) live here. They stand on POSIX threads.
 *
 * A thread (vuThread) is started by vuThreadCreate and ended by exactly one
 * of vuThreadWait (wait with a limit, cancel at the deadline), vuThreadJoin
 * (wait without limit) or vuThreadKill (cancel now); each of them releases
 * the handle.
 *
 * CANCELLATION. vuThreadWait at its deadline and vuThreadKill cancel the
 * thread with the system's deferred cancellation: the thread ends at its next
 * cancellation point (a condition wait, a sleep, pthread_join and most
 * blocking system calls: read, write, poll, connect, accept, nanosleep...).
 * With glibc a cancelled C++ thread leaves by a forced-unwind exception,
 * abi::__forced_unwind, which runs the destructors of every frame on its
 * stack. Every thread of this system lives by these rules:
 *  1. Hold locks and resources in RAII objects (vu::MutexLock below for a
 *     vuMutex, unique_ptr with a deleter for handles). A resource held by
 *     hand leaks, and a mutex locked by hand stays locked for good.
 *  2. A catch (...) on a cancellable path must let the unwind through:
 *         catch (const abi::__forced_unwind &) { throw; }  // <cxxabi.h>
 *         catch (...) { ... }
 *     Swallowing it aborts the process.
 *  3. No noexcept frame may stand between a cancellation point and the
 *     thread's start function: an unwind that reaches a noexcept frame calls
 *     std::terminate. Destructors are noexcept, so no destructor may reach a
 *     cancellation point (no blocking call, sleep or condition wait, and no
 *     insert into a bounded list that may wait for room).
 *  4. vuCondWait and vuCondWaitTil are cancellation points. As with
 *     pthread_cond_wait, a thread cancelled in them leaves with the mutex
 *     LOCKED; its guard (rule 1) unlocks it during the unwind.
 *  5. The library's own waits (timed pops, bounded writers waiting for room,
 *     vuThreadWait, vuThreadJoin) clean up when cancelled: the container's
 *     mutex is released and its count of waiting threads stays right.
 *  6. A thread that vuThreadWait gave up on may run on until its next
 *     cancellation point, still using its start context: release that
 *     context only when the thread is known to be gone, or let the thread
 *     own it (a cancelled start function never returns).
 *
 * Mutexes are not recursive; conditions are signalled, never broadcast, and
 * a waiter always tests its own condition again after a wait returns (it may
 * have timed out or woken spuriously). A bad or NULL mutex or condition
 * handle given to lock, unlock or a wait ends the process.
 */
#ifndef VU_THREAD_H
#define VU_THREAD_H

#include <stdbool.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Thr *vuThread;
typedef struct Mux *vuMutex;
typedef struct Cond *vuCond;
typedef struct tsc *vuCount;
typedef struct Trace *vuTrace;
typedef struct List *vuList;

/* The system's handle of a thread (a pthread_t). */
typedef unsigned long vuThreadId;

/* A thread's work: takes the context, returns the thread's result. It must
 * not let a C++ exception escape: that ends the process. */
typedef void *(*vuStartFunc)(void *context);

/* --- Threads ------------------------------------------------------------- */

/* Starts a thread running start(context) under `name`. The name is new
 * memory (or NULL) that the library takes over in every case, failure
 * included. NULL when start is NULL (last error "vuStartFunc is required but
 * NULL") or the system refuses (last error "thread creation failed ec: %d"). */
vuThread vuThreadCreate(vuStartFunc start, alloc_chars name, void *context);
/* The same operation. */
vuThread vuThreadCreateBg(vuStartFunc start, alloc_chars name, void *context);

/* Waits until the thread has finished or the wall clock's whole second
 * reaches now + seconds (0 seconds does not wait), and releases the handle.
 * True when the thread finished: its result goes to *result (when given).
 * False when it was still running and has been cancelled (NULL goes to
 * *result) or the handle is not a thread. See CANCELLATION, rule 6. */
bool vuThreadWait(vuThread thread, sec_t seconds, void **result);
/* Waits without limit and releases the handle: 0 with the thread's result in
 * *result (when given); 64/77 for a bad handle (nothing released); 99 when
 * the join fails (last error "thread join failed ec: %d"). */
int32_t vuThreadJoin(vuThread thread, void **result);
/* Cancels the thread and releases the handle: 0, or 64/77. */
int32_t vuThreadKill(vuThread thread);
/* Whether the thread has finished (code 0); true with code 64/77 for a bad
 * handle. */
bool vuThreadFinished(vuThread thread, int32_t *code);
/* The system handle of the thread; 0 with code 64/77 for a bad handle. */
vuThreadId vuThreadNativeId(vuThread thread, int32_t *code);
/* The calling thread's system-wide thread id (what ps and top show). */
vu_tid vuThreadGetId(void);

/* Names the calling thread (cut to 63 characters) and gives it the log tag
 * ".<tid>]:[<name>]:"; NULL removes the name. */
void vuThreadSetName(trans_chars name);
/* The calling thread's name, or NULL; borrowed, per thread. */
perm_chars vuThreadGetName(void);
/* Composes the log tag of a thread without name: "]:" on the main thread,
 * else ".<tid>]:[thread-NNN]:" with a process-wide number from 001 on. */
void setPidEnd(void);
/* Forgets the calling thread's log tag. */
void freePidEnd(void);
/* The calling thread's log tag, composed by setPidEnd when it has none yet;
 * borrowed, per thread. A log line prints the process id followed by it. */
perm_chars vuThreadLogTag(void);

/* --- Mutexes ------------------------------------------------------------- */

/* A new default (not recursive) mutex. */
vuMutex vuMutexInit(void);
/* Releases an unlocked mutex; ignores anything that is not a mutex. NULL. */
vuMutex vuMutexFree(vuMutex mutex);
/* Lock, try-lock and unlock; the location of the call is for debugging
 * only. Use the macros below. */
void vuMutexLockLoc(vuMutex mutex, const char *filePath, const char *func, int32_t line);
bool vuMutexTryLockLoc(vuMutex mutex, const char *filePath, const char *func, int32_t line);
void vuMutexUnlockLoc(vuMutex mutex, const char *filePath, const char *func, int32_t line);

#define vuMutexLock(m) vuMutexLockLoc((m), __FILE__, __func__, __LINE__)
#define vuMutexTryLock(m) vuMutexTryLockLoc((m), __FILE__, __func__, __LINE__)
#define vuMutexUnlock(m) vuMutexUnlockLoc((m), __FILE__, __func__, __LINE__)

/* --- Conditions ---------------------------------------------------------- */

vuCond vuCondInit(void);
/* Releases a condition nobody waits on; ignores anything else. NULL. */
vuCond vuCondFree(vuCond cond);
/* Wakes one waiter. */
void vuCondSignal(vuCond cond);
/* With `mutex` held: releases it, waits until signalled, takes it again. */
void vuCondWait(vuCond cond, vuMutex mutex);
/* The same with a limit in milliseconds: 0 waits without limit, a negative
 * limit returns at once. The limit runs on a monotonic clock. */
void vuCondWaitTil(vuCond cond, vuMutex mutex, int32_t timeoutMs);

/* --- Counters ------------------------------------------------------------ */

vuCount vuCounterNew(int64_t initial);
/* Adds `amount` (negative counts down) and returns the count this change
 * made; 0 with code 64/77 for a bad handle. Adding 0 reads the count. */
int64_t vuCounterIncValue(vuCount counter, int64_t amount, int32_t *code);
/* Sets the count and returns the previous one; 0 with code 64/77. */
int64_t vuCountSetValue(vuCount counter, int64_t value, int32_t *code);
vuCount vuCountFree(vuCount counter);

/* --- Backtraces ---------------------------------------------------------- */

/* Remembers the executable's path (borrowed: it must live on). */
void vuBacktraceInit(perm_chars executablePath);
/* The calling thread's stack as a list of vuTrace records, outermost frame
 * first and the caller of vuBacktrace last; code 0. The caller releases the
 * list, which releases the records. Procedure names come from the dynamic
 * symbol table: an executable linked without -rdynamic shows its own
 * functions by address only. */
vuList vuBacktrace(int32_t *code);
/* The frame as text, made on first request and kept by the record:
 * "func(0x...)" with a procedure name, "0x..." without; NULL for a
 * non-trace. */
perm_chars vuTraceStr(vuTrace trace);
/* The fields of a frame; NULL or 0 for a non-trace. Only the procedure name,
 * the offset within it and the address are known on this platform. */
perm_chars vuTraceFilePath(vuTrace trace);
perm_chars vuTraceFileName(vuTrace trace);
perm_chars vuTraceFunc(vuTrace trace);
uint32_t vuTraceLine(vuTrace trace);
vu_uint vuTraceOffset(vuTrace trace);
perm_ptr vuTraceAddr(vuTrace trace);
/* Logs the calling thread's stack at level 4, outermost frame first, each
 * line "<tag> <frame>", leaving out the `skip` innermost frames. */
void vuTraceLog(trans_chars tag, uint32_t skip);

#ifdef __cplusplus
}

namespace vu {

/* Holds a vuMutex for its scope, and releases it during a cancellation
 * unwind too. */
class MutexLock {
 public:
  explicit MutexLock(vuMutex mutex) : mutex_(mutex) { vuMutexLock(mutex_); }
  ~MutexLock() { vuMutexUnlock(mutex_); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  vuMutex mutex_;
};

}  // namespace vu
#endif

#endif
