/*
 * Threads, mutexes, conditions, counters and backtraces on POSIX threads.
 *
 * A started thread and its handle share one ThreadRun block: the handle's
 * owner may release the handle (vuThreadWait giving up, vuThreadKill) while
 * the cancelled thread still runs to its next cancellation point, so the
 * thread keeps its own reference and everything it writes lives until both
 * sides are done. A thread whose handle is released without a join is
 * detached, so the system frees it when it ends.
 */
#include "vu_thread.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "vu_handle.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_thread_internal.h"
#include "vu_time.h"

static_assert(std::is_same_v<vuThreadId, pthread_t>, "vuThreadId must hold a pthread_t");

namespace {

using OwnedText = vu::UniqueText;

/* What the running thread and the handle share. */
struct ThreadRun {
  vuStartFunc start = nullptr;
  void *user = nullptr;
  OwnedText name;
  const void *handle = nullptr; /* for log lines only, never dereferenced */
  std::atomic<bool> finished{false};
  void *exitRes = nullptr; /* written before `finished` is set */
  std::mutex mutex;
  std::condition_variable done; /* signalled when `finished` is set */
  std::atomic<int32_t> refs{1};
};

/* One counted reference to a ThreadRun; the last one releases it. (An own
 * count rather than shared_ptr: its release must be plain acquire-release
 * atomics that the thread sanitizer follows.) */
class RunRef {
 public:
  RunRef() = default;
  /* Adopts a reference already counted for it. */
  explicit RunRef(ThreadRun *run) : run_(run) {}
  RunRef(RunRef &&other) noexcept : run_(std::exchange(other.run_, nullptr)) {}
  RunRef &operator=(RunRef &&other) noexcept {
    if (this != &other) {
      reset();
      run_ = std::exchange(other.run_, nullptr);
    }
    return *this;
  }
  RunRef(const RunRef &) = delete;
  RunRef &operator=(const RunRef &) = delete;
  ~RunRef() { reset(); }

  /* A new counted reference, handed over raw (to the thread's argument). */
  ThreadRun *share() const {
    run_->refs.fetch_add(1, std::memory_order_relaxed);
    return run_;
  }
  ThreadRun *operator->() const { return run_; }
  ThreadRun &operator*() const { return *run_; }

  void reset() {
    if (run_ != nullptr && run_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::unique_ptr<ThreadRun> last(run_);
    }
    run_ = nullptr;
  }

 private:
  ThreadRun *run_ = nullptr;
};

}  // namespace

struct Thr {
  vu_uint type = VU_TYPE_THREAD;
  pthread_t tid{};
  bool joined = false;
  RunRef run;

  ~Thr() {
    /* The system thread outlives a handle released without a join. */
    if (!joined) pthread_detach(tid);
  }
};

struct Mux {
  vu_uint type = VU_TYPE_MUTEX;
  std::mutex mux;
  /* Counts of locks, successful try-locks and unlocks, for the debugger;
   * each is changed only while the mutex is held. */
  int32_t lCnt = 0;
  int32_t tlCnt = 0;
  int32_t ulCnt = 0;
};

struct Cond {
  vu_uint type = VU_TYPE_COND;
  std::condition_variable cond;
};

struct tsc {
  vu_uint type = VU_TYPE_COUNTER;
  std::atomic<int64_t> count{0};
};

struct Trace {
  vu_uint type = VU_TYPE_TRACE;
  char *filePath = nullptr; /* not known on this platform */
  const char *file = nullptr;
  uint32_t line = 0;
  char *func = nullptr;
  vu_uint offset = 0;
  void *addr = nullptr;
  char *str = nullptr; /* made on first request */
};

static_assert(std::is_standard_layout_v<Mux> && std::is_standard_layout_v<Cond> &&
                  std::is_standard_layout_v<tsc> && std::is_standard_layout_v<Trace>,
              "the type word must lead the record");

