/*
 * The instance's life inside the engine (kx_life.h).
 */
#include "kx_life.h"

#include <chrono>
#include <mutex>

#include "kx_inst.h"
#include "kx_inst_events.h"
#include "kx_inst_threads.h"
#include "tk_misc.h"
#include "vu_handle.h"
#include "vxec.h"

namespace kx {

namespace {

/* The instance whose own thread the calling thread is; NULL on the host's
 * threads. */
thread_local const settings *t_instanceOfThread = nullptr;

}  // namespace

settings *settingsGet(const void *handle, int32_t *code) {
  int32_t rc = VXEC_OK;
  auto *ctx = vu::handleGet<settings>(handle, TK_TYPE_CONTEXT, &rc);
  if (ctx != nullptr && ctx->e == nullptr) {
    rc = VXEC_INVALID_PARAMETER;
    ctx = nullptr;
  }
  if (code != nullptr) *code = rc;
  return ctx;
}

void requestQuit(settings *ctx) {
  EngineThreads &threads = threadsOf(ctx);
  EngineEvents &events = eventsOf(ctx);
  {
    std::lock_guard lock(threads.quitMux);
    threads.quit.store(true);
  }
  notifyAllWaiters(threads);
  {
    std::lock_guard lock(events.evMux);
  }
  events.evCv.notify_all();
  /* The toolkit's pauses on this instance's flag (tkWaitQuit). */
  tkWakeQuitWaiters();
}

void markInstanceThread(const settings *ctx) { t_instanceOfThread = ctx; }

bool onInstanceThread(const settings *ctx) { return ctx != nullptr && t_instanceOfThread == ctx; }

bool waitForQuit(settings *ctx, int64_t ms) {
  EngineThreads &threads = threadsOf(ctx);
  std::unique_lock lock(threads.quitMux);
  return threads.quitCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return threads.quit.load(); });
}

}  // namespace kx
