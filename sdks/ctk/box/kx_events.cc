/*
 * The event queue and the dispatch thread.
 *
 * This is the dispatch thread's core: queue, delivery in order, the quit on
 * 245 and 246, and the marker refresh. The filters and coalescing of single
 * codes (transfer state, on-line state, blocked files, gone boxes) join it
 * with the synchronisation threads that raise those events.
 */
#include "kx_events.h"

#include <stdio.h>

#include <chrono>
#include <string>

#include "kx_db.h"
#include "kx_instance.h"
#include "kx_marker.h"
#include "vu_log.h"
#include "vu_time.h"
#include "vxec.h"

namespace kx {

namespace {

constexpr auto kQueueWait = std::chrono::milliseconds(250);

void logEvent(uint32_t level, const char *what, const AppEvent &ev) {
  if (!vuDoesLog(level)) return;
  vuDoLog(level, __FILE__, __func__, __LINE__, "%s type: '%s' string: '%s' stuff: %ld (0x%lx)", what, eventWord(ev.type),
          ev.hasText ? ev.text.c_str() : "", static_cast<long>(ev.stuff), static_cast<unsigned long>(ev.stuff));
}

void push(settings *ctx, AppEvent ev) {
  if (ctx == nullptr || ctx->e == nullptr) return;
  logEvent(VU_LOG_VERB, "Adding event", ev);
  Engine *e = ctx->e;
  {
    std::lock_guard lock(e->evMux);
    e->appEvs.push_back(std::move(ev));
  }
  e->evCv.notify_one();
}

/* Applies the code's rule and calls the callback; dispatch thread only. */
void handleAppEvent(settings *ctx, const AppEvent &ev) {
  Engine *e = ctx->e;
  logEvent(VU_LOG_VERB, "Handling event:", ev);
  if (ev.type == kEventShutdown) {
    if (ev.stuff != VXEC_CCA_SHUTDOWN) VU_LOG(VU_LOG_CRIT, "Shutting down because of ec: %lld", static_cast<long long>(ev.stuff));
    requestQuit(ctx);
  } else if (ev.type == kEventBug2686) {
    VU_LOG(VU_LOG_CRIT, "Shutting down because of bug 2686!");
    requestQuit(ctx);
  }
  eventHandler cb = nullptr;
  void *user = nullptr;
  {
    std::lock_guard lock(e->evMux);
    cb = e->evcb;
    user = e->evcbCtx;
  }
  if (cb != nullptr) cb(ev.type, ev.stuff, ev.hasText ? ev.text.c_str() : nullptr, user);
}

}  // namespace

const char *eventWord(int32_t type) {
  static const char *const words[] = {"created",        "deleted",      "modified",       "error",
                                      "warning",        "updateStatus", "fileRestored",   "file blocked",
                                      "transferring",   "invitation",   "box rename",     "unsubscribe",
                                      "check password", "save to",      "box gone",       "shutdown",
                                      "unknown",        "started",      "open request",   "version changed",
                                      "websocket failure"};
  if (type < kEventCreated || type > kEventWsFailure) return "unknown";
  return words[type - kEventCreated];
}

void aevPushV(settings *ctx, int32_t type, int64_t stuff, const char *format, va_list args) {
  AppEvent ev;
  ev.type = type;
  ev.stuff = stuff;
  if (format != nullptr) {
    va_list copy;
    va_copy(copy, args);
    const int needed = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed > 0) {
      ev.text.resize(static_cast<size_t>(needed) + 1);
      vsnprintf(ev.text.data(), ev.text.size(), format, args);
      ev.text.resize(static_cast<size_t>(needed));
    }
    ev.hasText = true;
  }
  push(ctx, std::move(ev));
}

void aevPush(settings *ctx, int32_t type, int64_t stuff, const char *format, ...) {
  va_list args;
  va_start(args, format);
  aevPushV(ctx, type, stuff, format, args);
  va_end(args);
}

void aevPushText(settings *ctx, int32_t type, int64_t stuff, const char *text) {
  AppEvent ev;
  ev.type = type;
  ev.stuff = stuff;
  ev.hasText = text != nullptr;
  if (text != nullptr) ev.text = text;
  push(ctx, std::move(ev));
}

void dispatchThread(settings *ctx) {
  Engine *e = ctx->e;
  DbCon *db = threadDb(ctx);
  sec_t markerTime = vuTimeSec() + 2;
  while (!e->quit.load()) {
    AppEvent ev;
    bool got = false;
    {
      std::unique_lock lock(e->evMux);
      e->evCv.wait_for(lock, kQueueWait, [&] { return !e->appEvs.empty() || e->quit.load(); });
      if (!e->appEvs.empty()) {
        ev = std::move(e->appEvs.front());
        e->appEvs.pop_front();
        got = true;
      }
    }
    if (got) handleAppEvent(ctx, ev);
    if (e->quit.load()) break;
    if (vuTimeSec() > markerTime) {
      if (manageConCurrentAccess(ctx, db, false) == VXEC_CCA_SHUTDOWN) {
        e->ccaQuit.store(true);
        aevPushText(ctx, kEventShutdown, VXEC_CCA_SHUTDOWN, nullptr);
      }
      markerTime = vuTimeSec() + 2;
    }
  }
}

}  // namespace kx
