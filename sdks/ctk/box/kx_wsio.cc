/*
 * The notification I/O thread and the message parser (kx_wsio.h).
 *
 * Hand-over: "ws" raises a connection state's refCnt and sets connectedAt
 * before it queues the state in the instance's wsioQueue; "wsio" takes it
 * from there into its own list and serves it while connectedAt is set. Close
 * handling clears connectedAt; at the end of the same cycle "wsio" closes
 * whatever handle is left, drops the state from its list and lowers refCnt,
 * so that "ws" reopens or frees a connection only once "wsio" is done with
 * it.
 *
 * Waiting: "wsio" sleeps in poll(2) on the sockets and wakes (kx_ws.h) of
 * the connections it holds, with the earliest of its deadlines as the
 * time-out: the next send tick while a message waits, each connection's
 * ping deadline on the engine clock. "ws" raises a connection's wake when it
 * queues a message for it, and the wakes of every held connection when it
 * hands over another, when the instance quits and when a test moves the
 * clock. Holding none, "wsio" waits on its channel for a hand-over or quit. It
 * waits only once every socket's last read found nothing: bytes may be held
 * in libcurl's or the TLS layer's buffers, where poll(2) would not see them.
 * What it hands to "ws" (a message in wsin, a connection let go, a request
 * for a subscription update) wakes "ws" through the notify channel
 * (kx_wait.h).
 *
 * The parser is yajl's event parser with several values allowed in one
 * text; its state is one wsResponse that starts afresh with every object.
 */
#include "kx_wsio.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <yajl/yajl_parse.h>

#include "kx_clock.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_remote.h"
#include "kx_inst_threads.h"
#include "kx_wait.h"
#include "kx_ws.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vxec.h"

