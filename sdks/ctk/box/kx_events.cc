/*
 * The event queue and the dispatch thread.
 *
 * Producers append to the instance's queue under evMux and wake the
 * dispatch thread; it takes one event at a time, runs the filter of its
 * code (the only writer of providerStats, alerts and goneBoxes) and calls
 * the host's callback with no engine lock held. Between events it settles
 * coalesced transfer counts and, every 3 seconds of the engine clock,
 * refreshes the marker and looks for gone boxes.
 *
 * The dispatch thread sleeps on evCv until an event is queued, the instance
 * quits, a test moves the clock, or its next deadline on the engine clock:
 * the marker's refresh, and the second after which a coalesced transfer
 * state is left to deliver (only while one is). The fam thread's queue
 * (famEvCv) is woken with it on quit; a moved clock wakes both
 * (kx_clock.cc).
 */
#include "kx_events.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "kx_bits.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_life.h"
#include "kx_marker.h"
#include "kx_record.h"
#include "kx_strings.h"
#include "kx_wait.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vxec.h"

namespace kx {

namespace {

/* The longest sleep of the dispatch thread: the marker's period. A system
 * clock moved under the engine clock is noticed by then. */
constexpr int64_t kDispatchWaitCapMs = 3000;
/* waitUntil: the longest single sleep, and the wait it logs. */
constexpr int64_t kWaitCapMs = 1000;
constexpr msec_t kWaitLogMs = 250;
constexpr size_t kUidLength = 32;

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

/* Wakes the fam thread out of its wait on its event queue. */
void wakeFamQueue(Engine *e) {
  {
    std::lock_guard lock(e->famEvMux);
  }
  e->famEvCv.notify_all();
}

/* Quit: the fam thread waits on its own queue, which quit does not wake. */
void quitAll(settings *ctx) {
  requestQuit(ctx);
  wakeFamQueue(ctx->e);
}

void callHost(settings *ctx, const AppEvent &ev) {
  Engine *e = ctx->e;
  EventCallback cb = nullptr;
  void *user = nullptr;
  {
    std::lock_guard lock(e->evMux);
    cb = e->evcb;
    user = e->evcbCtx;
  }
  if (cb != nullptr) cb(ev.type, ev.stuff, ev.hasText ? ev.text.c_str() : nullptr, user);
}

/* 235: one event per change of the provider's state. An off-line report
 * reaches the host only when the provider was on-line (or not reported
 * yet), and every failure extends the off-line period; an on-line report
 * only when the provider was off-line or not reported yet, so that the host
 * learns that the provider is back, and a request that succeeds while it
 * is on-line raises nothing. An entry of 0 is a provider told on-line. */
bool filterProviderStatus(settings *ctx, const AppEvent &ev) {
  Engine *e = ctx->e;
  const sec_t now = engineNowSec(ctx);
  std::lock_guard lock(e->providerMux);
  const bool known = e->providerStats.count(ev.text) != 0;
  sec_t &until = e->providerStats[ev.text];
  const sec_t was = until;
  if (ev.stuff == VXEC_OFFLINE) {
    until = now + kOfflineSeconds;
    if (was != 0) {
      VU_LOG(VU_LOG_VERB, "ignore offline because %s is %lld", ev.text.c_str(), static_cast<long long>(was));
      return false;
    }
    VU_LOG(VU_LOG_VERB, "setting %s offline", ev.text.c_str());
    return true;
  }
  until = 0;
  if (was != 0) {
    VU_LOG(VU_LOG_VERB, "setting %s online after being offline until %lld", ev.text.c_str(),
           static_cast<long long>(was));
    return true;
  }
  if (known) return false;
  VU_LOG(VU_LOG_VERB, "setting %s online", ev.text.c_str());
  return true;
}

/* 237: only a change of the path's blocked state reaches the host. */
bool filterFileBlocked(settings *ctx, const AppEvent &ev) {
  Engine *e = ctx->e;
  std::lock_guard lock(e->alertsMux);
  if (ev.stuff == 1) return e->alerts.insert(ev.text).second;
  return e->alerts.erase(ev.text) > 0;
}

bool runPlain(DbCon *db, const char *const *psql) { return Query(db, psql).step() == SQLITE_DONE; }

}  // namespace

namespace {

/* 244: queued with the box uid, delivered with its name once the box is
 * removed here. */
bool resolveGoneBox(settings *ctx, AppEvent &ev) {
  static const char *const lookupSql = "select id, name from boxes where uid = ?";
  const std::string uid = ev.text;
  int64_t boxId = 0;
  std::string name;
  if (uid.size() == kUidLength) {
    DbCon *db = threadDb(ctx);
    {
      Query q(db, &lookupSql);
      q.bind(uid);
      if (q.row()) {
        boxId = q.int64(0);
        name = q.text(1);
      }
    }
    /* Gone on the provider: nothing to delete there, and the user's files
     * stay in the box folder. The removal is the box life's, handed to the
     * instance (EngineEvents::removeBox). */
    if (boxId != 0 && ctx->e->removeBox != nullptr) {
      const int32_t rc = ctx->e->removeBox(ctx, uid.c_str(), false, true);
      if (rc != VXEC_OK && rc != VXEC_BOX_NOT_FOUND) return false;
    }
  }
  if (boxId == 0) {
    VU_LOG(VU_LOG_WARN, "Failed to resolve boxname of %s. We'll swallow this event.", uid.c_str());
    return false;
  }
  {
    std::lock_guard lock(ctx->e->goneMux);
    ctx->e->goneBoxes.erase(uid);
  }
  ev.text = name;
  ev.hasText = true;
  return true;
}

void deliverTransfer(settings *ctx, int64_t count) {
  AppEvent ev;
  ev.type = kEventTransferring;
  ev.stuff = count;
  handleAppEvent(ctx, ev);
}

void purgeLeftOvers(settings *ctx, DbCon *db) {
  Engine *e = ctx->e;
  const sec_t now = engineNowSec(ctx);
  if (now < e->nextPurge) return;
  e->nextPurge = now + kPurgeSeconds;
  if (!e->cleanBoxLeftOvers.exchange(false)) return;
  static const char *const purges[] = {
      "delete from events where id in ( select e.id from events e left join boxes b on e.boxId = b.id where b.id is "
      "null)",
      "delete from users where id in ( select u.id from users u left join boxes b on u.boxId = b.id where b.id is "
      "null)",
      "delete from files where id in ( select f.id from files f left join boxes b on f.boxId = b.id where b.id is "
      "null)",
      "delete from versions where id in ( select v.id from versions v left join files f on v.fileId = f.id where f.id "
      "is null)",
  };
  for (const char *const &sql : purges) {
    if (!runPlain(db, &sql)) {
      /* Busy after quit: the next run of the instance purges. */
      e->cleanBoxLeftOvers.store(true);
      return;
    }
  }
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

sec_t providerOfflineUntil(settings *ctx, const char *url) {
  if (url == nullptr) return 0;
  Engine *e = ctx->e;
  std::lock_guard lock(e->providerMux);
  const auto found = e->providerStats.find(url);
  return found == e->providerStats.end() ? 0 : found->second;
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

void warnFileOnce(settings *ctx, int32_t code, const std::string &boxPath) {
  if (ctx == nullptr || ctx->e == nullptr) return;
  {
    std::lock_guard lock(ctx->e->fileWarnedMux);
    if (!ctx->e->fileWarned.emplace(code, boxPath).second) return;
  }
  eJsnNew();
  eJsnStr(ctx, "file", boxPath.c_str());
  aevPushText(ctx, kEventWarning, code, eJsnOut());
  eJsnFree();
}

void forgetFileWarning(settings *ctx, int32_t code, const std::string &boxPath) {
  if (ctx == nullptr || ctx->e == nullptr) return;
  std::lock_guard lock(ctx->e->fileWarnedMux);
  ctx->e->fileWarned.erase({code, boxPath});
}

void aevPushText(settings *ctx, int32_t type, int64_t stuff, const char *text) {
  AppEvent ev;
  ev.type = type;
  ev.stuff = stuff;
  ev.hasText = text != nullptr;
  if (text != nullptr) ev.text = text;
  push(ctx, std::move(ev));
}

void countTransfer(settings *ctx, int64_t delta) {
  const int64_t count = ctx->e->xferCnt.fetch_add(delta) + delta;
  aevPushText(ctx, kEventTransferring, count, nullptr);
}

void handleAppEvent(settings *ctx, AppEvent &ev) {
  logEvent(VU_LOG_VERB, "Handling event:", ev);
  bool deliver = true;
  switch (ev.type) {
    case kEventUpdateStatus:
      deliver = filterProviderStatus(ctx, ev);
      break;
    case kEventFileBlocked:
      deliver = filterFileBlocked(ctx, ev);
      break;
    case kEventBoxGone:
      deliver = resolveGoneBox(ctx, ev);
      break;
    case kEventShutdown:
      if (ev.stuff != VXEC_CCA_SHUTDOWN) {
        VU_LOG(VU_LOG_CRIT, "Shutting down because of ec: %lld", static_cast<long long>(ev.stuff));
      }
      quitAll(ctx);
      break;
    case kEventBug2686:
      VU_LOG(VU_LOG_CRIT, "Shutting down because of bug 2686!");
      quitAll(ctx);
      break;
    default:
      break;
  }
  if (deliver) callHost(ctx, ev);
  logEvent(VU_LOG_DBUG, "Deleting event", ev);
  ev = AppEvent();
}

void cleanGoneBoxes(settings *ctx) {
  static const char *const goneSql = sqlBits<"select uid, state from boxes where state & 0x%x != 0", kBoxGoneRemote>;
  Engine *e = ctx->e;
  DbCon *db = threadDb(ctx);
  std::vector<std::string> fresh;
  {
    Query q(db, &goneSql);
    while (q.row()) {
      std::string uid = q.text(0);
      std::lock_guard lock(e->goneMux);
      if (e->goneBoxes.insert(uid).second) fresh.push_back(std::move(uid));
    }
  }
  for (const std::string &uid : fresh) aevPushText(ctx, kEventBoxGone, 0, uid.c_str());
  purgeLeftOvers(ctx, db);
}

bool waitUntil(settings *ctx, msec_t tm) {
  Engine *e = ctx->e;
  const msec_t left = tm - engineNowMs(ctx);
  if (left >= kWaitLogMs) VU_LOG(VU_LOG_DBUG, "Waiting %lld ms for next run", static_cast<long long>(left));
  for (;;) {
    /* At most kWaitCapMs at a time, so that a moved system clock is
     * noticed; a test clock wakes the wait when it moves. */
    const int64_t clockBefore = e->testNowMs.load();
    const int64_t realMs = realMsUntil(ctx, tm, kWaitCapMs);
    if (realMs == 0) break;
    waitWakeSince(ctx, Waiter::general, clockBefore, realMs, [] { return false; });
    if (e->quit.load()) {
      VU_LOG(VU_LOG_VERB, "%s", "aborting delay due to quit signal");
      return true;
    }
  }
  return e->quit.load();
}

std::optional<int64_t> TransferCoalescer::onEvent(int64_t count, sec_t now) {
  newest_ = count != 0;
  lastCount_ = count;
  if (pendingSec_ == 0) {
    VU_LOG(VU_LOG_DBUG, "fire initial transfer of %lld", static_cast<long long>(count));
    pendingSec_ = now;
    delivered_ = second_ = newest_;
    return count;
  }
  if (now == pendingSec_) {
    VU_LOG(VU_LOG_DBUG, "fire OR %d with %d", second_, newest_);
    second_ = second_ || newest_;
    return std::nullopt;
  }
  VU_LOG(VU_LOG_DBUG, "fire update time");
  pendingSec_ = now;
  if (newest_ != second_ && delivered_ != second_) {
    VU_LOG(VU_LOG_DBUG, "fire transfer cause it changed from %d to %d", second_, newest_);
    delivered_ = second_ = newest_;
    return count;
  }
  return std::nullopt;
}

std::optional<int64_t> TransferCoalescer::onIdle(sec_t now) {
  if (pendingSec_ == 0 || delivered_ == newest_ || now == pendingSec_) return std::nullopt;
  VU_LOG(VU_LOG_DBUG, "fire leftover transfer of %lld", static_cast<long long>(lastCount_));
  delivered_ = second_ = newest_;
  pendingSec_ = 0;
  return lastCount_;
}

namespace {

/* Set on the dispatch thread for its life (deliverQueuedIfDispatching). */
thread_local bool tDispatching = false;

/* Refreshes the single-instance marker; true when another instance owns
 * the database. A refresh that the disk has no room for is tried again on
 * the next round (the marker's stamp then ages, which only matters to an
 * instance starting meanwhile); it is no reason to stop. `short_` is the
 * dispatch thread's: whether the last refresh found no room, so that only
 * a change is logged and told, and the database log is kept small while
 * it lasts. The room and its notice are reached as the database layer
 * reaches them, through the instance's DbUpcalls (kx_db.h): the event
 * queue, which the room module queues its notices on, includes nothing
 * above it. */
bool refreshMarker(settings *ctx, DbCon *db, bool &short_) {
  const DbUpcalls *up = ctx->e->upcalls;
  FullThrows retryable(db);
  try {
    const bool owned = manageConCurrentAccess(ctx, db, false) == VXEC_CCA_SHUTDOWN;
    if (short_) {
      short_ = false;
      VU_LOG(VU_LOG_INFO, "the single-instance marker is refreshed again");
      if (up != nullptr) up->roomFor(ctx, ctx->e->configDir, 0);
    }
    return owned;
  } catch (const DbFailure &failure) {
    if (!failure.noRoom) throw;
    dbShrinkLog(db);
    if (!short_) {
      short_ = true;
      VU_LOG(VU_LOG_WARN, "the single-instance marker was not refreshed for want of room, tried again shortly: %s",
             failure.what());
      if (up != nullptr) up->reportLocalFailure(ctx, VXEC_CANT_WRITE, ctx->e->configDir.c_str());
    }
    return false;
  }
}

}  // namespace

void deliverQueuedIfDispatching(settings *ctx) {
  if (!tDispatching || ctx == nullptr || ctx->e == nullptr) return;
  Engine *e = ctx->e;
  for (;;) {
    AppEvent ev;
    {
      std::lock_guard lock(e->evMux);
      if (e->appEvs.empty()) return;
      ev = std::move(e->appEvs.front());
      e->appEvs.pop_front();
    }
    handleAppEvent(ctx, ev);
  }
}

void noticeFatalStop(settings *ctx, const char *message) {
  aevPushText(ctx, kEventShutdown, VXEC_DB_ERROR, message);
  /* Stopping on the thread that delivers events: it hands this one over
   * itself, for no other thread would. */
  deliverQueuedIfDispatching(ctx);
}

void dispatchThread(settings *ctx) {
  Engine *e = ctx->e;
  DbCon *db = threadDb(ctx);
  tDispatching = true;
  VU_LOG(VU_LOG_INFO, "Opened db with handle: 0x%p", static_cast<void *>(db));
  TransferCoalescer transfers;
  bool markerShort = false;
  sec_t markerTime = engineNowSec(ctx) + 2;
  while (!e->quit.load()) {
    AppEvent ev;
    bool got = false;
    {
      /* The clock is read before the deadlines are taken from it: a test
       * that moves it meanwhile ends the wait. */
      const int64_t clockBefore = e->testNowMs.load();
      msec_t due = (markerTime + 1) * 1000;
      if (const sec_t leftover = transfers.leftoverAfter()) due = std::min<msec_t>(due, (leftover + 1) * 1000);
      const int64_t waitMs = realMsUntil(ctx, due, kDispatchWaitCapMs);
      std::unique_lock lock(e->evMux);
      e->evCv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
        return !e->appEvs.empty() || e->quit.load() || e->testNowMs.load() != clockBefore;
      });
      if (!e->appEvs.empty()) {
        ev = std::move(e->appEvs.front());
        e->appEvs.pop_front();
        got = true;
      }
    }
    if (got && ev.type == kEventTransferring) {
      const sec_t now = engineNowSec(ctx);
      if (transfers.onEvent(ev.stuff, now)) handleAppEvent(ctx, ev);
    } else {
      if (got) handleAppEvent(ctx, ev);
      /* Settled on every round without a transfer event, so that a steady
       * stream of other events cannot hold the final state back. */
      if (!e->quit.load() && transfers.pending()) {
        if (const auto count = transfers.onIdle(engineNowSec(ctx))) {
          deliverTransfer(ctx, *count);
        }
      }
    }
    if (e->quit.load()) break;
    if (engineNowSec(ctx) > markerTime) {
      if (refreshMarker(ctx, db, markerShort)) {
        e->ccaQuit.store(true);
        aevPushText(ctx, kEventShutdown, VXEC_CCA_SHUTDOWN, nullptr);
      }
      markerTime = engineNowSec(ctx) + 2;
      cleanGoneBoxes(ctx);
    }
  }
}

}  // namespace kx