namespace {

/* Thr holds C++ members; the type word is still its first member. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Thr, type) == 0, "the type word must lead the record");
#pragma GCC diagnostic pop

constexpr size_t kTagSize = 64;
/* Longest wait of vuThreadWait (a century): keeps the deadline in range. */
constexpr sec_t kMaxWaitSec = 100LL * 366 * 24 * 3600;
constexpr int kMaxFrames = 256;
constexpr char kStaticPidEnd[] = "]:";

/* The calling thread's log tag and name. */
thread_local const char *t_logPidEnd = nullptr;
thread_local char t_pidEnd[kTagSize];
thread_local const char *t_vuThreadName = nullptr;
thread_local char t_threadName[kTagSize];

std::atomic<int32_t> g_unnamedThreads{0};
const char *g_procPath = nullptr;

Thr *ThrGet(vuThread thread, int32_t *code = nullptr) {
  return vu::handleGet<Thr>(thread, VU_TYPE_THREAD, code);
}

Trace *TraceGet(vuTrace trace) { return vu::handleGet<Trace>(trace, VU_TYPE_TRACE); }

tsc *tscGet(vuCount counter, int32_t *code) { return vu::handleGet<tsc>(counter, VU_TYPE_COUNTER, code); }

Mux *MuxGetOrDie(vuMutex mutex) {
  int32_t code = VXEC_OK;
  Mux *mux = vu::handleGet<Mux>(mutex, VU_TYPE_MUTEX, &code);
  if (mux == nullptr) vuAbortf("failed getting mutex %d", code);
  return mux;
}

Cond *CondGetOrDie(vuCond cond) {
  int32_t code = VXEC_OK;
  Cond *c = vu::handleGet<Cond>(cond, VU_TYPE_COND, &code);
  if (c == nullptr) vuAbortf("failed getting condition %d", code);
  return c;
}

void *threadMain(void *arg) {
  RunRef run(static_cast<ThreadRun *>(arg));
  /* A cancellation from here on unwinds through this frame and drops `run`. */
  if (run->name != nullptr) vuThreadSetName(run->name.get());
  VU_LOG(VU_LOG_VERB, "Starting thread 0x%p", run->handle);
  void *result = run->start(run->user);
  VU_LOG(VU_LOG_VERB, "Finished thread 0x%p with 0x%p", run->handle, result);
  run->exitRes = result;
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    run->finished.store(true);
  }
  run->done.notify_all();
  return result;
}

void releaseThread(std::unique_ptr<Thr> thr) {
  VU_LOG(VU_LOG_DBUG, "Freeing thread 0x%p", static_cast<void *>(thr.get()));
  thr->type = 0;
}

/* Joins a thread known to have finished or about to; the handle's result. */
int32_t joinThread(Thr *thr, void **result) {
  void *exitValue = nullptr;
  const int rc = pthread_join(thr->tid, &exitValue);
  if (rc != 0) {
    vuSetError("thread join failed ec: %d", rc);
    return VXEC_GENERAL;
  }
  thr->joined = true;
  if (exitValue == PTHREAD_CANCELED) exitValue = nullptr;
  thr->run->exitRes = exitValue;
  if (result != nullptr) *result = exitValue;
  return VXEC_OK;
}

void freeTrace(Trace *trace) {
  std::unique_ptr<Trace> owned(trace);
  free(owned->filePath);
  free(owned->func);
  free(owned->str);
  owned->type = 0;
}

void *freeTraceItem(void *item) {
  if (Trace *trace = TraceGet(static_cast<vuTrace>(item))) freeTrace(trace);
  return nullptr;
}

}  // namespace