namespace kx {

namespace {

bool connected(providerCon *pc) { return pc->connectedAt.load() != 0; }

void queueIn(providerCon *pc, std::string text) {
  {
    std::lock_guard lock(pc->qMux);
    pc->wsin.push_back(std::move(text));
  }
  if (pc->ctx != nullptr) wakeWaiters(pc->ctx, Waiter::notify);
}

/* The reason of a close frame asks for a new subscription. */
bool reasonIsInvalid(const std::string &reason) {
  int32_t rc = VXEC_OK;
  vu::UniqueJson json(vuJsonParseLimited(reason.c_str(), kWsMaxParse, &rc));
  if (json == nullptr) {
    VU_LOG(VU_LOG_WARN, "close reason is no JSON: '%s'", reason.c_str());
    return false;
  }
  const char *status = vuJsonKeyStr(json.get(), "status", &rc);
  return status != nullptr && strcmp(status, "invalid") == 0;
}

/* Lets go of a connection whose close was handled: a handle still open
 * (the provider stopped answering) is closed without waiting. */
void release(providerCon *pc) {
  if (pc->con != nullptr && pc->con->_wsHandle.load() != nullptr) wsClose(pc->con, 0);
  pc->frameNo.store(0);
  pc->instr.clear();
  VU_LOG(VU_LOG_VERB, "removing pc %s from cons", pc->url.c_str());
  pc->refCnt.fetch_sub(1);
  /* "ws" may reopen it now. */
  if (pc->boxCount.load() > 0 && pc->ctx != nullptr && !threadsOf(pc->ctx).quit.load()) {
    remoteOf(pc->ctx).updateRequest.store(true);
  }
  /* "ws" waits for the release while it closes at quit. */
  if (pc->ctx != nullptr) wakeWaiters(pc->ctx, Waiter::notify);
}

/* --- The parser's callbacks ------------------------------------------------------------ */

struct ParseCtx {
  wsResponse r;
  const wsEndMap *endMap = nullptr;
  int depth = 0; /* open containers */
  bool inList = false;
  int handed = 0;
};

void resetObject(wsResponse &r) {
  r.code = VXEC_INVALID_STATE;
  r.lastkey = ktUnknown;
  r.type = rtUnknown;
  r.status = rsNone;
  r.uid.clear();
  r.events.reset();
  r.files.reset();
  r.users.reset();
  r.versions.reset();
}

void invalidate(ParseCtx *p) { p->r.code = VXEC_PROTOCOL_ERROR; }

/* A value outside any object is skipped; inside an invalid one the parse
 * ends. */
int skipValue(const ParseCtx *p) { return p->r.code == VXEC_INVALID_STATE ? 1 : 0; }

std::optional<std::vector<int64_t>> *listOf(wsResponse &r) {
  switch (r.lastkey) {
    case ktEvents:
      return &r.events;
    case ktFiles:
      return &r.files;
    case ktUsers:
      return &r.users;
    case ktVersions:
      return &r.versions;
    default:
      return nullptr;
  }
}

void setType(ParseCtx *p, resType type) {
  if (p->r.type != rtUnknown && p->r.type != type) {
    invalidate(p);
    VU_LOG(VU_LOG_WARN, "Invalidating response because resType changed from %d to %d", p->r.type, type);
    return;
  }
  p->r.type = type;
}

/* null, booleans and fractions are ignored, except inside an id list. */
int cbNull(void *ctx) {
  auto *p = static_cast<ParseCtx *>(ctx);
  if (p->inList) invalidate(p);
  return p->r.code == VXEC_PROTOCOL_ERROR ? 0 : 1;
}

int cbBool(void *ctx, int) { return cbNull(ctx); }

int cbDouble(void *ctx, double) { return cbNull(ctx); }

int cbMapStart(void *ctx) {
  auto *p = static_cast<ParseCtx *>(ctx);
  ++p->depth;
  if (p->r.code == VXEC_INVALID_STATE && p->depth == 1) {
    p->r.code = VXEC_OK;
    return 1;
  }
  invalidate(p);
  VU_LOG(VU_LOG_WARN, "Starting JSON object with last one unfinished results in %d", p->r.code);
  return 0;
}

int cbKey(void *ctx, const unsigned char *key, size_t len) {
  auto *p = static_cast<ParseCtx *>(ctx);
  const std::string k(reinterpret_cast<const char *>(key), len);
  if (p->r.code != VXEC_OK) {
    VU_LOG(VU_LOG_VERB, "Ignoring key %s because of %d", k.c_str(), p->r.code);
    return skipValue(p);
  }
  if (k == "uid") {
    p->r.lastkey = ktUid;
  } else if (k == "events" || k == "files" || k == "users" || k == "versions") {
    p->r.lastkey = k == "events" ? ktEvents : k == "files" ? ktFiles : k == "users" ? ktUsers : ktVersions;
    setType(p, rtUpdate);
  } else if (k == "status") {
    p->r.lastkey = ktStatus;
    setType(p, rtStatus);
  } else {
    invalidate(p);
    VU_LOG(VU_LOG_WARN, "Invalid key %s results in %d", k.c_str(), p->r.code);
  }
  return p->r.code == VXEC_OK ? 1 : 0;
}

int cbString(void *ctx, const unsigned char *text, size_t len) {
  auto *p = static_cast<ParseCtx *>(ctx);
  const std::string s(reinterpret_cast<const char *>(text), len);
  if (p->r.code != VXEC_OK) {
    VU_LOG(VU_LOG_VERB, "Ignoring string %s because of %d", s.c_str(), p->r.code);
    return skipValue(p);
  }
  if (p->r.lastkey == ktStatus && !p->inList) {
    p->r.status = s == "ok" ? rsOk : s == "invalid" ? rsInvalid : rsError;
  } else if (p->r.lastkey == ktUid && !p->inList) {
    p->r.uid = s;
  } else {
    invalidate(p);
    VU_LOG(VU_LOG_WARN, "Invalid string '%s' results in %d", s.c_str(), p->r.code);
    return 0;
  }
  return 1;
}

int cbListStart(void *ctx) {
  auto *p = static_cast<ParseCtx *>(ctx);
  ++p->depth;
  if (p->r.code != VXEC_OK) {
    VU_LOG(VU_LOG_VERB, "Ignore JSON object since status is %d", p->r.code);
    return skipValue(p);
  }
  auto *list = listOf(p->r);
  if (list == nullptr || p->inList) {
    invalidate(p);
    VU_LOG(VU_LOG_WARN, "Invalid list start results in %d", p->r.code);
    return 0;
  }
  list->emplace();
  p->inList = true;
  return 1;
}

int cbInt(void *ctx, long long value) {
  auto *p = static_cast<ParseCtx *>(ctx);
  if (p->r.code != VXEC_OK) {
    VU_LOG(VU_LOG_VERB, "Ignoring number %lld because of %d", value, p->r.code);
    return skipValue(p);
  }
  auto *list = listOf(p->r);
  if (list == nullptr || !p->inList) {
    invalidate(p);
    VU_LOG(VU_LOG_WARN, "Invalid list number results in %d", p->r.code);
    return 0;
  }
  (*list)->push_back(value);
  return 1;
}

int cbListEnd(void *ctx) {
  auto *p = static_cast<ParseCtx *>(ctx);
  --p->depth;
  p->inList = false;
  p->r.lastkey = ktUnknown;
  return p->r.code == VXEC_PROTOCOL_ERROR ? 0 : 1;
}

int cbMapEnd(void *ctx) {
  auto *p = static_cast<ParseCtx *>(ctx);
  --p->depth;
  if (p->r.code != VXEC_OK) {
    VU_LOG(VU_LOG_WARN, "Ignore JSON object since status is %d", p->r.code);
    return 0;
  }
  if (*p->endMap) (*p->endMap)(p->r);
  ++p->handed;
  /* The next object of the same text starts empty. */
  resetObject(p->r);
  return 1;
}

/* Numbers: integers only, so a fraction ends in cbDouble. */
const yajl_callbacks kCallbacks = {
    cbNull, cbBool, cbInt, cbDouble, nullptr, cbString, cbMapStart, cbKey, cbMapEnd, cbListStart, cbListEnd,
};

struct YajlFree {
  void operator()(yajl_handle h) const { yajl_free(h); }
};

}  // namespace

/* --- Parsing ------------------------------------------------------------------------------ */

int parseWsJson(providerCon *pc, std::string_view text, const wsEndMap &endMap) {
  VU_LOG(VU_LOG_VERB, "got %.*s", static_cast<int>(std::min<size_t>(text.size(), 1024)), text.data());
  if (text.size() > kWsMaxParse) {
    VU_LOG(VU_LOG_WARN, "ignoring a message of %zu bytes", text.size());
    return 0;
  }
  ParseCtx p;
  p.r.pc = pc;
  p.endMap = &endMap;
  std::unique_ptr<yajl_handle_t, YajlFree> h(yajl_alloc(&kCallbacks, nullptr, &p));
  if (h == nullptr) return 0;
  yajl_config(h.get(), yajl_allow_multiple_values, 1);
  yajl_status st = yajl_parse(h.get(), reinterpret_cast<const unsigned char *>(text.data()), text.size());
  if (st == yajl_status_ok) st = yajl_complete_parse(h.get());
  if (st == yajl_status_error) {
    VU_LOG(VU_LOG_WARN, "failed yajl_parse json ec: %d", static_cast<int>(st));
  } else if (st == yajl_status_client_canceled) {
    VU_LOG(VU_LOG_WARN, "ignoring the rest of a message after an invalid object");
  } else if (p.handed == 0) {
    /* JSON that is not an object (a list, a number, a text) gives nothing. */
    VU_LOG(VU_LOG_WARN, "no notification object in the message");
  }
  return p.handed;
}

/* --- Frames ------------------------------------------------------------------------------- */

int64_t wsioCb(const char *data, size_t length, int opcode, bool fin, void *param) {
  auto *pc = static_cast<providerCon *>(param);
  VU_LOG(VU_LOG_VERB, "len: %ld op: 0x%x fin: %d userdata: 0x%p", static_cast<long>(length), opcode,
         static_cast<int>(fin), param);
  if (pc == nullptr) return -1;
  if (opcode == kWsClose) {
    if (pc->frameNo.load() > 0) {
      queueIn(pc, std::move(pc->instr));
      pc->instr.clear();
      VU_LOG(VU_LOG_VERB, "Closing after a multi packet close");
    }
    doClose(data, length, pc);
    return static_cast<int64_t>(length);
  }
  if (opcode == kWsPing || opcode == kWsPong) {
    /* The client answered the ping; between fragments it is no part of the
     * message being assembled. */
    VU_LOG(VU_LOG_VERB, "WST ignoring handled ping%s", pc->frameNo.load() > 0 ? " between fragments" : "");
    return static_cast<int64_t>(length);
  }
  VU_LOG(VU_LOG_VERB, "WST got: %.*s", static_cast<int>(std::min<size_t>(length, 250)),
         data == nullptr ? "" : data);
  const std::string_view payload(data == nullptr ? "" : data, data == nullptr ? 0 : length);
  if (pc->frameNo.load() > 0) {
    pc->instr.append(payload);
  } else {
    if (!pc->instr.empty()) VU_LOG(VU_LOG_WARN, "Left over unprocessed incoming packet '%s'", pc->instr.c_str());
    pc->instr.assign(payload);
  }
  if (fin) {
    queueIn(pc, std::move(pc->instr));
    pc->instr.clear();
    pc->frameNo.store(0);
  } else {
    pc->frameNo.fetch_add(1);
  }
  return static_cast<int64_t>(length);
}

void doClose(const char *payload, size_t length, providerCon *pc) {
  settings *ctx = pc->ctx;
  std::string reason;
  int32_t status = 0;
  if (payload != nullptr && length > 0) {
    reason = wsCloseStatus(payload, length, &status).value_or("");
    VU_LOG(VU_LOG_VERB, "WST closing con from %s w/code: %d desc: %s", pc->url.c_str(), status, reason.c_str());
  } else {
    VU_LOG(VU_LOG_VERB, "WST cleaning up closed connection");
  }
  const sec_t was = pc->connectedAt.exchange(0);
  const bool quitting = ctx == nullptr || threadsOf(ctx).quit.load();
  /* Only the first close handling of an open decides on the reconnection. */
  if (was != 0 && !quitting) {
    if (!reason.empty() && reasonIsInvalid(reason)) {
      VU_LOG(VU_LOG_VERB, "WST trigger reconnect");
      requestSubscriptionUpdate(ctx);
    } else if (pc->boxCount.load() > 0) {
      VU_LOG(VU_LOG_WARN, "WST Connection to provider %s was closed w/code: %d after %ld seconds. Desc: %s",
             pc->url.c_str(), status, static_cast<long>(engineNowSec(ctx) - was), reason.c_str());
      /* Until the reconnection the boxes are polled. */
      setNextAttempt(*pc);
      pc->hasWsIssues.store(true);
      VU_LOG(VU_LOG_VERB, "WST trigger reconnect");
      requestSubscriptionUpdate(ctx);
    }
  }
  {
    std::lock_guard lock(pc->qMux);
    pc->wsout.clear();
  }
  pc->frameNo.store(0);
  VU_LOG(VU_LOG_VERB, "done");
}

/* --- The thread --------------------------------------------------------------------------- */

namespace {

/* The longest single wait: a deadline on the system clock is looked at
 * again after this long, should that clock have been set meanwhile. */
constexpr int64_t kWsioMaxWaitMs = 30000;
/* The step of the wait on a connection without a wake descriptor. */
constexpr int64_t kWsioNoWakeMs = 250;

/* Takes every connection "ws" handed over into `cons`. */
void adopt(EngineRemote &remote, std::vector<std::shared_ptr<providerCon>> &cons) {
  std::lock_guard lock(remote.notifyMux);
  while (!remote.wsioQueue.empty()) {
    VU_LOG(VU_LOG_VERB, "Added provider %s", remote.wsioQueue.front()->url.c_str());
    cons.push_back(std::move(remote.wsioQueue.front()));
    remote.wsioQueue.pop_front();
  }
}

bool hasOutgoing(providerCon *pc) {
  std::lock_guard lock(pc->qMux);
  return !pc->wsout.empty();
}

/* Sends at most one queued message of a connected, live connection; true
 * when one went (or failed). */
bool sendOne(providerCon *pc) {
  wsmsg m;
  {
    std::lock_guard lock(pc->qMux);
    if (pc->wsout.empty()) return false;
    m = std::move(pc->wsout.front());
    pc->wsout.pop_front();
  }
  if (m.type == kWmLogout) {
    pc->loggedOut.store(true);
    m.msg = "{\"op\":\"logout\"}";
  }
  if (m.bs != nullptr) m.bs->lastRequest.store(m.type);
  clearReason();
  const int32_t rc = wsSend(pc->con, m.msg.data(), m.msg.size(), kWsText);
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_CRIT, "send failed ret: %d curl ec: %d wslay ec: %d: %s", rc, pc->con->curlError.load(),
           pc->con->wsec.load(), failureFromLastError(rc).reason.c_str());
    if (connected(pc)) doClose(nullptr, 0, pc);
  } else if (m.type == kWmLogout && pc->boxCount.load() == 0) {
    /* Logged out: the connection is of no more use; the sweep closes it. */
    VU_LOG(VU_LOG_VERB, "closing logged out connection %s", pc->url.c_str());
    pc->connectedAt.store(0);
  }
  return true;
}

