/*
 * Change notifications (kx_notify.h): the "ws" thread, its subscription
 * update, polling, the reading of notification objects and the sanity run.
 *
 * Every time decision reads the engine clock (engineNowSec/engineNowMs), so
 * that a test moves back-off, polling and the hour of opens by hand.
 *
 * Waiting: between its rounds "ws" sleeps on quitCv (kx_wait.h) until a uid
 * is requested (pullRequest), "wsio" queues a message (wsin), a
 * subscription update is asked for, the instance quits or a test moves the
 * clock, or until its next deadline: the end of the 30 s cycle, the next
 * poll while a provider is polled, the sanity run. Whoever raises an
 * update request from another thread wakes it (requestSubscriptionUpdate,
 * wsio's release); the longest sleep, kWsFlagCheckMs, only bounds one
 * against a system clock moved under the engine clock. "ws" wakes "wsio"
 * through the connections' wakes
 * (kx_ws.h): a queued message wakes its connection; a hand-over, quit and a
 * moved test clock wake every connection "wsio" holds.
 */
#include "kx_notify.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "kx_bits.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_remote.h"
#include "kx_inst_threads.h"
#include "kx_pull.h"
#include "kx_wait.h"
#include "kx_ws.h"
#include "kx_wsio.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vxec.h"

