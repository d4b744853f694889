/*
 * The instance's life and its threads (a part of the engine instance,
 * kx_record.h): the run and quit flags, the engine clock a test may set or
 * speed up, the lock and condition variables every engine thread waits on
 * (kx_wait.h says who waits on which and what wakes them), the named
 * threads, what a fatal stop tells the host and the instance's share of its
 * own lifetime.
 */
#ifndef KX_INST_THREADS_H
#define KX_INST_THREADS_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct settings;

namespace kx {

/* The kinds of waiting engine threads, each with its own condition
 * variable under quitMux (kx_wait.h says who waits on which and what wakes
 * it). */
enum class Waiter : uint8_t {
  general,      /* quitCv: waitForQuit and the plain sleeps */
  activity,     /* the activity thread */
  pull,         /* the pull thread */
  folderLock,   /* a pull lock waiting for its folder's folder and download locks; a folder run for a pull */
  downloadLock, /* a folder thread waiting for the download lock */
  download,     /* the download thread */
  upload,       /* the upload thread */
  push,         /* the push thread */
  notify,       /* "ws" */
  wsio,         /* "wsio" holding no connection */
};
inline constexpr size_t kWaiterKinds = 10;
static_assert(static_cast<size_t>(Waiter::wsio) + 1 == kWaiterKinds);

/* One named engine thread: its handle, and the flag its wrapper raises as
 * the thread's very last act, which kxStop waits on. */
struct NamedThread {
  std::string name;
  std::thread thread;
  struct Done {
    std::mutex mux;
    std::condition_variable cv;
    bool finished = false;
  };
  std::shared_ptr<Done> done = std::make_shared<Done>();
};

struct EngineThreads {
  std::atomic<bool> running{false};
  std::atomic<bool> quit{false};
  std::atomic<bool> ccaQuit{false};
  /* Milliseconds a fatal stop waits after queuing its event, so that the
   * dispatch thread can deliver it: 1000 from the making on, 10000 from
   * kxStart on. */
  std::atomic<int32_t> deathDelay{1000};
  /* What a fatal stop tells the host before that wait (kx_fatal.h): event
   * 245 through the event queue (kx_events.h noticeFatalStop), handed in
   * when the instance is made, so that the fatal stop, which every layer
   * may reach, includes nothing of the layers above it. NULL: nothing is
   * told. Set before any other thread sees the instance. */
  void (*fatalNotice)(settings *ctx, const char *message) = nullptr;

  /* The engine clock in milliseconds when a test set it; 0: the system
   * clock (engineNowMs). */
  std::atomic<int64_t> testNowMs{0};
  /* Test-only time scale: from the system time scaleRealMs on (when the
   * engine clock read scaleEngineMs) the engine clock runs timeScale times
   * as fast as the system clock (1: real time). Set before kxStart. */
  std::atomic<int64_t> timeScale{1};
  std::atomic<int64_t> scaleRealMs{0};
  std::atomic<int64_t> scaleEngineMs{0};

  /* Wakes every thread that waits for quit. */
  std::mutex quitMux;
  std::condition_variable quitCv;
  /* The condition variables of the other Waiter kinds, under quitMux, by
   * kind less one (waiterCv). */
  std::array<std::condition_variable, kWaiterKinds - 1> waiterCvs;

  /* The named threads in start order. */
  std::vector<NamedThread> threads;

  /* The instance's own share of its lifetime (kx_record.h). */
  std::shared_ptr<void> life;
};

/* The condition variable the waiters of kind `who` wait on. */
inline std::condition_variable &waiterCv(EngineThreads &t, Waiter who) {
  return who == Waiter::general ? t.quitCv : t.waiterCvs[static_cast<size_t>(who) - 1];
}

/* Wakes every waiter of every kind; the caller made its change visible
 * under quitMux or has locked and released it since. */
inline void notifyAllWaiters(EngineThreads &t) {
  t.quitCv.notify_all();
  for (std::condition_variable &cv : t.waiterCvs) cv.notify_all();
}

}  // namespace kx

#endif