/* Holding no connection: waits on the wsio channel for a hand-over or quit. */
void waitForConnection(settings *ctx) {
  EngineRemote &remote = remoteOf(ctx);
  waitWake(ctx, Waiter::wsio, kWsioMaxWaitMs, [&remote] {
    std::lock_guard lock(remote.notifyMux);
    return !remote.wsioQueue.empty();
  });
}

/* Sleeps in poll(2) until a held connection's socket has bytes, its wake is
 * raised, or `timeoutMs` passes (-1: no time-out); lowers the wakes. */
void waitForTraffic(const std::vector<std::shared_ptr<providerCon>> &cons, int64_t timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(cons.size() * 2);
  for (const auto &pc : cons) {
    const int wake = wsWakeFd(pc->con);
    if (wake >= 0) {
      fds.push_back({wake, POLLIN, 0});
    } else if (timeoutMs < 0 || timeoutMs > kWsioNoWakeMs) {
      /* A connection whose eventfd could not be made is looked at in
       * steps. */
      timeoutMs = kWsioNoWakeMs;
    }
    const int sock = connected(pc.get()) ? wsSocket(pc->con) : -1;
    if (sock >= 0) fds.push_back({sock, POLLIN, 0});
  }
  if (timeoutMs != 0) {
    if (poll(fds.data(), fds.size(), static_cast<int>(timeoutMs)) < 0) {
      const int err = errno;
      /* A signal ends the wait early; the next round looks again. */
      if (err != EINTR) VU_LOG(VU_LOG_WARN, "poll failed: errno %d", err);
    }
  }
  for (const auto &pc : cons) wsWakeClear(pc->con);
}

}  // namespace