namespace vu {

msec_t monotonicMs() {
  struct timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<msec_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct timespec monotonicAt(msec_t fromMs, msec_t ms) {
  const msec_t at = fromMs + ms;
  struct timespec ts{};
  ts.tv_sec = static_cast<time_t>(at / 1000);
  ts.tv_nsec = static_cast<long>(at % 1000) * 1000000L;
  return ts;
}

void condWait(std::condition_variable &cond, std::mutex &mutex) {
  pthread_cond_wait(cond.native_handle(), mutex.native_handle());
}

bool condWaitUntil(std::condition_variable &cond, std::mutex &mutex, const struct timespec &deadline) {
  return pthread_cond_clockwait(cond.native_handle(), mutex.native_handle(), CLOCK_MONOTONIC, &deadline) == 0;
}

}  // namespace vu

#if defined(__SANITIZE_ADDRESS__)
/* A thread cancelled in a blocking call unwinds without AddressSanitizer
 * clearing the poisoned stack of the frames it leaves; the sanitizer's own
 * stack clean-up at the first landing pad then trips over that memory in its
 * sigaltstack interceptor (a false report that ends in a failed internal
 * check). The suppression lets the clean-up run; nothing else of ours calls
 * sigaltstack. */
extern "C" const char *__asan_default_suppressions() { return "interceptor_name:sigaltstack\n"; }
#endif

/* --- Threads ----------------------------------------------------------- */

vuThread vuThreadCreate(vuStartFunc start, alloc_chars name, void *context) {
  vuClearError();
  OwnedText ownedName(name);
  if (start == nullptr) {
    vuSetError("vuStartFunc is required but NULL");
    return nullptr;
  }
  auto thr = std::make_unique<Thr>();
  thr->run = RunRef(std::make_unique<ThreadRun>().release());
  thr->run->start = start;
  thr->run->user = context;
  thr->run->name = std::move(ownedName);
  thr->run->handle = thr.get();
  VU_LOG(VU_LOG_DBUG, "Created thread 0x%p with name: %s", static_cast<void *>(thr.get()),
         thr->run->name != nullptr ? thr->run->name.get() : "(null)");

  ThreadRun *threadsReference = thr->run.share();
  const int rc = pthread_create(&thr->tid, nullptr, threadMain, threadsReference);
  if (rc != 0) {
    RunRef unused(threadsReference);
    vuSetError("thread creation failed ec: %d", rc);
    thr->joined = true; /* nothing to detach */
    releaseThread(std::move(thr));
    return nullptr;
  }
  return thr.release();
}

vuThread vuThreadCreateBg(vuStartFunc start, alloc_chars name, void *context) {
  return vuThreadCreate(start, name, context);
}

bool vuThreadWait(vuThread thread, sec_t seconds, void **result) {
  Thr *found = ThrGet(thread);
  if (found == nullptr) return false;
  std::unique_ptr<Thr> thr(found);
  ThreadRun &run = *thr->run;

  /* The deadline is a whole second of the wall clock; the wait itself runs
   * on the monotonic clock. */
  const msec_t startMono = vu::monotonicMs();
  const msec_t span = (vuTimeSec() + std::min(seconds, kMaxWaitSec)) * 1000 - vuTimeMs();
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(run.mutex);
    const struct timespec deadline = vu::monotonicAt(startMono, span);
    while (!(finished = run.finished.load()) && span > 0 && vu::monotonicMs() < startMono + span) {
      vu::condWaitUntil(run.done, run.mutex, deadline);
    }
  }

  bool ended = true;
  if (finished) {
    joinThread(thr.get(), result);
  } else {
    VU_LOG(VU_LOG_DBUG, "Killing thread 0x%p", static_cast<void *>(thr.get()));
    pthread_cancel(thr->tid);
    run.finished.store(true);
    if (result != nullptr) *result = nullptr;
    ended = false;
  }
  releaseThread(std::move(thr));
  return ended;
}

int32_t vuThreadJoin(vuThread thread, void **result) {
  int32_t code = VXEC_OK;
  Thr *found = ThrGet(thread, &code);
  if (found == nullptr) return code;
  std::unique_ptr<Thr> thr(found);
  code = joinThread(thr.get(), result);
  releaseThread(std::move(thr));
  return code;
}

int32_t vuThreadKill(vuThread thread) {
  int32_t code = VXEC_OK;
  Thr *found = ThrGet(thread, &code);
  if (found == nullptr) return code;
  std::unique_ptr<Thr> thr(found);
  VU_LOG(VU_LOG_DBUG, "Killing thread 0x%p", static_cast<void *>(thr.get()));
  pthread_cancel(thr->tid);
  thr->run->finished.store(true);
  releaseThread(std::move(thr));
  return VXEC_OK;
}

bool vuThreadFinished(vuThread thread, int32_t *code) {
  Thr *thr = ThrGet(thread, code);
  return thr == nullptr || thr->run->finished.load();
}

vuThreadId vuThreadNativeId(vuThread thread, int32_t *code) {
  Thr *thr = ThrGet(thread, code);
  return thr == nullptr ? 0 : thr->tid;
}

vu_tid vuThreadGetId(void) { return static_cast<vu_tid>(gettid()); }