namespace kx {

namespace {

// A well-formed uid has this many characters; dispatchRequests drops a requested uid of any other
// length before looking it up.
constexpr size_t kUidChars = 32;
// Seconds an open stays in conList. With now at 10000, stamps below 6400 are dropped and 6400
// itself stays.
constexpr sec_t kOpenWindow = 3600;
// One limit for the whole of closeAll, not for each provider: however many connections are still
// held, shutdown waits for their release until this single deadline.
constexpr int64_t kCloseAllMs = 2000;
/* The longest sleep of "ws" (the cycle): every update request wakes it. */
constexpr int64_t kWsFlagCheckMs = kWsCycleMs;

const char *typeWord(int64_t type) {
  switch (type) {
    case kWmVerify:
      return "verify";
    case kWmRegister:
      return "register";
    case kWmUnregister:
      return "unregister";
    default:
      return "logout";
  }
}

// Queues one message for "wsio" and wakes the connection. The log lines come first because msg and
// bs are moved into the queue afterwards. The message must be in wsout before wsWake, or the woken
// thread could find nothing to send and go back to waiting.
void pushWm(providerCon &pc, std::string msg, int64_t type, std::shared_ptr<boxStat> bs) {
  /* A register message holds the access code: never logged. */
  if (type == kWmRegister) {
    VU_LOG(VU_LOG_VERB, "Push %s of %s to %s", typeWord(type), bs ? bs->uid.c_str() : "-", pc.url.c_str());
  } else {
    VU_LOG(VU_LOG_VERB, "Push %s to %s", msg.empty() ? typeWord(type) : msg.c_str(), pc.url.c_str());
  }
  {
    // The lock covers just the insertion and is released before the wake, so the thread that is
    // woken does not run straight into a held qMux.
    std::lock_guard lock(pc.qMux);
    pc.wsout.push_back(wsmsg{std::move(msg), type, std::move(bs)});
  }
  wsWake(pc.con);
}

/* Wakes "wsio" out of its wait on the connections it holds. */
void wakeHeld(NotifyState &ns) {
  // A positive refCnt marks a connection handed over to "wsio" and not yet released; the others
  // have nobody waiting on them.
  for (auto &[url, pc] : ns.providerMap) {
    if (pc->refCnt.load() > 0) wsWake(pc->con);
  }
}

/* {"op":<op>,"uid":<uid>} or the register object, through the JSON writer. */
std::string opMessage(const char *op, const boxStat &bs) {
  // Going through the writer gets the values escaped. If writing fails the result is an empty
  // string, which pushWm still queues under its type. On success the returned string is built
  // before the writer is destroyed.
  vu::UniqueJson w(vuJsonStart(true));
  vuJsonSetKeyStr(w.get(), "op", op);
  vuJsonSetKeyStr(w.get(), "uid", bs.uid.c_str());
  if (strcmp(op, "register") == 0) {
    vuJsonSetKeyStr(w.get(), "email", bs.email.c_str());
    vuJsonSetKeyStr(w.get(), "accessCode", bs.accessCode.c_str());
  }
  perm_chars text = nullptr;
  if (vuJsonWrite(w.get(), &text) != VXEC_OK || text == nullptr) return {};
  return text;
}

// Uses find rather than operator[], so asking for an unknown uid gives nullptr and leaves no empty
// entry in boxMap.
std::shared_ptr<boxStat> findBox(NotifyState &ns, const std::string &uid) {
  auto it = ns.boxMap.find(uid);
  return it == ns.boxMap.end() ? nullptr : it->second;
}

/* Opens the connection and hands it to "wsio"; false when the open failed
 * (the back-off runs and the boxes are polled). */
bool wsConnect(NotifyState &ns, const std::shared_ptr<providerCon> &pc) {
  // The caller makes sure the connection is neither live nor held by "wsio" (refCnt 0), since the
  // queues, instr and the frame counter are reset here for the new open.
  settings *ctx = ns.ctx;
  VU_LOG(VU_LOG_VERB, "Starting for %s", pc->url.c_str());
  {
    // Whatever is left in the queues belongs to the previous open. Old registrations must not go
    // out on the new connection; procSubLists queues fresh ones after a successful open.
    std::lock_guard lock(pc->qMux);
    pc->wsin.clear();
    pc->wsout.clear();
  }
  const sec_t now = engineNowSec(ctx);
  // Entries are appended in clock order, so trimming can stop at the first one that is recent
  // enough.
  while (!pc->conList.empty() && pc->conList.front() < now - kOpenWindow) {
    VU_LOG(VU_LOG_VERB, "Removing connection from: %ld", static_cast<long>(pc->conList.front()));
    pc->conList.pop_front();
  }
  pc->hasWsIssues.store(false);
  VU_LOG(VU_LOG_VERB, "WST opening socket to: %s", pc->con->url.c_str());
  // Clears the thread's earlier error reason so that the one logged below can come only from this
  // open.
  clearReason();
  const int32_t rc = wsOpen(pc->con);
  if (rc != VXEC_OK) {
    /* The open's one line, with the reason wsOpen left; the user hears of
     * it once the opens keep failing. */
    const vu::Status failed = failureFromLastError(rc);
    VU_LOG(VU_LOG_WARN, "WST socket open failed ec: %d curlEc: %d - '%s': %s", rc, pc->con->curlError.load(),
           curl_easy_strerror(static_cast<CURLcode>(pc->con->curlError.load())), failed.reason.c_str());
    if (pc->conList.size() >= kWsOpensForEvent) aevPush(ctx, kEventWsFailure, 0, "%s", pc->con->url.c_str());
    VU_LOG(VU_LOG_INFO, "provider has WS issues we'll retry later");
    // Plans the retry; hasWsIssues, set next, is what makes box2Poll poll this provider's boxes
    // until an open succeeds.
    setNextAttempt(*pc);
    pc->hasWsIssues.store(true);
    return false;
  }
  /* Each open gets its own stamp, even two in one second, so that a
   * registration confirmed on an earlier open never counts for this one. */
  const sec_t stamp = std::max(now, pc->lastOpenStamp + 1);
  // If the clock reads 1000 for two opens in a row, the first is stamped 1000 and the second
  // max(1000, 1001) = 1001, so isSubscribed can tell them apart.
  pc->lastOpenStamp = stamp;
  pc->loggedOut.store(false);
  pc->logoutQueued = false;
  pc->frameNo.store(0);
  pc->instr.clear();
  pc->connectedAt.store(stamp);
  VU_LOG(VU_LOG_VERB, "Set connectedAt of %s to %ld", pc->url.c_str(), static_cast<long>(stamp));
  // Records the clock time and not the possibly advanced stamp, because the trimming above
  // compares the entries with the clock.
  pc->conList.push_back(now);
  // The share is counted before the connection is queued. Otherwise updateSubs or closeAll could
  // see refCnt 0 while "wsio" is about to use it, and drop it from the map.
  pc->refCnt.fetch_add(1);
  VU_LOG(VU_LOG_VERB, "Pushing %s to wsio thread", pc->url.c_str());
  EngineRemote &remote = remoteOf(ctx);
  {
    std::lock_guard lock(remote.notifyMux);
    remote.wsioQueue.push_back(pc);
  }
  /* "wsio" waits on its own channel (Waiter::wsio) while it holds no
   * connection, else in poll on those it holds. */
  wakeWaiters(ctx, Waiter::wsio);
  wakeHeld(ns);
  // Zero means no retry is planned: overdue then gives false, and the next failure starts again at
  // the first back-off step.
  pc->nextAttempt.store(0);
  VU_LOG(VU_LOG_INFO, "Successfully established connection #%zu", pc->conList.size());
  return true;
}

// Queues a register message for each uid that still has a record, was not refused and is not
// confirmed on the current open. Because confirmed boxes are skipped, the whole boxSet can be
// passed again without registering them twice.
void doRegister(NotifyState &ns, providerCon &pc, const std::set<std::string> &uids) {
  VU_LOG(VU_LOG_VERB, "boxSet size: %zu", uids.size());
  for (const std::string &uid : uids) {
    std::shared_ptr<boxStat> bs = findBox(ns, uid);
    if (bs == nullptr) continue;
    // A refused box stays out of later registrations for as long as its record keeps this flag;
    // dispatchRequests pulls such a box directly instead.
    if (bs->isInvalid) {
      VU_LOG(VU_LOG_VERB, "Skipping invalid box uid %s", uid.c_str());
      continue;
    }
    if (isSubscribed(*bs)) {
      VU_LOG(VU_LOG_VERB, "Skipping already subscribed box uid %s", uid.c_str());
      continue;
    }
    VU_LOG(VU_LOG_VERB, "registering uid: %s op %d", uid.c_str(), static_cast<int>(kWmRegister));
    pushWm(pc, opMessage("register", *bs), kWmRegister, bs);
  }
}

// Brings the subscriptions on a live connection in line with the box sets updateSubs worked out.
// With neither additions nor removals it goes over the whole boxSet, which repeats registrations
// that were not confirmed yet.
void procSubLists(NotifyState &ns, providerCon &pc, bool opened) {
  if (opened || (pc.toAdd.empty() && pc.toDel.empty())) {
    /* A new open registers every box of the provider. */
    VU_LOG(VU_LOG_VERB, "subscribing to initial boxset");
    doRegister(ns, pc, pc.boxSet);
  } else {
    VU_LOG(VU_LOG_VERB, "subscribing to new boxes");
    doRegister(ns, pc, pc.toAdd);
  }
  // After a new open there is nothing to unregister: the removed boxes were subscribed on the old
  // connection, and boxSet no longer holds them.
  if (!pc.toDel.empty() && !opened) {
    VU_LOG(VU_LOG_VERB, "unregistering obsolete boxes");
    for (const std::string &uid : pc.toDel) {
      VU_LOG(VU_LOG_VERB, "no boxStat for uid: %s probably got deleted", uid.c_str());
      // The record has already left boxMap at this point, so the message carries the uid alone and
      // no boxStat.
      pushWm(pc, "{\"op\":\"unregister\",\"uid\":\"" + uid + "\"}", kWmUnregister, nullptr);
    }
  }
}

bool overdue(settings *ctx, const providerCon &pc) {
  // A nextAttempt of 0 means no retry is planned, so it must not count as a time long past.
  const sec_t next = pc.nextAttempt.load();
  return next > 0 && engineNowSec(ctx) >= next;
}

}  // namespace

/* --- Records ------------------------------------------------------------------------------ */

providerCon::~providerCon() { con = wsParamsFree(con); }

// Gives nullptr for an empty url or when the connection parameters cannot be made; updateSubs then
// leaves the provider out of its map.
std::shared_ptr<providerCon> pcNew(settings *ctx, const std::string &url) {
  if (url.empty()) return nullptr;
  auto pc = std::make_shared<providerCon>();
  pc->ctx = ctx;
  pc->url = url;
  pc->con = wsParamsNew(ctx, url.c_str());
  if (pc->con == nullptr) return nullptr;
  pc->con->recvFunc = wsioCb;
  // A raw pointer is enough here: con belongs to this record and is freed in its destructor, so it
  // does not outlive what recvParam points to.
  pc->con->recvParam = pc.get();
  pc->bornAt = engineNowSec(ctx);
  return pc;
}

// Two ids are kept: boxId is the provider's id (boxes.serverId) and intBoxId the local row id
// (boxes.id). needPull is given the local one.
std::shared_ptr<boxStat> bsNew(const std::string &uid, const std::string &email, const std::string &accessCode,
                               int64_t boxId, int64_t intBoxId) {
  auto bs = std::make_shared<boxStat>();
  bs->uid = uid;
  bs->email = email;
  bs->accessCode = accessCode;
  bs->boxId = boxId;
  bs->intBoxId = intBoxId;
  return bs;
}

// A subscription counts for the open it was confirmed on. A box confirmed at stamp 1000 stops
// being subscribed once connectedAt becomes 1001, without anyone having to reset its conStamp. A
// box whose provider record is gone is not subscribed either.
bool isSubscribed(const boxStat &bs) {
  std::shared_ptr<providerCon> pc = bs.pc.lock();
  if (bs.conStamp == 0 || pc == nullptr) {
    VU_LOG(VU_LOG_VERB, "uid: %s isn't subscribed ATM", bs.uid.c_str());
    return false;
  }
  if (bs.conStamp != pc->connectedAt.load()) {
    VU_LOG(VU_LOG_VERB, "uid: %s conStamp: %ld does not match pcs: %ld", bs.uid.c_str(),
           static_cast<long>(bs.conStamp), static_cast<long>(pc->connectedAt.load()));
    return false;
  }
  return true;
}

/* --- Requests from other threads ---------------------------------------------------------- */

void pullRequest(settings *ctx, const char *uid) {
  if (ctx == nullptr || uid == nullptr) return;
  VU_LOG(VU_LOG_VERB, "uid: %s", uid);
  EngineRemote &remote = remoteOf(ctx);
  {
    // The uid is queued before the wake, so hasWork finds it when "ws" checks. Its length is
    // checked later, on the "ws" thread.
    std::lock_guard lock(remote.notifyMux);
    remote.requestQueue.emplace_back(uid);
  }
  wakeWaiters(ctx, Waiter::notify);
}

// Reports the progress of a pull back to "ws". It wakes nobody, because the events just update
// bookkeeping that checkBoxQueue collects right before the values are needed.
void pushBoxEvent(settings *ctx, const char *uid, int32_t type, int64_t value) {
  if (ctx == nullptr || uid == nullptr) return;
  VU_LOG(VU_LOG_VERB, "Pushing type %d for %s value %ld", type, uid, static_cast<long>(value));
  EngineRemote &remote = remoteOf(ctx);
  std::lock_guard lock(remote.notifyMux);
  remote.boxQueue.push_back(BoxEvent{uid, type, value});
}

void requestSubscriptionUpdate(settings *ctx) {
  if (ctx == nullptr) return;
  // The flag has to be set before the wake: hasWork reads it, and a thread woken too early would
  // go back to sleep.
  remoteOf(ctx).updateRequest.store(true);
  wakeWaiters(ctx, Waiter::notify);
}

/* --- The subscription update -------------------------------------------------------------- */

void setNextAttempt(providerCon &pc) {
  // Picks the next back-off step. Without a planned retry it is the first one; otherwise it is the
  // one after the current, and the last step repeats. A current value not found in the table also
  // leads to the last step.
  int32_t step = kWsBackOffSteps[0];
  if (pc.nextAttempt.load() != 0) {
    const int32_t cur = pc.backOff.load();
    step = kWsBackOffSteps[std::size(kWsBackOffSteps) - 1];
    for (size_t i = 0; i + 1 < std::size(kWsBackOffSteps); ++i) {
      // Compares with cur, not with the step just chosen, so one failure moves on by one entry and
      // not through the whole table.
      if (cur == kWsBackOffSteps[i]) step = kWsBackOffSteps[i + 1];
    }
  }
  pc.backOff.store(step);
  // Steps are minutes and the clock is in seconds: a step of 5 plans the retry at now + 300.
  pc.nextAttempt.store(engineNowSec(pc.ctx) + step * 60);
  VU_LOG(VU_LOG_INFO, "Set nextAttempt for %s in %d minutes", pc.url.c_str(), step);
}

// Works by mark and sweep. Every box read from the database, and its provider, gets this run's
// stamp; boxes with an older stamp are then removed, and each provider is connected, updated,
// logged out or released depending on its own stamp.
void updateSubs(NotifyState &ns) {
  VU_LOG(VU_LOG_VERB, "starting");
  settings *ctx = ns.ctx;
  const int64_t stamp = ++ns.updateSeq;
  /* getSubsToAdd */
  {
    // Takes boxes that have a provider id and a uid and are not being removed. A box that stops
    // matching is treated like a deleted row and unsubscribed below.
    static const char *const sql = sqlBits<
        "select uid, providerUrl, serverId, email, accessCode, id from boxes where serverId > 0 and uid != '' "
        "and state & 0x%x = 0",
        kBoxRemoving>;
    Query q(ns.db, &sql);
    while (q.row()) {
      const std::string uid = q.text(0);
      const std::string url = q.text(1);
      // operator[] creates an empty slot for a new uid, and the reference lets the code below fill
      // it in place.
      std::shared_ptr<boxStat> &bs = ns.boxMap[uid];
      if (bs == nullptr) {
        bs = bsNew(uid, q.text(3), q.text(4), q.int64(2), q.int64(5));
        VU_LOG(VU_LOG_VERB, "added new boxStat: %s to boxMap", uid.c_str());
      }
      bs->useStamp = stamp;
      std::shared_ptr<providerCon> pc = bs->pc.lock();
      if (pc == nullptr) {
        std::shared_ptr<providerCon> &slot = ns.providerMap[url];
        if (slot == nullptr) {
          slot = pcNew(ctx, url);
          if (slot == nullptr) {
            // The empty slot has to go, because the later loops use each map entry without a null
            // check. The box keeps its record without a provider, and the next update tries again.
            ns.providerMap.erase(url);
            continue;
          }
          VU_LOG(VU_LOG_VERB, "added new pc: %s to providerMap", url.c_str());
        }
        pc = slot;
        bs->pc = pc;
        VU_LOG(VU_LOG_VERB, "set pc: %s to: %p for uid: %s", url.c_str(), static_cast<void *>(pc.get()), uid.c_str());
      }
      pc->touched = stamp;
      // insert tells whether the uid is new to this provider; one that was already there is not
      // put on toAdd again.
      if (pc->boxSet.insert(uid).second) {
        VU_LOG(VU_LOG_VERB, "adding uid: %s to boxset and toAdd", uid.c_str());
        pc->toAdd.insert(uid);
        bs->isQueued = true;
      }
    }
  }
  /* getSubsToDel */
  for (auto it = ns.boxMap.begin(); it != ns.boxMap.end();) {
    boxStat &bs = *it->second;
    if (bs.useStamp == stamp) {
      ++it;
      continue;
    }
    if (std::shared_ptr<providerCon> pc = bs.pc.lock()) {
      // Unregistering makes sense on a live connection that other boxes still use. If this was the
      // provider's last box, the logout further down takes its place.
      if (pc->touched == stamp && wsLive(pc->con)) {
        VU_LOG(VU_LOG_VERB, "adding uid: %s to toDel", bs.uid.c_str());
        pc->toDel.insert(bs.uid);
      }
      VU_LOG(VU_LOG_VERB, "deleting uid: %s from boxset", bs.uid.c_str());
      pc->boxSet.erase(bs.uid);
    }
    VU_LOG(VU_LOG_VERB, "removing uid: %s from boxMap", bs.uid.c_str());
    // The log lines come before this because bs refers into the erased entry, and erase returns
    // the iterator to go on with.
    it = ns.boxMap.erase(it);
  }
  for (auto it = ns.providerMap.begin(); it != ns.providerMap.end();) {
    // A copy of the pointer, so that the record stays valid to the end of the pass even when its
    // map entry is erased.
    std::shared_ptr<providerCon> pc = it->second;
    pc->boxCount.store(pc->boxSet.size());
    VU_LOG(VU_LOG_VERB, "Check subscribe for %s", pc->url.c_str());
    if (pc->touched == stamp) {
      // While the back-off runs no open is tried. A planned time that has passed lets the branches
      // below try again.
      if (pc->nextAttempt.load() > 0 && !overdue(ctx, *pc)) {
        VU_LOG(VU_LOG_VERB, "Not ready to retry a connection to %s", pc->url.c_str());
      } else if (!wsLive(pc->con) && pc->refCnt.load() > 0) {
        /* "wsio" has not let go of the last open yet; it asks for the next
         * update when it does. */
        VU_LOG(VU_LOG_VERB, "connection %s still in use", pc->url.c_str());
      } else {
        bool opened = false;
        bool live = true;
        if (!wsLive(pc->con)) {
          // Set together on purpose: a successful open means both that messages can be queued and
          // that the full boxSet must be registered. A failed one queues nothing.
          live = opened = wsConnect(ns, pc);
        }
        if (live) procSubLists(ns, *pc, opened);
      }
    } else if (pc->connectedAt.load() != 0 && wsLive(pc->con)) {
      /* No box uses the provider any more: log out; "wsio" closes the
       * connection once the logout is sent. */
      if (!pc->loggedOut.load() && !pc->logoutQueued) {
        // Updates can run several times before "wsio" closes the connection; the flag keeps the
        // logout from being queued again. wsConnect resets it.
        pc->logoutQueued = true;
        pc->boxSet.clear();
        pc->boxCount.store(0);
        pushWm(*pc, std::string(), kWmLogout, nullptr);
      }
    } else if (pc->refCnt.load() == 0) {
      VU_LOG(VU_LOG_VERB, "releasing providerCon %s", pc->url.c_str());
      it = ns.providerMap.erase(it);
      continue;
    }
    // Both lists can be emptied even if no connection was possible, since a later open registers
    // the whole boxSet and not toAdd.
    pc->toAdd.clear();
    pc->toDel.clear();
    ++it;
  }
  VU_LOG(VU_LOG_VERB, "finished");
}

/* --- Polling and pulls -------------------------------------------------------------------- */

void checkBoxQueue(NotifyState &ns) {
  std::deque<BoxEvent> events;
  EngineRemote &remote = remoteOf(ns.ctx);
  {
    std::lock_guard lock(remote.notifyMux);
    // Swapping empties the shared queue in one step, so the events are handled in their order
    // without keeping other threads from adding more.
    events.swap(remote.boxQueue);
  }
  for (const BoxEvent &ev : events) {
    VU_LOG(VU_LOG_VERB, "Handle %s type: %d", ev.uid.c_str(), ev.type);
    std::shared_ptr<boxStat> bs = findBox(ns, ev.uid);
    if (bs == nullptr) continue;
    if (ev.type == kBoxEvPullDone) {
      // The completed pull also counts as the latest one for polling and for the periodic pull of
      // doSanityPulls.
      bs->lastPullCompleted = bs->lastPulledAt = ev.value;
      VU_LOG(VU_LOG_VERB, "Updated lastPullCompleted of %s to %ld", ev.uid.c_str(), static_cast<long>(ev.value));
    } else if (ev.type == kBoxEvDequeued) {
      // From here on pullBox may queue this box again; until then further pulls of it are ignored.
      bs->pullQueued = false;
      VU_LOG(VU_LOG_VERB, "Updated pullQueued of %s to %d", ev.uid.c_str(), 0);
    }
  }
}

// Chooses the box of a provider with websocket trouble that has gone longest without a pull, at
// most one per kPollSeconds. Returns nullptr when the provider is not being polled, it is too
// early or no box qualifies.
std::shared_ptr<boxStat> box2Poll(NotifyState &ns, providerCon &pc) {
  settings *ctx = ns.ctx;
  std::shared_ptr<boxStat> best;
  if (!pc.hasWsIssues.load()) {
    VU_LOG(VU_LOG_VERB, "No need to poll");
  } else {
    checkBoxQueue(ns);
    const sec_t now = engineNowSec(ctx);
    if (now - pc.lastPollAt < kPollSeconds) {
      VU_LOG(VU_LOG_VERB, "Not due to poll");
    } else {
      // The bound falls as older boxes are found. With now 100 and stamps a=50, b=20, c=20, a is
      // taken first, b replaces it, and c, being equal, does not.
      sec_t bound = now;
      for (const std::string &uid : pc.boxSet) {
        VU_LOG(VU_LOG_VERB, "Searching %s in boxMap", uid.c_str());
        std::shared_ptr<boxStat> bs = findBox(ns, uid);
        if (bs == nullptr) continue;
        if (bs->lastPulledAt > bound) {
          VU_LOG(VU_LOG_VERB, "Too new %ld", static_cast<long>(bs->lastPulledAt));
          continue;
        }
        /* boxSet is ordered: of equal stamps the first is the smallest uid. */
        if (bs->lastPulledAt < bound || best == nullptr) {
          VU_LOG(VU_LOG_VERB, "Considering %ld", static_cast<long>(bs->lastPulledAt));
          best = bs;
          bound = bs->lastPulledAt;
        }
      }
      if (best != nullptr) {
        // Stamping the box at once moves it behind the others, so successive polls go round the
        // boxes even before the pull has finished.
        pc.lastPollAt = now;
        best->lastPulledAt = now;
        VU_LOG(VU_LOG_VERB, "Returning %s to poll", best->uid.c_str());
      }
    }
  }
  /* Also while polling: a reconnection that became due is tried. */
  if (overdue(ctx, pc)) remoteOf(ctx).updateRequest.store(true);
  return best;
}

// Queues a pull unless one is already waiting. The box events are read first, because a dequeue
// reported in the meantime clears pullQueued and makes a new pull possible.
void pullBox(NotifyState &ns, boxStat &bs) {
  checkBoxQueue(ns);
  if (bs.pullQueued) {
    VU_LOG(VU_LOG_VERB, "ignoring queued uid: %s", bs.uid.c_str());
    return;
  }
  bs.pullQueued = true;
  VU_LOG(VU_LOG_VERB, "queuing uid: %s", bs.uid.c_str());
  std::shared_ptr<providerCon> pc = bs.pc.lock();
  queuePull(ns.ctx, pc != nullptr ? pc->con->url.c_str() : "", bs.uid.c_str());
}

// Tells whether any announced id is newer than what is held locally. With 9 held and the ids 0, 7
// and 12, 0 is skipped, 7 is known and 12 asks for a pull. An empty list or an inactive box (-1)
// gives false.
bool needPull(settings *ctx, int64_t boxId, int32_t table, const std::vector<int64_t> &ids) {
  VU_LOG(VU_LOG_VERB, "start boxId: %lld type: %d", static_cast<long long>(boxId), table);
  for (int64_t id : ids) {
    if (id == 0) continue;
    const int64_t have = getPullId(ctx, boxId, table, 1);
    if (have == -1) {
      VU_LOG(VU_LOG_VERB, "ignoring type: %d for id: %lld for inactive boxId: %lld", table,
             static_cast<long long>(id), static_cast<long long>(boxId));
      return false;
    }
    if (id > have) {
      VU_LOG(VU_LOG_VERB, "id for type: %d nodeId: %d is: %lld and we only have: %lld so we need pulling", table, 1,
             static_cast<long long>(id), static_cast<long long>(have));
      return true;
    }
  }
  return false;
}

void parseTraffic(NotifyState &ns, const wsResponse &r) {
  if (r.uid.empty()) {
    VU_LOG(VU_LOG_VERB, "ignored");
    return;
  }
  std::shared_ptr<boxStat> bs = findBox(ns, r.uid);
  std::shared_ptr<providerCon> pc = bs == nullptr ? nullptr : bs->pc.lock();
  // The box must also belong to the connection the message came in on, so one provider cannot
  // change the state of another provider's box. Without r.pc this check is left out.
  if (bs == nullptr || (r.pc != nullptr && pc.get() != r.pc)) {
    /* A box this engine does not have (or not on this connection). */
    VU_LOG(VU_LOG_WARN, "failed to get boxstat for uid %s probably got deleted", r.uid.c_str());
    return;
  }
  // A status object that answers a registration is taken as a refusal: the box loses its
  // subscription, is marked invalid and is pulled directly. In answer to other requests it changes
  // nothing.
  if (r.type == rtStatus) {
    if (bs->lastRequest.load() == kWmRegister) {
      bs->lastRequest.store(kWmVerify);
      VU_LOG(VU_LOG_WARN, "reset uid: %s op %d", bs->uid.c_str(), static_cast<int>(kWmVerify));
      bs->conStamp = 0;
      bs->isInvalid = true;
      pullBox(ns, *bs);
    } else {
      VU_LOG(VU_LOG_VERB, "ignoring non register %ld response for uid %s", static_cast<long>(bs->lastRequest.load()),
             bs->uid.c_str());
    }
    return;
  }
  // The first notification after a registration confirms it. Taking over connectedAt is what makes
  // isSubscribed true, and resetting lastRequest keeps later status objects from being read as a
  // refusal.
  if (bs->lastRequest.load() == kWmRegister) {
    bs->lastRequest.store(kWmVerify);
    bs->conStamp = pc == nullptr ? 0 : pc->connectedAt.load();
    bs->isInvalid = false;
  }
  VU_LOG(VU_LOG_VERB, "start uid: %s", bs->uid.c_str());
  settings *ctx = ns.ctx;
  const sec_t now = engineNowSec(ctx);
  const std::pair<const std::optional<std::vector<int64_t>> *, int32_t> lists[] = {
      {&r.events, kPullEvents}, {&r.files, kPullFiles}, {&r.users, kPullUsers}};
  for (const auto &[list, table] : lists) {
    // The first list with something new settles it: one pull is queued for the box and the
    // remaining lists need no look.
    if (list->has_value() && needPull(ctx, bs->intBoxId, table, **list)) {
      bs->lastPulledAt = now;
      pullBox(ns, *bs);
      return;
    }
  }
  if (!r.versions.has_value()) {
    bs->lastPulledAt = now;
    // A message without any list gives no ids to compare, so it is taken as a plain request to
    // pull. If lists were given and all were known, the code goes on to mark the box as current.
    if (!r.events && !r.files && !r.users) {
      pullBox(ns, *bs);
      return;
    }
  } else if (needPull(ctx, bs->intBoxId, kPullVersions, *r.versions)) {
    bs->lastPulledAt = now;
    pullBox(ns, *bs);
    return;
  }
  // Nothing newer was announced, so the box counts as if a pull had just completed. This puts off
  // the periodic pull and also feeds lastPullCompleted, which doSanityPulls relies on.
  bs->lastPulledAt = bs->lastPullCompleted = now;
  VU_LOG(VU_LOG_VERB, "No pull for %s needed completed at %ld", bs->uid.c_str(), static_cast<long>(now));
}

/* --- Requests ----------------------------------------------------------------------------- */

void dispatchRequests(NotifyState &ns) {
  settings *ctx = ns.ctx;
  EngineRemote &remote = remoteOf(ctx);
  for (;;) {
    std::string uid;
    {
      // One uid is taken per lock. The mutex must be free before the work below, since pullBox
      // goes through checkBoxQueue, which locks it too.
      std::lock_guard lock(remote.notifyMux);
      if (remote.requestQueue.empty() || threadsOf(ctx).quit.load()) return;
      uid = std::move(remote.requestQueue.front());
      remote.requestQueue.pop_front();
    }
    VU_LOG(VU_LOG_VERB, "uid: %s", uid.c_str());
    if (uid.size() != kUidChars) {
      VU_LOG(VU_LOG_WARN, "Ignoring invalid uid '%s'", uid.c_str());
      continue;
    }
    std::shared_ptr<boxStat> bs = findBox(ns, uid);
    if (bs == nullptr) {
      VU_LOG(VU_LOG_VERB, "no boxStat by the uid %s in boxMap, triggering update", uid.c_str());
      // The request is not put back in the queue. The update adds the box if the database has it,
      // and registration or polling takes over from there.
      remote.updateRequest.store(true);
      continue;
    }
    std::shared_ptr<providerCon> pc = bs->pc.lock();
    const bool live = pc != nullptr && pc->connectedAt.load() != 0 && wsLive(pc->con);
    // With a live connection the pull is left to the websocket, even before the subscription is
    // confirmed: the answer to the registration goes through parseTraffic, which compares ids and
    // pulls if needed.
    if (!bs->isInvalid && live) {
      if (!isSubscribed(*bs)) {
        VU_LOG(VU_LOG_VERB, "Box %s is not yet subscribed", uid.c_str());
      } else {
        VU_LOG(VU_LOG_VERB, "Letting WS trigger pull instead");
      }
      continue;
    }
    /* A refused registration or no websocket: the box is pulled directly. */
    if (pc != nullptr && overdue(ctx, *pc)) {
      VU_LOG(VU_LOG_VERB, "fire off reconnection attempt for uid: %s", uid.c_str());
      remote.updateRequest.store(true);
    }
    pullBox(ns, *bs);
  }
}

void parseIncoming(NotifyState &ns) {
  for (auto &[url, pc] : ns.providerMap) {
    std::deque<std::string> texts;
    {
      // The texts are taken out under the lock and parsed after it, so "wsio" can go on queueing
      // while pulls are being decided.
      std::lock_guard lock(pc->qMux);
      texts.swap(pc->wsin);
    }
    for (const std::string &text : texts) {
      parseWsJson(pc.get(), text, [&](const wsResponse &r) { parseTraffic(ns, r); });
    }
  }
}

/* --- The sanity run ----------------------------------------------------------------------- */

void doSanityPulls(NotifyState &ns) {
  settings *ctx = ns.ctx;
  VU_LOG(VU_LOG_VERB, "Doing sanity checks");
  const sec_t start = engineNowSec(ctx);
  std::map<int64_t, int64_t> previous;
  // The map is rebuilt on every run, so files that have got their server id since the last run
  // simply drop out of it.
  previous.swap(ns.fileIdMap);
  const sec_t selectTime = start;
  VU_LOG(VU_LOG_VERB, "ignoring pull stamps after %ld because they come after our select", static_cast<long>(selectTime));
  std::set<std::string> toPull;
  std::vector<int64_t> toDelete;
  {
    static const char *const sql =
        "select b.uid, f.id, b.name, f.name, b.serverId from boxes b join files f on b.id = f.boxId where f.serverId = "
        "-1";
    Query q(ns.db, &sql);
    while (q.row()) {
      const std::string uid = q.text(0);
      const int64_t fileId = q.int64(1);
      auto prev = previous.find(fileId);
      if (prev == previous.end()) {
        VU_LOG(VU_LOG_VERB, "fileId: %lld of %s will be saved for next time", static_cast<long long>(fileId),
               uid.c_str());
        // 1 marks a file seen for the first time. Nothing is done yet, since its server id may
        // arrive in the normal course before the next run.
        ns.fileIdMap[fileId] = 1;
        continue;
      }
      checkBoxQueue(ns);
      std::shared_ptr<boxStat> bs = findBox(ns, uid);
      if (bs == nullptr) {
        VU_LOG(VU_LOG_WARN, "box uid: '%s' is no longer found, skipping", uid.c_str());
        continue;
      }
      // A box without a completed pull is recorded as 2, so that it is not mistaken for the
      // first-sight marker 1.
      const int64_t lastPull = bs->lastPullCompleted != 0 ? bs->lastPullCompleted : 2;
      ns.fileIdMap[fileId] = lastPull;
      // Example: run one stores 1. Run two, with the last pull at 500, stores 500 and asks for a
      // pull. In run three a last pull still at 500 asks again, while one at 900 with the select
      // at 1000 means a later pull did not resolve the file, and it is deleted.
      if (prev->second == 1) {
        VU_LOG(VU_LOG_VERB, "trigger missing for fileId: %lld of %s is overdue", static_cast<long long>(fileId),
               uid.c_str());
        toPull.insert(uid);
      } else if (lastPull <= prev->second) {
        VU_LOG(VU_LOG_VERB, "retrigger missing for fileId: %lld of %s skipping delete until a pull was done",
               static_cast<long long>(fileId), uid.c_str());
        toPull.insert(uid);
      } else if (lastPull < selectTime) {
        VU_LOG(
            VU_LOG_WARN,
            "fileId: %lld filename: %s in box: %s box serverId: %lld uid: %s fails to resolve to a serverId so we'll "
            "delete it.",
            static_cast<long long>(fileId), q.str(3), q.str(2), static_cast<long long>(q.int64(4)), uid.c_str());
        toDelete.push_back(fileId);
      } else {
        VU_LOG(VU_LOG_VERB, "fileId: %lld of %s has been pulled after our select, so we'll leave it for the next run",
               static_cast<long long>(fileId), uid.c_str());
      }
    }
  }
  for (int64_t fileId : toDelete) {
    // The serverId condition is repeated so that a row which got its id since the select is kept.
    // The deletes also wait until the select above is finished.
    static const char *const del = "delete from files where serverId = -1 and id = ?";
    VU_LOG(VU_LOG_VERB, "Removing unresolvable file id %lld", static_cast<long long>(fileId));
    Query(ns.db, &del).bind(fileId).step();
    ns.fileIdMap.erase(fileId);
  }
  checkBoxQueue(ns);
  const sec_t now = engineNowSec(ctx);
  for (auto &[uid, bs] : ns.boxMap) {
    // Boxes pulled recently enough are left alone. For the others a confirmed subscription is
    // pulled anyway, in case a notification was missed.
    if (now - bs->lastPulledAt <= kSanityPullSeconds) continue;
    if (isSubscribed(*bs)) {
      VU_LOG(VU_LOG_VERB, "trigger periodic for box: %s was last pulled at: %ld and is due for force pulling", uid.c_str(),
             static_cast<long>(bs->lastPulledAt));
      toPull.insert(uid);
    } else if (bs->conStamp != 0) {
      // A non-zero conStamp that does not match belongs to an earlier open, so the box needs
      // registering again rather than a pull.
      VU_LOG(VU_LOG_VERB, "trigger update request to fix: %s subscription", uid.c_str());
      remoteOf(ctx).updateRequest.store(true);
    }
  }
  for (const std::string &uid : toPull) {
    if (std::shared_ptr<boxStat> bs = findBox(ns, uid)) {
      pullBox(ns, *bs);
    } else {
      pullRequest(ctx, uid.c_str());
    }
  }
  const sec_t end = engineNowSec(ctx);
  // The pause grows with the length of the run: from 1000 to 1010 the next one is due after 1010 +
  // 20 + 30 = 1060.
  ns.nextSanity = end + 2 * (end - start) + 30;
  VU_LOG(VU_LOG_VERB, "done");
}

/* --- The thread --------------------------------------------------------------------------- */

void closeAll(NotifyState &ns) {
  VU_LOG(VU_LOG_VERB, "Closing connections");
  // Uses the steady clock, so shutdown ends in real time even when a test holds or moves the
  // engine clock.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseAllMs);
  bool logged = false;
  while (!ns.providerMap.empty()) {
    for (auto it = ns.providerMap.begin(); it != ns.providerMap.end();) {
      providerCon &pc = *it->second;
      // "wsio" may still be using this connection, so it is neither closed nor dropped here until
      // its share is returned.
      if (pc.refCnt.load() != 0) {
        if (!logged) VU_LOG(VU_LOG_VERB, "connection %s still in use", pc.url.c_str());
        ++it;
        continue;
      }
      if (pc.con->_wsHandle.load() != nullptr) {
        VU_LOG(VU_LOG_VERB, "closing providerCon %s", pc.url.c_str());
        wsClose(pc.con, 250);
      }
      it = ns.providerMap.erase(it);
    }
    logged = true;
    if (ns.providerMap.empty()) break;
    /* "wsio" lets go of its connections once it sees quit; each release
     * wakes the notify channel. */
    wakeHeld(ns);
    EngineThreads &threads = threadsOf(ns.ctx);
    std::unique_lock lock(threads.quitMux);
    // Everything still in the map was held a moment ago, so a refCnt of 0 means a release that the
    // next round can clean up. False means the deadline passed, and the rest is left to the shared
    // pointers.
    const bool released = waiterCv(threads, Waiter::notify).wait_until(lock, end, [&] {
      return std::any_of(ns.providerMap.begin(), ns.providerMap.end(),
                         [](const auto &p) { return p.second->refCnt.load() == 0; });
    });
    if (!released) break;
  }
  /* A connection "wsio" still holds is freed with its last share. */
  ns.providerMap.clear();
  ns.boxMap.clear();
  ns.fileIdMap.clear();
}

namespace {

/* A uid was requested, a message arrived or an update was asked for. Runs
 * under quitMux. */
bool hasWork(NotifyState &ns) {
  // notifyMux and each qMux are taken here while quitMux is held. Code elsewhere must therefore
  // not lock quitMux while holding one of them, or two threads could block each other.
  EngineRemote &remote = remoteOf(ns.ctx);
  if (remote.updateRequest.load()) return true;
  {
    std::lock_guard lock(remote.notifyMux);
    if (!remote.requestQueue.empty()) return true;
  }
  for (auto &[url, pc] : ns.providerMap) {
    std::lock_guard lock(pc->qMux);
    if (!pc->wsin.empty()) return true;
  }
  return false;
}

}  // namespace

// The body of "ws". The outer loop does the update, the polling and the sanity run; the inner one
// serves requests and messages and sleeps until one of those is due again. NotifyState lives on
// this stack, so the box and provider maps need no lock of their own.
void wsThread(settings *ctx) {
  EngineThreads &threads = threadsOf(ctx);
  EngineRemote &remote = remoteOf(ctx);
  NotifyState ns;
  ns.ctx = ctx;
  ns.db = threadDb(ctx);
  // The maps start empty, so the first round has to run updateSubs before there is anything to
  // poll or register.
  remote.updateRequest.store(true);
  ns.nextSanity = engineNowSec(ctx) + 60;
  bool firstPass = true;
  while (!threads.quit.load()) {
    const msec_t cycleStart = engineNowMs(ctx);
    // The flag is cleared before the update runs. A request raised while updateSubs is working
    // stays set and leads to another round instead of being lost.
    if (remote.updateRequest.exchange(false)) {
      updateSubs(ns);
      if (threads.quit.load()) break;
    }
    sec_t now = engineNowSec(ctx);
    if (firstPass || now >= ns.lastFallback + kPollSeconds) {
      firstPass = false;
      VU_LOG(VU_LOG_VERB, "Doing fallback tasks");
      ns.lastFallback = now;
      for (auto &[url, pc] : ns.providerMap) {
        if (std::shared_ptr<boxStat> bs = box2Poll(ns, *pc)) pullBox(ns, *bs);
      }
    }
    if (now > ns.nextSanity) doSanityPulls(ns);
    for (;;) {
      dispatchRequests(ns);
      if (threads.quit.load()) break;
      parseIncoming(ns);
      if (threads.quit.load() || remote.updateRequest.load()) {
        VU_LOG(VU_LOG_VERB, "Break for update or quit");
        break;
      }
      // Read before the deadlines are worked out. If a test moves the clock between here and the
      // wait, the change can still be noticed and the thread does not sleep on an outdated
      // deadline.
      const int64_t clockBefore = threads.testNowMs.load();
      now = engineNowSec(ctx);
      /* Polling and the sanity run come due on the engine clock. */
      const bool polling = std::any_of(ns.providerMap.begin(), ns.providerMap.end(),
                                       [](const auto &p) { return p.second->hasWsIssues.load(); });
      if ((polling && now >= ns.lastFallback + kPollSeconds) || now > ns.nextSanity) break;
      if (engineNowMs(ctx) >= cycleStart + kWsCycleMs) break;
      /* Sleeps until there is work or the earliest deadline. */
      msec_t due = std::min<msec_t>(cycleStart + kWsCycleMs, (ns.nextSanity + 1) * 1000);
      // Polling is tested with >=, so its deadline needs no extra second.
      if (polling) due = std::min<msec_t>(due, (ns.lastFallback + kPollSeconds) * 1000);
      waitWakeSince(ctx, Waiter::notify, clockBefore, realMsUntil(ctx, due, kWsFlagCheckMs),
                    [&] { return hasWork(ns); });
      /* "wsio" measures its ping deadlines on the clock a test moved. */
      if (threads.testNowMs.load() != clockBefore) wakeHeld(ns);
    }
  }
  // Connections held by "wsio" may be asleep in poll; they are woken so that it notices quit and
  // lets go of them for closeAll.
  wakeHeld(ns);
  closeAll(ns);
}

}  // namespace kx
