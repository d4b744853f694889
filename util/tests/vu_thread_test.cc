/*
 * Exercises threads, their names and log tags, mutexes, conditions, counters, backtraces and the
 * cancellation of blocked threads. Workers share a structure on the test's stack and report
 * through atomic flags, which the test polls with Eventually. In the cancellation tests the order
 * matters: the worker must be seen waiting before it is cancelled, and seen unwound before the
 * shared structure goes away. Time limits are checked with slack for scheduling.
 */
#include "vu_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "vu_list.h"
#include "vu_list_record.h"
#include "vu_string.h"
#include "vu_time.h"

namespace {

using Clock = std::chrono::steady_clock;

msec_t elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void *returnContext(void *context) { return context; }

/* Sets the flag it is given from a destructor: proves that a cancelled
 * thread unwinds its frames. */
struct SetOnExit {
  std::atomic<bool> *flag;
  ~SetOnExit() { flag->store(true); }
};

// Lives on the test's stack and is used by the worker to its very end, so a test must not return
// before unwound is set.
struct Sleeper {
  std::atomic<bool> started{false};
  std::atomic<bool> unwound{false};
  vuMutex mutex = vuMutexInit();
  vuCond never = vuCondInit();
  ~Sleeper() {
    vuCondFree(never);
    vuMutexFree(mutex);
  }
};

/* Waits on a condition nobody signals. */
void *waitForever(void *context) {
  auto *sleeper = static_cast<Sleeper *>(context);
  // Declared before the lock and therefore destroyed after it: once unwound is true, the mutex has
  // been released and the test may free it.
  SetOnExit onExit{&sleeper->unwound};
  vu::MutexLock lock(sleeper->mutex);
  sleeper->started.store(true);
  // The loop has no exit. Each wait ends after a second at most and starts again, so the thread
  // can leave only by being cancelled.
  for (;;) vuCondWaitTil(sleeper->never, sleeper->mutex, 1000);
  return nullptr;
}

/* Sleeps in the system's sleep call. */
void *sleepForever(void *context) {
  auto *sleeper = static_cast<Sleeper *>(context);
  SetOnExit onExit{&sleeper->unwound};
  sleeper->started.store(true);
  for (;;) vuSleepMs(1000);
  return nullptr;
}

TEST(Threads, CreateRefusesMissingStartFunction) {
  // Plants an earlier message, so the check below proves that the refusal set its own.
  vuSetError("old");
  EXPECT_EQ(vuThreadCreate(nullptr, vuStrDup("named"), nullptr), nullptr);  // the name is released too
  EXPECT_STREQ(vuLastError(), "vuStartFunc is required but NULL");
}

TEST(Threads, WaitDeliversTheResultOfAFinishedThread) {
  int context = 7;
  const auto start = Clock::now();
  vuThread thread = vuThreadCreate(returnContext, vuStrDup("quick"), &context);
  ASSERT_NE(thread, nullptr);
  void *result = nullptr;
  EXPECT_TRUE(vuThreadWait(thread, 5, &result));
  EXPECT_EQ(result, &context);
  // Well below the limit of 5 seconds, which shows that the wait ends with the thread and does not
  // sit out its time.
  EXPECT_LT(elapsedMs(start), 4000);
}

TEST(Threads, JoinDeliversTheResult) {
  int context = 3;
  vuThread thread = vuThreadCreateBg(returnContext, nullptr, &context);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(vuThreadNativeId(thread, nullptr), 0u);
  void *result = nullptr;
  EXPECT_EQ(vuThreadJoin(thread, &result), VXEC_OK);
  EXPECT_EQ(result, &context);

  thread = vuThreadCreate(returnContext, nullptr, &context);
  result = nullptr;
  // So many seconds cannot be turned into milliseconds or added to the current time without
  // overflow, so the limit has to be handled with care and must not end up in the past.
  EXPECT_TRUE(vuThreadWait(thread, INT64_MAX, &result));  // no limit to speak of
  EXPECT_EQ(result, &context);
}

TEST(Threads, WaitCancelsAThreadThatOutlivesTheLimit) {
  Sleeper sleeper;
  vuThread thread = vuThreadCreate(waitForever, vuStrDup("sleeper"), &sleeper);
  // Cancelling earlier could hit the thread before onExit exists, and unwound would then never be
  // set.
  ASSERT_TRUE(vxtest::Eventually([&] { return sleeper.started.load(); }));
  int32_t code = -1;
  EXPECT_FALSE(vuThreadFinished(thread, &code));
  EXPECT_EQ(code, VXEC_OK);

  const auto start = Clock::now();
  // Starts out non-NULL to show that a wait that gives up clears the result.
  void *result = &sleeper;
  EXPECT_FALSE(vuThreadWait(thread, 1, &result));
  EXPECT_EQ(result, nullptr);
  EXPECT_LE(elapsedMs(start), 1900);  // at most a second, and some scheduling
  // The cancelled thread leaves by unwinding, running its destructors.
  EXPECT_TRUE(vxtest::Eventually([&] { return sleeper.unwound.load(); }));
}

TEST(Threads, WaitOfZeroSecondsCancelsAtOnce) {
  Sleeper sleeper;
  vuThread thread = vuThreadCreate(waitForever, nullptr, &sleeper);
  ASSERT_TRUE(vxtest::Eventually([&] { return sleeper.started.load(); }));
  const auto start = Clock::now();
  EXPECT_FALSE(vuThreadWait(thread, 0, nullptr));
  EXPECT_LT(elapsedMs(start), 500);
  EXPECT_TRUE(vxtest::Eventually([&] { return sleeper.unwound.load(); }));
}

TEST(Threads, KillCancelsAThreadInASystemSleep) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer loses track of a thread cancelled in a blocking system call";
#endif
  Sleeper sleeper;
  vuThread thread = vuThreadCreate(sleepForever, nullptr, &sleeper);
  ASSERT_TRUE(vxtest::Eventually([&] { return sleeper.started.load(); }));
  // A successful return means only that the cancellation was requested; the flag shows when the
  // thread has really left its frames.
  EXPECT_EQ(vuThreadKill(thread), VXEC_OK);
  EXPECT_TRUE(vxtest::Eventually([&] { return sleeper.unwound.load(); }));
}