void vuThreadSetName(trans_chars name) {
  t_logPidEnd = nullptr;
  t_pidEnd[0] = '\0';
  t_vuThreadName = nullptr;
  t_threadName[0] = '\0';
  if (name == nullptr) return;
  snprintf(t_pidEnd, sizeof t_pidEnd, ".%ld]:[%s]:", static_cast<long>(vuThreadGetId()), name);
  t_logPidEnd = t_pidEnd;
  snprintf(t_threadName, sizeof t_threadName, "%s", name);
  t_vuThreadName = t_threadName;
  /* The system keeps 15 bytes of a name, for debuggers and top. */
  char systemName[16];
  snprintf(systemName, sizeof systemName, "%s", name);
  pthread_setname_np(pthread_self(), systemName);
}

perm_chars vuThreadGetName(void) { return t_vuThreadName; }

void setPidEnd(void) {
  t_logPidEnd = nullptr;
  t_pidEnd[0] = '\0';
  const vu_tid tid = vuThreadGetId();
  if (tid == static_cast<vu_tid>(getpid())) {
    t_logPidEnd = kStaticPidEnd;
    return;
  }
  const int32_t number = g_unnamedThreads.fetch_add(1) + 1;
  snprintf(t_pidEnd, sizeof t_pidEnd, ".%ld]:[thread-%03d]:", static_cast<long>(tid), number);
  t_logPidEnd = t_pidEnd;
}

void freePidEnd(void) {
  t_logPidEnd = nullptr;
  t_pidEnd[0] = '\0';
}

perm_chars vuThreadLogTag(void) {
  if (t_logPidEnd == nullptr) setPidEnd();
  return t_logPidEnd;
}

/* --- Mutexes ------------------------------------------------------------ */

vuMutex vuMutexInit(void) {
  vuClearError();
  return std::make_unique<Mux>().release();
}

vuMutex vuMutexFree(vuMutex mutex) {
  if (Mux *mux = vu::handleGet<Mux>(mutex, VU_TYPE_MUTEX)) {
    std::unique_ptr<Mux> owned(mux);
    owned->type = 0;
  }
  return nullptr;
}

void vuMutexLockLoc(vuMutex mutex, const char *, const char *, int32_t) {
  Mux *mux = MuxGetOrDie(mutex);
  mux->mux.lock();
  ++mux->lCnt;
}

bool vuMutexTryLockLoc(vuMutex mutex, const char *, const char *, int32_t) {
  Mux *mux = MuxGetOrDie(mutex);
  if (!mux->mux.try_lock()) return false;
  ++mux->tlCnt;
  return true;
}

void vuMutexUnlockLoc(vuMutex mutex, const char *, const char *, int32_t) {
  Mux *mux = MuxGetOrDie(mutex);
  ++mux->ulCnt;
  mux->mux.unlock();
}

/* --- Conditions --------------------------------------------------------- */

vuCond vuCondInit(void) {
  vuClearError();
  return std::make_unique<Cond>().release();
}

vuCond vuCondFree(vuCond cond) {
  if (Cond *c = vu::handleGet<Cond>(cond, VU_TYPE_COND)) {
    std::unique_ptr<Cond> owned(c);
    owned->type = 0;
  }
  return nullptr;
}

void vuCondSignal(vuCond cond) { CondGetOrDie(cond)->cond.notify_one(); }

void vuCondWait(vuCond cond, vuMutex mutex) {
  Mux *mux = MuxGetOrDie(mutex);
  Cond *c = CondGetOrDie(cond);
  vu::condWait(c->cond, mux->mux);
}

void vuCondWaitTil(vuCond cond, vuMutex mutex, int32_t timeoutMs) {
  Mux *mux = MuxGetOrDie(mutex);
  Cond *c = CondGetOrDie(cond);
  if (timeoutMs < 0) return;
  if (timeoutMs == 0) {
    vu::condWait(c->cond, mux->mux);
    return;
  }
  vu::condWaitUntil(c->cond, mux->mux, vu::monotonicAt(vu::monotonicMs(), timeoutMs));
}

/* --- Counters ----------------------------------------------------------- */

vuCount vuCounterNew(int64_t initial) {
  auto counter = std::make_unique<tsc>();
  counter->count.store(initial);
  return counter.release();
}

int64_t vuCounterIncValue(vuCount counter, int64_t amount, int32_t *code) {
  tsc *c = tscGet(counter, code);
  return c == nullptr ? 0 : c->count.fetch_add(amount) + amount;
}