void wsioThread(settings *ctx) {
  EngineThreads &threads = threadsOf(ctx);
  EngineRemote &remote = remoteOf(ctx);
  std::vector<std::shared_ptr<providerCon>> cons;
  auto nextSend = std::chrono::steady_clock::now();
  /* Lets go of every held connection whose close was handled. */
  auto sweep = [&] {
    for (auto it = cons.begin(); it != cons.end();) {
      if (connected(it->get())) {
        ++it;
        continue;
      }
      release(it->get());
      it = cons.erase(it);
    }
  };
  while (!threads.quit.load()) {
    adopt(remote, cons);
    for (auto &pc : cons) {
      if (!connected(pc.get())) continue;
      if (!wsLive(pc->con)) {
        /* No frame within the ping time-out: the provider is gone. */
        VU_LOG(VU_LOG_WARN, "connection to %s is dead", pc->url.c_str());
        doClose(nullptr, 0, pc.get());
        continue;
      }
      clearReason();
      const int32_t rc = wsRecv(pc->con);
      if (rc != VXEC_OK) {
        VU_LOG(VU_LOG_WARN, "receive failed ret: %d curl ec: %d wslay ec: %d: %s", rc, pc->con->curlError.load(),
               pc->con->wsec.load(), failureFromLastError(rc).reason.c_str());
        if (connected(pc.get())) doClose(nullptr, 0, pc.get());
      }
    }
    sweep();
    if (threads.quit.load()) {
      VU_LOG(VU_LOG_VERB, "break for quit");
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= nextSend) {
      bool sent = false;
      for (auto &pc : cons) {
        if (connected(pc.get()) && wsLive(pc->con)) sent = sendOne(pc.get()) || sent;
      }
      /* The tick spaces the messages of a connection; the first after a
       * quiet time goes at once. */
      if (sent) nextSend = now + std::chrono::milliseconds(kWsioTickMs);
      sweep();
    }
    if (threads.quit.load()) break;
    if (cons.empty()) {
      waitForConnection(ctx);
      continue;
    }
    /* The time-out: none while nothing is due; the send tick while a
     * message waits; each ping deadline; no wait while a read may have
     * left bytes behind. */
    int64_t timeoutMs = -1;
    auto earliest = [&timeoutMs](int64_t ms) {
      if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms < 0 ? 0 : ms;
    };
    now = std::chrono::steady_clock::now();
    for (auto &pc : cons) {
      if (!connected(pc.get())) continue;
      if (!wsDrained(pc->con)) earliest(0);
      if (hasOutgoing(pc.get())) {
        earliest(std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - now).count());
      }
      earliest(realMsUntil(ctx, pc->con->_pingTimeout.load() + 1, kWsioMaxWaitMs));
    }
    waitForTraffic(cons, timeoutMs);
  }
  VU_LOG(VU_LOG_VERB, "releasing provider connections...");
  for (auto &pc : cons) {
    if (connected(pc.get()) && wsLive(pc->con)) {
      VU_LOG(VU_LOG_VERB, "releasing providerCon %s", pc->url.c_str());
      wsClose(pc->con, 250);
    }
    pc->connectedAt.store(0);
    release(pc.get());
  }
  cons.clear();
}

}  // namespace kx