TEST(Threads, BadHandles) {
  auto *small = reinterpret_cast<vuThread>(1);
  int32_t code = -1;
  EXPECT_FALSE(vuThreadWait(nullptr, 1, nullptr));
  EXPECT_FALSE(vuThreadWait(small, 1, nullptr));
  // A bad handle counts as finished, so a loop that polls for the end does not run for ever; the
  // code tells the difference.
  EXPECT_TRUE(vuThreadFinished(nullptr, &code));
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  EXPECT_TRUE(vuThreadFinished(small, &code));
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuThreadNativeId(small, &code), 0u);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuThreadJoin(nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuThreadJoin(small, nullptr), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuThreadKill(nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuThreadKill(small), VXEC_INVALID_PARAMETER);
}

/* --- Names and log tags ------------------------------------------------ */

struct Seen {
  std::string name;
  std::string tag;
};

void *recordName(void *context) {
  auto *seen = static_cast<Seen *>(context);
  perm_chars name = vuThreadGetName();
  seen->name = name != nullptr ? name : "(none)";
  seen->tag = vuThreadLogTag();
  return nullptr;
}

TEST(ThreadNames, AStartedThreadCarriesItsNameInItsTag) {
  Seen seen;
  vuThread thread = vuThreadCreate(recordName, vuStrDup("logger1"), &seen);
  ASSERT_TRUE(vuThreadWait(thread, 5, nullptr));
  EXPECT_EQ(seen.name, "logger1");
  const std::string suffix = "]:[logger1]:";
  // Has to hold before the subtraction below, which is unsigned and would wrap for a shorter tag.
  ASSERT_GT(seen.tag.size(), suffix.size());
  EXPECT_EQ(seen.tag[0], '.');
  EXPECT_EQ(seen.tag.substr(seen.tag.size() - suffix.size()), suffix);
}