int64_t vuCountSetValue(vuCount counter, int64_t value, int32_t *code) {
  tsc *c = tscGet(counter, code);
  return c == nullptr ? 0 : c->count.exchange(value);
}

vuCount vuCountFree(vuCount counter) {
  if (tsc *c = tscGet(counter, nullptr)) {
    std::unique_ptr<tsc> owned(c);
    owned->type = 0;
  }
  return nullptr;
}

/* --- Backtraces --------------------------------------------------------- */

void vuBacktraceInit(perm_chars executablePath) { g_procPath = executablePath; }

__attribute__((noinline)) vuList vuBacktrace(int32_t *code) {
  void *frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  /* The frames run from the innermost outwards; the walk starts at the
   * caller of this function (an instrumented build may add frames of its
   * own before it). */
  const void *caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < count; ++i) {
    if (frames[i] == caller) {
      first = i;
      break;
    }
  }
  vuList list = vuListNew(vuTypePtr(freeTraceItem));
  /* Each frame goes to the front, so the list ends with the caller. */
  for (int i = first; i < count && frames[i] != nullptr; ++i) {
    auto trace = std::make_unique<Trace>();
    trace->addr = frames[i];
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
      trace->func = strdup(info.dli_sname);
      if (trace->func == nullptr) vuAbortf("failed to duplicate string");
      trace->offset = reinterpret_cast<vu_uint>(frames[i]) - reinterpret_cast<vu_uint>(info.dli_saddr);
    }
    vuListInsertIdx(list, 0, trace.release());
  }
  if (code != nullptr) *code = VXEC_OK;
  return list;
}

perm_chars vuTraceStr(vuTrace trace) {
  Trace *t = TraceGet(trace);
  if (t == nullptr) return nullptr;
  if (t->str != nullptr) return t->str;
  char text[512];
  if (t->func != nullptr && t->file != nullptr && t->line != 0) {
    snprintf(text, sizeof text, "%s(%s:%d 0x%p)", t->func, t->file, static_cast<int>(t->line), t->addr);
  } else if (t->func != nullptr) {
    snprintf(text, sizeof text, "%s(0x%p)", t->func, t->addr);
  } else if (t->file != nullptr && t->line != 0) {
    snprintf(text, sizeof text, "%s:%d 0x%p", t->file, static_cast<int>(t->line), t->addr);
  } else {
    snprintf(text, sizeof text, "0x%p", t->addr);
  }
  t->str = strdup(text);
  if (t->str == nullptr) vuAbortf("failed to duplicate string");
  return t->str;
}

perm_chars vuTraceFilePath(vuTrace trace) {
  Trace *t = TraceGet(trace);
  return t == nullptr ? nullptr : t->filePath;
}

perm_chars vuTraceFileName(vuTrace trace) {
  Trace *t = TraceGet(trace);
  return t == nullptr ? nullptr : t->file;
}

perm_chars vuTraceFunc(vuTrace trace) {
  Trace *t = TraceGet(trace);
  return t == nullptr ? nullptr : t->func;
}

uint32_t vuTraceLine(vuTrace trace) {
  Trace *t = TraceGet(trace);
  return t == nullptr ? 0 : t->line;
}

vu_uint vuTraceOffset(vuTrace trace) {
  Trace *t = TraceGet(trace);
  return t == nullptr ? 0 : t->offset;
}

perm_ptr vuTraceAddr(vuTrace trace) {
  Trace *t = TraceGet(trace);
  return t == nullptr ? nullptr : t->addr;
}

void vuTraceLog(trans_chars tag, uint32_t skip) {
  vuList frames = vuBacktrace(nullptr);
  const uint32_t size = vuListSize(frames, nullptr);
  if (size == 0) {
    VU_LOG(VU_LOG_VERB, "%s vuBacktrace not supported", tag);
  } else {
    /* Our own frame is the innermost one; `skip` counts from there. */
    uint32_t keep = size > skip ? size - skip : 0;
    vuListElmt e = vuListHead(frames, nullptr);
    for (void *item = vuListNextData(&e, nullptr); e != nullptr && keep > 0;
         item = vuListNextData(&e, nullptr), --keep) {
      VU_LOG(VU_LOG_VERB, "%s %s", tag, vuTraceStr(static_cast<vuTrace>(item)));
    }
  }
  vuListFree(frames);
}