TEST(ThreadNames, LongNamesAreCutAndNullRemovesTheName) {
  // Runs in a thread of its own, so renaming does not touch the thread that runs the tests.
  std::thread([] {
    const std::string longName(100, 'n');
    vuThreadSetName(longName.c_str());
    EXPECT_EQ(std::string(vuThreadGetName()), std::string(63, 'n'));
    // The limit applies to the whole tag: the thread number and brackets use up part of the 63
    // characters, and the name is cut further to fit.
    EXPECT_EQ(strlen(vuThreadLogTag()), 63u);
    vuThreadSetName(nullptr);
    EXPECT_EQ(vuThreadGetName(), nullptr);
  }).join();
}

TEST(ThreadNames, UnnamedThreadsAreNumberedInTheOrderTheyFirstLog) {
  std::string first;
  std::string second;
  // Each thread is joined before the next one starts, so the order of their first tags is certain
  // and the numbers must be consecutive.
  std::thread([&] { first = vuThreadLogTag(); }).join();
  std::thread([&] { second = vuThreadLogTag(); }).join();
  int tid1 = 0, tid2 = 0, n1 = 0, n2 = 0;
  // %d reads decimal digits and skips leading zeros, so a padded number such as 001 gives 1.
  ASSERT_EQ(sscanf(first.c_str(), ".%d]:[thread-%d]:", &tid1, &n1), 2) << first;
  ASSERT_EQ(sscanf(second.c_str(), ".%d]:[thread-%d]:", &tid2, &n2), 2) << second;
  EXPECT_EQ(n2, n1 + 1);
  EXPECT_NE(tid1, getpid());

  // The main thread of the process has the short tag.
  freePidEnd();
  setPidEnd();
  EXPECT_STREQ(vuThreadLogTag(), "]:");
  // On the main thread the thread id equals the process id, which is why the tag needs no number
  // of its own.
  EXPECT_EQ(vuThreadGetId(), static_cast<vu_tid>(getpid()));
}

TEST(ThreadNames, TagNumbersHaveThreeDigits) {
  std::string tag;
  std::thread([&] {
    // Calling this from another thread must not give that thread the short tag of the main one.
    setPidEnd();
    tag = vuThreadLogTag();
  }).join();
  const auto open = tag.find("[thread-");
  ASSERT_NE(open, std::string::npos);
  // At least, not exactly, this length: three digits are the minimum, and numbers above 999 take
  // more room.
  EXPECT_GE(tag.size() - open, strlen("[thread-001]:"));
}

/* --- Mutexes and conditions -------------------------------------------- */

TEST(Mutexes, TryLockFailsAtOnceWhileAnotherThreadHoldsIt) {
  vuMutex mutex = vuMutexInit();
  ASSERT_NE(mutex, nullptr);
  vuMutexLock(mutex);
  // Preset to the opposite of what is expected, so false must come from the attempt itself.
  bool took = true;
  std::thread([&] { took = vuMutexTryLock(mutex); }).join();
  EXPECT_FALSE(took);
  vuMutexUnlock(mutex);
  std::thread([&] {
    took = vuMutexTryLock(mutex);
    // The thread that took the mutex has to release it itself, and it must be free again before
    // vuMutexFree.
    if (took) vuMutexUnlock(mutex);
  }).join();
  EXPECT_TRUE(took);
  EXPECT_EQ(vuMutexFree(mutex), nullptr);
  EXPECT_EQ(vuMutexFree(reinterpret_cast<vuMutex>(1)), nullptr);
}

TEST(MutexesDeathTest, BadHandlesEndTheProcess) {
  // Each statement runs in a child process, so the mutex and condition here stay usable. The
  // number in the message tells the cause: 64 for a NULL handle, 77 for one that is not valid.
  EXPECT_DEATH(vuMutexLock(nullptr), "failed getting mutex 64");
  EXPECT_DEATH(vuMutexUnlock(reinterpret_cast<vuMutex>(1)), "failed getting mutex 77");
  vuMutex mutex = vuMutexInit();
  EXPECT_DEATH(vuCondWait(nullptr, mutex), "failed getting condition 64");
  EXPECT_DEATH(vuCondSignal(reinterpret_cast<vuCond>(1)), "failed getting condition 77");
  vuCond cond = vuCondInit();
  EXPECT_DEATH(vuCondWaitTil(cond, nullptr, 10), "failed getting mutex 64");  // the mutex is tested first
  vuCondFree(cond);
  vuMutexFree(mutex);
}

// open is a plain bool and may be touched only with the mutex held; the two atomics are polled by
// the test without it.
struct Gate {
  vuMutex mutex = vuMutexInit();
  vuCond cond = vuCondInit();
  bool open = false;
  std::atomic<bool> waiting{false};
  std::atomic<bool> unwound{false};
  ~Gate() {
    vuCondFree(cond);
    vuMutexFree(mutex);
  }
};

TEST(Conditions, WaitWithoutLimitReturnsWhenSignalled) {
  Gate gate;
  std::thread waiter([&] {
    vu::MutexLock lock(gate.mutex);
    // Set while the mutex is held. The test can then take the mutex only once the wait has
    // released it, so the signal cannot come too early and be lost.
    gate.waiting.store(true);
    while (!gate.open) vuCondWaitTil(gate.cond, gate.mutex, 0);
  });
  ASSERT_TRUE(vxtest::Eventually([&] { return gate.waiting.load(); }));
  {
    vu::MutexLock lock(gate.mutex);
    gate.open = true;
    vuCondSignal(gate.cond);
  }
  waiter.join();
}

TEST(Conditions, TimedWaitEndsAtItsLimitAndNegativeLimitsDoNotWait) {
  Gate gate;
  vu::MutexLock lock(gate.mutex);
  auto start = Clock::now();
  // More than a second and not a whole number of seconds, so the deadline needs both its seconds
  // and its fraction right. The lower bound allows 10 ms for rounding.
  vuCondWaitTil(gate.cond, gate.mutex, 1500);
  const msec_t waited = elapsedMs(start);
  EXPECT_GE(waited, 1490);
  EXPECT_LT(waited, 4000);

  start = Clock::now();
  // A negative limit has already passed, whereas 0 means waiting without limit.
  vuCondWaitTil(gate.cond, gate.mutex, -5);
  EXPECT_LT(elapsedMs(start), 500);
  // The mutex is still held by this thread after the waits.
  bool took = true;
  std::thread([&] { took = vuMutexTryLock(gate.mutex); }).join();
  EXPECT_FALSE(took);
}

void *waitAtGate(void *context) {
  auto *gate = static_cast<Gate *>(context);
  // Comes before the lock for the same reason as in waitForever: the flag goes up last.
  SetOnExit onExit{&gate->unwound};
  vu::MutexLock lock(gate->mutex);
  gate->waiting.store(true);
  while (!gate->open) vuCondWait(gate->cond, gate->mutex);
  return nullptr;
}

/* A thread cancelled in a condition wait leaves with the mutex locked; its
 * guard unlocks it during the unwind. */
TEST(Conditions, CancelledWaiterReleasesTheMutexThroughItsGuard) {
  Gate gate;
  vuThread thread = vuThreadCreate(waitAtGate, vuStrDup("gate"), &gate);
  ASSERT_TRUE(vxtest::Eventually([&] { return gate.waiting.load(); }));
  EXPECT_EQ(vuThreadKill(thread), VXEC_OK);
  ASSERT_TRUE(vxtest::Eventually([&] { return gate.unwound.load(); }));
  ASSERT_TRUE(vxtest::Eventually([&] {
    // A lock obtained by the probe must be given back, or the mutex would still be locked when
    // gate is destroyed.
    if (!vuMutexTryLock(gate.mutex)) return false;
    vuMutexUnlock(gate.mutex);
    return true;
  }));
}

/* --- Counters ------------------------------------------------------------ */

TEST(Counters, AddAndSetReturnTheRightValues) {
  vuCount counter = vuCounterNew(10);
  int32_t code = -1;
  // Adding returns the new value, 10 + 3 = 13, while setting returns the one it replaced, again
  // 13. Adding 0 is the way to read a counter.
  EXPECT_EQ(vuCounterIncValue(counter, 3, &code), 13);
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_EQ(vuCountSetValue(counter, 0, &code), 13);
  EXPECT_EQ(vuCounterIncValue(counter, -2, nullptr), -2);
  EXPECT_EQ(vuCounterIncValue(counter, 0, nullptr), -2);

  // Errors return 0, which is a valid count too, so only the code tells them apart.
  EXPECT_EQ(vuCounterIncValue(nullptr, 1, &code), 0);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuCountSetValue(reinterpret_cast<vuCount>(1), 1, &code), 0);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuCountFree(counter), nullptr);
}

TEST(Counters, EveryChangeCountsUnderContention) {
  vuCount counter = vuCounterNew(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads add 10000 each; an addition that read and wrote in separate steps would lose
    // some and end below 40000.
    threads.emplace_back([counter] {
      for (int i = 0; i < 10000; ++i) vuCounterIncValue(counter, 1, nullptr);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(vuCounterIncValue(counter, 0, nullptr), 40000);
  vuCountFree(counter);
}

/* --- Backtraces ---------------------------------------------------------- */

__attribute__((noinline)) vuList traceHere() {
  vuList frames = vuBacktrace(nullptr);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return frames;
}

TEST(Backtraces, ListRunsFromTheOutermostFrameToTheCaller) {
  int32_t code = -1;
  vuBacktraceInit("/proc/self/exe");
  vuList frames = traceHere();
  ASSERT_NE(frames, nullptr);
  const uint32_t size = vuListSize(frames, nullptr);
  ASSERT_GT(size, 2u);

  // Index -1 counts from the end, where the frame nearest to the call stands.
  auto *innermost = static_cast<vuTrace>(vuListIdxData(frames, -1, &code));
  ASSERT_EQ(code, VXEC_OK);
  const auto *addr = static_cast<const char *>(vuTraceAddr(innermost));
  const auto *function = reinterpret_cast<const char *>(&traceHere);
  // The recorded address is where execution goes on after the call, so it lies beyond the
  // function's first byte; 512 is a generous limit for so small a body.
  EXPECT_GT(addr, function);
  EXPECT_LT(addr, function + 512);

  bool named = false;
  vuListElmt e = vuListHead(frames, nullptr);
  for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
    auto *trace = static_cast<vuTrace>(item);
    char expected[600];
    // Not every frame has a name; one without it is shown by its address alone.
    if (vuTraceFunc(trace) != nullptr) {
      named = true;
      snprintf(expected, sizeof expected, "%s(0x%p)", vuTraceFunc(trace), vuTraceAddr(trace));
    } else {
      snprintf(expected, sizeof expected, "0x%p", vuTraceAddr(trace));
    }
    EXPECT_STREQ(vuTraceStr(trace), expected);
    EXPECT_EQ(vuTraceStr(trace), vuTraceStr(trace));  // made once
    // Path and line are absent even for frames whose function name was found.
    EXPECT_EQ(vuTraceFilePath(trace), nullptr);
    EXPECT_EQ(vuTraceFileName(trace), nullptr);
    EXPECT_EQ(vuTraceLine(trace), 0u);
  }
  EXPECT_TRUE(named);  // the C library's start-up frames have exported names
  vuListFree(frames);
}

TEST(Backtraces, AccessorsRefuseOtherHandles) {
  auto *small = reinterpret_cast<vuTrace>(1);
  EXPECT_EQ(vuTraceStr(nullptr), nullptr);
  EXPECT_EQ(vuTraceStr(small), nullptr);
  EXPECT_EQ(vuTraceFunc(small), nullptr);
  EXPECT_EQ(vuTraceAddr(small), nullptr);
  // Numeric accessors answer 0 where the others answer NULL, so a bad handle gives no separate
  // error.
  EXPECT_EQ(vuTraceOffset(small), 0u);
  vuTraceLog("trace", 1);  // writes nothing before a logger is set up
}

/* --- Cancellation inside the containers' waits --------------------------- */

struct QueueReader {
  vuList list;
  std::atomic<bool> unwound{false};
};

void *popForAMinute(void *context) {
  auto *reader = static_cast<QueueReader *>(context);
  SetOnExit onExit{&reader->unwound};
  // The list stays empty and the minute is far longer than the test, so the thread leaves this
  // wait by cancellation.
  vuListTryPop(reader->list, 60000, nullptr);
  return nullptr;
}

void *appendToFullList(void *context) {
  auto *reader = static_cast<QueueReader *>(context);
  SetOnExit onExit{&reader->unwound};
  vuListAppendPtr(reader->list, "late");
  return nullptr;
}

TEST(Cancellation, AReaderCancelledInATimedPopLeavesTheListUsable) {
  QueueReader reader{vuListNew(vuTypeStrRef())};
  vuThread thread = vuThreadCreate(popForAMinute, vuStrDup("reader"), &reader);
  // The reader count shows that the thread is inside the pop, so the cancellation hits the wait
  // itself and not the code before it.
  ASSERT_TRUE(vxtest::Eventually([&] { return reader.list->readers.load() == 1; }));
  EXPECT_FALSE(vuThreadWait(thread, 0, nullptr));
  ASSERT_TRUE(vxtest::Eventually([&] { return reader.unwound.load(); }));
  // The count was 1 before, so the unwinding has to take the reader off again. It has done so by
  // now, because the flag is set after the frames of the pop are gone.
  EXPECT_EQ(reader.list->readers.load(), 0);

  EXPECT_EQ(vuListAppendPtr(reader.list, "a"), VXEC_OK);  // the mutex was released
  int32_t code = -1;
  EXPECT_STREQ(static_cast<const char *>(vuListTryPop(reader.list, 10, &code)), "a");
  EXPECT_EQ(code, VXEC_OK);
  vuListFree(reader.list);
}

TEST(Cancellation, AWriterCancelledWhileWaitingForRoomGivesUpItsTurn) {
  // Room for a single item, so once "first" is in, the next writer has to wait.
  QueueReader writer{vuListNewBound(vuTypeStrRef(), 1, true)};
  ASSERT_EQ(vuListAppendPtr(writer.list, "first"), VXEC_OK);
  vuThread thread = vuThreadCreate(appendToFullList, vuStrDup("writer"), &writer);
  ASSERT_TRUE(vxtest::Eventually([&] { return writer.list->waiters.load() == 1; }));
  EXPECT_EQ(vuThreadKill(thread), VXEC_OK);
  ASSERT_TRUE(vxtest::Eventually([&] { return writer.unwound.load(); }));
  EXPECT_EQ(writer.list->waiters.load(), 0);
  // A ticket left behind would keep every later writer waiting for a turn that never ends.
  EXPECT_TRUE(writer.list->tickets.empty());

  // Its ticket no longer stands in the way of the next ordered writer.
  std::atomic<int32_t> next{-1};
  std::thread second([&] { next.store(vuListAppendPtr(writer.list, "second")); });
  // The second writer must be waiting before the pop, so that it really is the pop that lets it go
  // on.
  ASSERT_TRUE(vxtest::Eventually([&] { return writer.list->waiters.load() == 1; }));
  int32_t code = -1;
  EXPECT_STREQ(static_cast<const char *>(vuListPop(writer.list, &code)), "first");
  EXPECT_TRUE(vxtest::Eventually([&] { return next.load() == VXEC_OK; }));
  second.join();
  EXPECT_STREQ(static_cast<const char *>(vuListIdxData(writer.list, 0, nullptr)), "second");
  vuListFree(writer.list);
}

}  // namespace
